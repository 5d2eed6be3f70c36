// HEIF and HEIC through libheif, loaded when the first such file of a run
// arrives (see library_api.h): libheif brings in its HEVC and AV1 codecs
// (libde265, x265, dav1d, aom) and a C++ runtime. Decoded in this process.
//
// The picture is the primary image with its alpha, as libheif decodes it to
// RGB: the image item's clean aperture, rotation and mirroring (clap, irot,
// imir) are applied, since they are part of what the file shows (unlike
// EXIF's orientation tag, which is ignored here as for every format); no ICC
// profile is applied. High bit depths are rounded to 8 here, and
// premultiplied alpha divided out.

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/decode/decoders.h"
#include "image/limits.h"
#include "image/sys/library_api.h"
#include "image/sys/quiet_output.h"

namespace iconmill {

namespace {

constexpr library_words heif_words{"libheif.so.1", "HEIF", "is decoded with libheif", "libheif1",
                                   "libheif 1.15 or later"};

struct heif_api {
  decltype(&heif_context_alloc) context_alloc;
  decltype(&heif_context_free) context_free;
  decltype(&heif_context_set_maximum_image_size_limit) set_maximum_image_size_limit;
  decltype(&heif_context_set_max_decoding_threads) set_max_decoding_threads;
  decltype(&heif_context_read_from_memory_without_copy) read_from_memory_without_copy;
  decltype(&heif_context_get_primary_image_handle) primary_image_handle;
  decltype(&heif_image_handle_release) image_handle_release;
  decltype(&heif_image_handle_get_width) handle_width;
  decltype(&heif_image_handle_get_height) handle_height;
  decltype(&heif_image_handle_has_alpha_channel) handle_has_alpha;
  decltype(&heif_image_handle_is_premultiplied_alpha) handle_is_premultiplied;
  decltype(&heif_image_handle_get_luma_bits_per_pixel) handle_luma_bits;
  decltype(&heif_decoding_options_alloc) decoding_options_alloc;
  decltype(&heif_decoding_options_free) decoding_options_free;
  decltype(&heif_decode_image) decode_image;
  decltype(&heif_image_get_width) image_width;
  decltype(&heif_image_get_height) image_height;
  decltype(&heif_image_get_bits_per_pixel_range) image_bits;
  decltype(&heif_image_get_plane_readonly) plane_readonly;
  decltype(&heif_image_release) image_release;
};

using loaded_heif = library_api<heif_api>;

loaded_heif load_heif() {
  loaded_heif loaded;
  static shared_library library;
  if ((loaded.failure = open_library(library, heif_words))) return loaded;
  heif_api& a = loaded.functions;
  symbol_finder find(library);
  find("heif_context_alloc", a.context_alloc);
  find("heif_context_free", a.context_free);
  find("heif_context_set_maximum_image_size_limit", a.set_maximum_image_size_limit);
  find("heif_context_set_max_decoding_threads", a.set_max_decoding_threads);
  find("heif_context_read_from_memory_without_copy", a.read_from_memory_without_copy);
  find("heif_context_get_primary_image_handle", a.primary_image_handle);
  find("heif_image_handle_release", a.image_handle_release);
  find("heif_image_handle_get_width", a.handle_width);
  find("heif_image_handle_get_height", a.handle_height);
  find("heif_image_handle_has_alpha_channel", a.handle_has_alpha);
  find("heif_image_handle_is_premultiplied_alpha", a.handle_is_premultiplied);
  find("heif_image_handle_get_luma_bits_per_pixel", a.handle_luma_bits);
  find("heif_decoding_options_alloc", a.decoding_options_alloc);
  find("heif_decoding_options_free", a.decoding_options_free);
  find("heif_decode_image", a.decode_image);
  find("heif_image_get_width", a.image_width);
  find("heif_image_get_height", a.image_height);
  find("heif_image_get_bits_per_pixel_range", a.image_bits);
  find("heif_image_get_plane_readonly", a.plane_readonly);
  find("heif_image_release", a.image_release);
  loaded.failure = find.failure(heif_words);
  return loaded;
}

// Loaded at the first HEIF of the run, and only then.
const loaded_heif& heif() {
  static const loaded_heif loaded = load_heif();
  return loaded;
}

struct context_deleter {
  const heif_api* api;
  void operator()(heif_context* c) const { api->context_free(c); }
};
struct handle_deleter {
  const heif_api* api;
  void operator()(heif_image_handle* h) const { api->image_handle_release(h); }
};
struct image_deleter {
  const heif_api* api;
  void operator()(heif_image* i) const { api->image_release(i); }
};
struct options_deleter {
  const heif_api* api;
  void operator()(heif_decoding_options* o) const { api->decoding_options_free(o); }
};

// libheif's words, which it may end with a newline. A file over the size
// limit is too large rather than damaged.
error failure(const heif_error& e) {
  std::string words = e.message ? e.message : "libheif failed without saying why";
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  if (e.subcode == heif_suberror_Security_limit_exceeded) {
    return make_error(error_code::picture_too_large, "HEIF: " + words);
  }
  if (e.code == heif_error_Memory_allocation_error) {
    return make_error(error_code::out_of_memory, "HEIF: " + words);
  }
  return damaged("HEIF", words);
}

// A premultiplied colour divided by its alpha, rounded, as the PNG of an
// unpremultiplied picture would hold it.
uint8_t divided(uint32_t premultiplied, uint32_t alpha) {
  const uint32_t c = (premultiplied * 255 + alpha / 2) / alpha;
  return uint8_t(c > 255 ? 255 : c);
}

void unpremultiply(uint8_t* p, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, p += 4) {
    const uint32_t a = p[3];
    if (a == 255) continue;
    if (a == 0) {  // no colour under a transparent pixel
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    p[0] = divided(p[0], a);
    p[1] = divided(p[1], a);
    p[2] = divided(p[2], a);
  }
}

}  // namespace

error decode_heif(std::span<const uint8_t> bytes, row_sink& out) {
  // libde265 and dav1d print what they find wrong with a stream.
  const quiet_output quiet;
  const loaded_heif& loaded = heif();
  if (loaded.failure) return loaded.failure;
  const heif_api& api = loaded.functions;
  std::unique_ptr<heif_context, context_deleter> context(api.context_alloc(),
                                                         context_deleter{&api});
  if (!context) return make_error(error_code::out_of_memory, "HEIF");
  // Every image of the file with a side over max_side is refused while the
  // file is read; the primary image's pixel count is checked below, before
  // decoding.
  api.set_maximum_image_size_limit(context.get(), int{max_side});
  // 0: the image's tiles are decoded on this thread (1 would start one
  // thread for them). The codecs may still run threads of their own.
  api.set_max_decoding_threads(context.get(), 0);
  if (heif_error e =
          api.read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
      e.code != heif_error_Ok) {
    return failure(e);
  }
  heif_image_handle* primary = nullptr;
  if (heif_error e = api.primary_image_handle(context.get(), &primary); e.code != heif_error_Ok) {
    return failure(e);
  }
  std::unique_ptr<heif_image_handle, handle_deleter> handle(primary, handle_deleter{&api});
  const int width = api.handle_width(handle.get()), height = api.handle_height(handle.get());
  if (width < 0 || height < 0) return damaged("HEIF", "the image has no size");
  if (error e = check_dimensions(uint32_t(width), uint32_t(height))) return e;

  const bool premultiplied =
      api.handle_has_alpha(handle.get()) && api.handle_is_premultiplied(handle.get());
  const bool deep = api.handle_luma_bits(handle.get()) > 8;
  std::unique_ptr<heif_decoding_options, options_deleter> options(api.decoding_options_alloc(),
                                                                  options_deleter{&api});
  if (!options) return make_error(error_code::out_of_memory, "HEIF");
  heif_image* decoded = nullptr;
  if (heif_error e = api.decode_image(
          handle.get(), &decoded, heif_colorspace_RGB,
          deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA, options.get());
      e.code != heif_error_Ok) {
    return failure(e);
  }
  std::unique_ptr<heif_image, image_deleter> image(decoded, image_deleter{&api});
  // What was decoded, which libheif may have sized otherwise than the handle.
  const int shown_width = api.image_width(image.get(), heif_channel_interleaved);
  const int shown_height = api.image_height(image.get(), heif_channel_interleaved);
  if (shown_width < 0 || shown_height < 0) return damaged("HEIF", "the decoded image has no size");
  if (error e = check_dimensions(uint32_t(shown_width), uint32_t(shown_height))) return e;
  int stride = 0;
  const uint8_t* plane = api.plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int bits = api.image_bits(image.get(), heif_channel_interleaved);
  const size_t row_bytes = size_t(shown_width) * (deep ? 8 : 4);
  if (!plane || stride < 0 || size_t(stride) < row_bytes || (deep && (bits <= 8 || bits > 16))) {
    return damaged("HEIF", "libheif decoded the image in an unexpected layout");
  }

  if (error e = out.begin(uint32_t(shown_width), uint32_t(shown_height))) return e;
  const std::unique_ptr<uint8_t[]> row(new uint8_t[size_t(shown_width) * 4]);
  const uint32_t top = (uint32_t{1} << (deep ? bits : 8)) - 1;
  for (int y = 0; y < shown_height; ++y) {
    const uint8_t* in = plane + size_t(y) * size_t(stride);
    if (deep) {
      // Little-endian samples of `bits` bits, rounded to 8.
      for (size_t i = 0; i < size_t(shown_width) * 4; ++i) {
        const uint32_t v = uint32_t(in[2 * i]) | uint32_t(in[2 * i + 1]) << 8;
        row[i] = uint8_t(((v > top ? top : v) * 255 + top / 2) / top);
      }
    } else {
      std::memcpy(row.get(), in, row_bytes);
    }
    if (premultiplied) unpremultiply(row.get(), uint32_t(shown_width));
    out.row(row.get());
  }
  return {};
}

}  // namespace iconmill
