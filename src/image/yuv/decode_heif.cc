// HEIF and HEIC through libheif, decoded in a bounded worker
// (decoding_worker.h), which loads libheif at the first such file of a run
// (see library_api.h): libheif brings in its HEVC and AV1 codecs (libde265,
// x265, dav1d, aom) and a C++ runtime.
//
// The picture is the primary image with its alpha, with the image item's
// clean aperture, rotation and mirroring (clap, irot, imir) applied by
// libheif, since they are part of what the file shows (unlike EXIF's
// orientation tag, which is ignored here as for every format); no ICC
// profile is applied; premultiplied colours are divided out.
//
// Y'CbCr is turned into RGB by deliver_yuv() (yuv_to_rgba.h), in integers,
// not by libheif, whose conversion is floating point with nearest-neighbour
// chroma. libheif 1.15 offers no way to get the planes: heif_decode_image()
// converts every Y'CbCr picture to RGB inside, whatever colourspace is asked
// for, before it puts grid tiles together and applies the transformations.
// So the HEVC pictures are decoded here instead, by a decoder of our own
// that libheif is given (heif_register_decoder_plugin(), preferred to its
// own), which drives libde265 as libheif's does, handing it each NAL unit as
// libheif pushes it (nal_units.h), and hands libheif each picture already
// converted, as 4:4:4 RGB: libheif converts nothing that is already RGB, and
// its grids, transformations and alpha work on those planes as they are.
// Monochrome pictures (alpha planes, grey images) are handed over as they
// are decoded. (An alpha plane coded with chroma, which heif-enc does not
// write: it codes alpha as 4:0:0, would be taken from the red of its
// conversion, which is its luma when its chroma is neutral and its range
// full.)
//
// The conversion reads the matrix coefficients and range of the primary
// image's nclx colour box, for every picture of the image; without one,
// each HEVC stream's own (its VUI, as libde265 reads it: limited-range
// BT.601 when the stream says nothing), as libheif 1.15 reads them. heif-enc
// 1.15 writes no nclx box (for macOS), and full-range BT.601 in the VUI.

#include "image/yuv/decode_heif.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/limits.h"
#include "image/premultiply.h"
#include "image/sys/decoding_worker.h"
#include "image/sys/library_api.h"
#include "image/sys/quiet_output.h"
#include "image/yuv/nal_units.h"
#include "image/yuv/yuv_bounds.h"
#include "image/yuv/yuv_to_rgba.h"

namespace iconmill {

const library_words heif_library{"libheif.so.1", "HEIF", "is decoded with libheif", "libheif1",
                                 "libheif 1.15 or later"};

namespace {

// libheif's own HEVC codec, which libheif1 depends on: loaded with it.
constexpr library_words de265_words{"libde265.so.0", "HEIF", "is decoded with libde265",
                                    "libde265-0", "libde265 1.0.7 or later"};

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
  decltype(&heif_image_handle_get_nclx_color_profile) handle_nclx;
  decltype(&heif_nclx_color_profile_free) nclx_free;
  decltype(&heif_decoding_options_alloc) decoding_options_alloc;
  decltype(&heif_decoding_options_free) decoding_options_free;
  decltype(&heif_decode_image) decode_image;
  decltype(&heif_image_get_colorspace) image_colorspace;
  decltype(&heif_image_get_chroma_format) image_chroma;
  decltype(&heif_image_has_channel) image_has_channel;
  decltype(&heif_image_get_width) image_width;
  decltype(&heif_image_get_height) image_height;
  decltype(&heif_image_get_bits_per_pixel_range) image_bits;
  decltype(&heif_image_get_plane_readonly) plane_readonly;
  decltype(&heif_image_release) image_release;
  // For the decoder handed to libheif.
  decltype(&heif_register_decoder_plugin) register_decoder_plugin;
  decltype(&heif_image_create) image_create;
  decltype(&heif_image_add_plane) image_add_plane;
  decltype(&heif_image_get_plane) image_plane;
};

struct de265_api {
  decltype(&de265_new_decoder) new_decoder;
  decltype(&de265_free_decoder) free_decoder;
  decltype(&de265_push_NAL) push_nal;
  decltype(&de265_flush_data) flush_data;
  decltype(&de265_decode) decode;
  decltype(&de265_get_next_picture) next_picture;
  decltype(&de265_release_next_picture) release_next_picture;
  decltype(&de265_get_chroma_format) chroma_format;
  decltype(&de265_get_image_width) width;
  decltype(&de265_get_image_height) height;
  decltype(&de265_get_bits_per_pixel) bits;
  decltype(&de265_get_image_plane) plane;
  decltype(&de265_get_error_text) error_text;
  decltype(&de265_get_image_full_range_flag) full_range;
  decltype(&de265_get_image_matrix_coefficients) matrix_coefficients;
};

struct both_apis {
  heif_api heif;
  de265_api de265;
};

using loaded_heif = library_api<both_apis>;

const loaded_heif& heif();

// --- The HEVC decoder handed to libheif.

// What the decoder needs to know of the file being decoded, and what it
// tells back: set by decode_primary_image() around heif_decode_image(),
// which calls the decoder once for each coded picture (the image, each grid
// tile, the alpha plane).
struct hevc_session {
  bool nclx = false;  // the file's nclx box, which then overrides the streams'
  uint32_t matrix_coefficients = 2;
  bool full_range = false;
  // The first picture's own matrix and range, for a monochrome image.
  bool stream_seen = false;
  uint32_t stream_matrix_coefficients = 2;
  bool stream_full_range = false;
  // The decoder is called on the decoding thread alone (see
  // open_primary_image()); the lock costs nothing beside a picture's
  // decoding, and keeps the session whole should libheif start threads for
  // grid tiles after all.
  std::mutex mutex;
  error failure;                       // our refusal of a picture, for decode_primary_image()
  std::string words;                   // a heif_error's message, which must outlive the call
  std::atomic<uint32_t> converted{0};  // Y'CbCr pictures handed over as RGB
};

hevc_session* current_session = nullptr;

constexpr heif_error heif_ok{heif_error_Ok, heif_suberror_Unspecified, "Success"};

// A failure of the decoder for libheif to pass on, in words that
// decode_primary_image() gives as the detail of a damaged image, or
// `failure` instead when set.
heif_error decoder_failure(hevc_session& session, std::string words, error failure = {}) {
  const std::lock_guard lock(session.mutex);
  if (failure && !session.failure) session.failure = failure;
  session.words = std::move(words);
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, session.words.c_str()};
}

using de265_context =
    std::unique_ptr<de265_decoder_context, de265_error (*)(de265_decoder_context*)>;

// The NAL units libheif pushes (the hvcC box's parameter sets first, then
// the item's data), handed to libde265 as they come, in one context made at
// the first push (libde265 copies each unit). The first fault is kept for
// decode_hevc() to report, as it would meet it reading the units after the
// last push: libde265's refusal of a unit, or the stream cut short.
struct hevc_decoder {
  de265_context context{nullptr, nullptr};
  nal_units units;
  bool out_of_memory = false;      // no context could be made
  de265_error refused = DE265_OK;  // libde265's refusal of a unit
};

heif_error new_hevc_decoder(void** decoder) {
  *decoder = new (std::nothrow) hevc_decoder;
  if (*decoder) return heif_ok;
  return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
}

void free_hevc_decoder(void* decoder) { delete static_cast<hevc_decoder*>(decoder); }

// Makes the context if there is none yet; false when that fails.
bool has_context(hevc_decoder& decoder, const de265_api& d) {
  if (!decoder.context && !decoder.out_of_memory) {
    decoder.context = de265_context(d.new_decoder(), d.free_decoder);
    decoder.out_of_memory = !decoder.context;
  }
  return bool(decoder.context);
}

heif_error push_hevc_data(void* decoder, const void* data, size_t size) {
  hevc_decoder& dec = *static_cast<hevc_decoder*>(decoder);
  const de265_api& d = heif().functions.de265;
  if (!has_context(dec, d)) return heif_ok;
  dec.units.push({static_cast<const uint8_t*>(data), size}, [&](std::span<const uint8_t> unit) {
    dec.refused = d.push_nal(dec.context.get(), unit.data(), int(unit.size()), 0, nullptr);
    return dec.refused == DE265_OK;
  });
  return heif_ok;
}

// Writes the converted rows into a heif_image's R, G and B planes of `bits`
// bits: 8-bit values, shifted up into deeper planes (so that a grid's tiles
// have the depth libheif expects of them), and shifted back by
// deliver_rgb_planes().
class plane_sink final : public row_sink {
 public:
  plane_sink(uint8_t* const planes[3], const int strides[3], int bits) : bits_(bits) {
    for (int i = 0; i < 3; ++i) planes_[i] = planes[i], strides_[i] = size_t(strides[i]);
  }
  error begin(uint32_t width, uint32_t) override {
    width_ = width;
    return {};
  }
  void row(const uint8_t* rgba) override {
    if (bits_ == 8) {
      uint8_t* r = planes_[0] + strides_[0] * y_;
      uint8_t* g = planes_[1] + strides_[1] * y_;
      uint8_t* b = planes_[2] + strides_[2] * y_;
      for (uint32_t x = 0; x < width_; ++x, rgba += 4)
        r[x] = rgba[0], g[x] = rgba[1], b[x] = rgba[2];
      ++y_;
      return;
    }
    for (int c = 0; c < 3; ++c) {
      uint8_t* out = planes_[c] + strides_[c] * y_;
      for (uint32_t x = 0; x < width_; ++x) {
        const uint16_t v = uint16_t(rgba[size_t{x} * 4 + size_t(c)] << (bits_ - 8));
        std::memcpy(out + size_t{x} * 2, &v, 2);
      }
    }
    ++y_;
  }

 private:
  uint8_t* planes_[3];
  size_t strides_[3];
  int bits_;
  uint32_t width_ = 0, y_ = 0;
};

// The picture libde265 decoded, as planes for deliver_yuv(), with the
// matrix and range the session says; the first picture's own are kept for
// a monochrome image. Refuses a picture of no size, over the limits, of
// planes of different depths, or of other than 8 to 16 bits.
heif_error describe_picture(hevc_session& session, const de265_api& d, const de265_image* picture,
                            yuv_image& image) {
  const int width = d.width(picture, 0), height = d.height(picture, 0);
  const int bits = d.bits(picture, 0);
  if (width <= 0 || height <= 0) return decoder_failure(session, "HEVC: the picture has no size");
  if (error e = check_dimensions(uint32_t(width), uint32_t(height))) {
    return decoder_failure(session, "HEVC: the picture is too large", e);
  }
  const de265_chroma chroma = d.chroma_format(picture);
  const bool mono = chroma == de265_chroma_mono;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.depth = uint32_t(bits < 0 ? 0 : bits);
  image.monochrome = mono;
  image.chroma_shift_x = chroma == de265_chroma_420 || chroma == de265_chroma_422;
  image.chroma_shift_y = chroma == de265_chroma_420;
  image.matrix_coefficients = uint32_t(d.matrix_coefficients(picture));
  image.full_range = d.full_range(picture) != 0;
  {
    const std::lock_guard lock(session.mutex);
    if (!session.stream_seen) {
      session.stream_seen = true;
      session.stream_matrix_coefficients = image.matrix_coefficients;
      session.stream_full_range = image.full_range;
    }
  }
  if (session.nclx) {
    image.matrix_coefficients = session.matrix_coefficients;
    image.full_range = session.full_range;
  }
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    int stride = 0;
    image.planes[c] = d.plane(picture, c, &stride);
    image.strides[c] = size_t(stride < 0 ? 0 : stride);
    if (!image.planes[c] || d.bits(picture, c) != bits) {
      return decoder_failure(session, "HEVC: planes of different depths are not read",
                             make_error(error_code::unsupported_image,
                                        "HEIF: planes of different depths are not read"));
    }
  }
  if (bits < 8 || bits > 16) {
    return decoder_failure(
        session, "HEVC: unsupported depth",
        make_error(error_code::unsupported_image,
                   "HEIF: " + std::to_string(bits) + "-bit samples are not read"));
  }
  return heif_ok;
}

using heif_image_ptr = std::unique_ptr<heif_image, void (*)(const heif_image*)>;

// A monochrome picture's one plane, copied into a heif_image as it is.
heif_error hand_over_monochrome(hevc_session& session, const heif_api& h, const yuv_image& image,
                                heif_image** out) {
  const int width = int(image.width), height = int(image.height), bits = int(image.depth);
  heif_image* made = nullptr;
  heif_error e =
      h.image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &made);
  if (e.code != heif_error_Ok) return e;
  heif_image_ptr result(made, h.image_release);
  e = h.image_add_plane(made, heif_channel_Y, width, height, bits);
  if (e.code != heif_error_Ok) return e;
  int stride = 0;
  uint8_t* plane = h.image_plane(made, heif_channel_Y, &stride);
  const size_t row_bytes = size_t(width) * (bits > 8 ? 2 : 1);
  if (!plane || stride < 0 || size_t(stride) < row_bytes) {
    return decoder_failure(session, "HEVC: libheif gave no plane");
  }
  for (int y = 0; y < height; ++y) {
    std::memcpy(plane + size_t(y) * size_t(stride), image.planes[0] + image.strides[0] * size_t(y),
                row_bytes);
  }
  *out = result.release();
  return heif_ok;
}

// A Y'CbCr picture converted by deliver_yuv() into a heif_image's R, G and
// B planes of the picture's depth (see plane_sink).
heif_error hand_over_converted(hevc_session& session, const heif_api& h, const yuv_image& image,
                               heif_image** out) {
  const int width = int(image.width), height = int(image.height), bits = int(image.depth);
  heif_image* made = nullptr;
  heif_error e = h.image_create(width, height, heif_colorspace_RGB, heif_chroma_444, &made);
  if (e.code != heif_error_Ok) return e;
  heif_image_ptr result(made, h.image_release);
  uint8_t* planes[3];
  int strides[3];
  const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
  for (int c = 0; c < 3; ++c) {
    e = h.image_add_plane(made, channels[c], width, height, bits);
    if (e.code != heif_error_Ok) return e;
    planes[c] = h.image_plane(made, channels[c], &strides[c]);
    if (!planes[c] || strides[c] < width * (bits > 8 ? 2 : 1)) {
      return decoder_failure(session, "HEVC: libheif gave no plane");
    }
  }
  plane_sink sink(planes, strides, bits);
  if (error failure = deliver_yuv("HEIF", image, sink)) {
    return decoder_failure(session, "HEVC: the picture is not converted", failure);
  }
  ++session.converted;
  *out = result.release();
  return heif_ok;
}

// The picture libde265 decoded, as a heif_image for libheif: Y'CbCr
// converted to RGB, monochrome as it is.
heif_error hand_over(hevc_session& session, const both_apis& api, const de265_image* picture,
                     heif_image** out) {
  yuv_image image;
  if (heif_error e = describe_picture(session, api.de265, picture, image);
      e.code != heif_error_Ok) {
    return e;
  }
  return image.monochrome ? hand_over_monochrome(session, api.heif, image, out)
                          : hand_over_converted(session, api.heif, image, out);
}

heif_error decode_hevc(void* decoder, heif_image** out) {
  *out = nullptr;
  hevc_session* session = current_session;
  if (!session) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
            "HEVC pictures are decoded only inside iconmill's decode_heif()"};
  }
  const both_apis& api = heif().functions;
  const de265_api& d = api.de265;
  hevc_decoder& dec = *static_cast<hevc_decoder*>(decoder);
  if (!has_context(dec, d)) {
    return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
  }
  // Freed on the way out, with the picture, as the units are read once.
  const de265_context context = std::move(dec.context);
  if (dec.refused != DE265_OK) {
    return decoder_failure(*session, std::string("HEVC: ") + d.error_text(dec.refused));
  }
  if (dec.units.cut_short()) return decoder_failure(*session, "HEVC: a NAL unit is cut short");
  d.flush_data(context.get());
  de265_error status = DE265_OK;
  for (int more = 1; more;) {
    more = 0;
    status = d.decode(context.get(), &more);
    if (status != DE265_OK) break;
    if (const de265_image* picture = d.next_picture(context.get())) {
      const heif_error e = hand_over(*session, api, picture, out);
      d.release_next_picture(context.get());
      return e;
    }
  }
  return decoder_failure(
      *session,
      std::string("HEVC: no picture was decoded") +
          (status != DE265_OK ? std::string(": ") + d.error_text(status) : std::string()));
}

const char* hevc_decoder_name() { return "iconmill's libde265 HEVC decoder"; }

// Preferred to libheif's own libde265 decoder, whose priority is 100.
int hevc_priority(heif_compression_format format) {
  return format == heif_compression_HEVC ? 1000 : 0;
}

const heif_decoder_plugin hevc_plugin = {
    .plugin_api_version = 1,
    .get_plugin_name = hevc_decoder_name,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = hevc_priority,
    .new_decoder = new_hevc_decoder,
    .free_decoder = free_hevc_decoder,
    .push_data = push_hevc_data,
    .decode_image = decode_hevc,
    .set_strict_decoding = nullptr,
    .id_name = nullptr,
};

// --- Loading.

loaded_heif load_heif() {
  loaded_heif loaded;
  static shared_library library, de265_library;
  if ((loaded.failure = open_library(library, heif_library))) return loaded;
  heif_api& a = loaded.functions.heif;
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
  find("heif_image_handle_get_nclx_color_profile", a.handle_nclx);
  find("heif_nclx_color_profile_free", a.nclx_free);
  find("heif_decoding_options_alloc", a.decoding_options_alloc);
  find("heif_decoding_options_free", a.decoding_options_free);
  find("heif_decode_image", a.decode_image);
  find("heif_image_get_colorspace", a.image_colorspace);
  find("heif_image_get_chroma_format", a.image_chroma);
  find("heif_image_has_channel", a.image_has_channel);
  find("heif_image_get_width", a.image_width);
  find("heif_image_get_height", a.image_height);
  find("heif_image_get_bits_per_pixel_range", a.image_bits);
  find("heif_image_get_plane_readonly", a.plane_readonly);
  find("heif_image_release", a.image_release);
  find("heif_register_decoder_plugin", a.register_decoder_plugin);
  find("heif_image_create", a.image_create);
  find("heif_image_add_plane", a.image_add_plane);
  find("heif_image_get_plane", a.image_plane);
  if ((loaded.failure = find.failure(heif_library))) return loaded;

  if ((loaded.failure = open_library(de265_library, de265_words))) return loaded;
  de265_api& d = loaded.functions.de265;
  symbol_finder find_de265(de265_library);
  find_de265("de265_new_decoder", d.new_decoder);
  find_de265("de265_free_decoder", d.free_decoder);
  find_de265("de265_push_NAL", d.push_nal);
  find_de265("de265_flush_data", d.flush_data);
  find_de265("de265_decode", d.decode);
  find_de265("de265_get_next_picture", d.next_picture);
  find_de265("de265_release_next_picture", d.release_next_picture);
  find_de265("de265_get_chroma_format", d.chroma_format);
  find_de265("de265_get_image_width", d.width);
  find_de265("de265_get_image_height", d.height);
  find_de265("de265_get_bits_per_pixel", d.bits);
  find_de265("de265_get_image_plane", d.plane);
  find_de265("de265_get_error_text", d.error_text);
  find_de265("de265_get_image_full_range_flag", d.full_range);
  find_de265("de265_get_image_matrix_coefficients", d.matrix_coefficients);
  if ((loaded.failure = find_de265.failure(de265_words))) return loaded;

  if (heif_error e = a.register_decoder_plugin(&hevc_plugin); e.code != heif_error_Ok) {
    loaded.failure = make_error(error_code::library_missing,
                                std::string("HEIF: libheif refused our HEVC decoder: ") +
                                    (e.message ? e.message : "without saying why"));
  }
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

// Sets current_session for the length of heif_decode_image().
struct session_scope {
  explicit session_scope(hevc_session& s) { current_session = &s; }
  ~session_scope() { current_session = nullptr; }
  session_scope(const session_scope&) = delete;
  session_scope& operator=(const session_scope&) = delete;
};

// A plane of the decoded image: its rows and depth, or null.
struct plane_view {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  int bits = 0;
};

plane_view plane_of(const heif_api& api, const heif_image* image, heif_channel channel,
                    uint32_t width, uint32_t height, int bytes_per_pixel = 0) {
  plane_view p;
  if (!api.image_has_channel(image, channel)) return p;
  int stride = 0;
  const uint8_t* data = api.plane_readonly(image, channel, &stride);
  const int bits = api.image_bits(image, channel);
  const int w = api.image_width(image, channel), h = api.image_height(image, channel);
  if (!bytes_per_pixel) bytes_per_pixel = bits > 8 ? 2 : 1;
  if (!data || stride < 0 || bits < 1 || bits > 16 || w < 0 || h < 0 || uint32_t(w) < width ||
      uint32_t(h) < height || size_t(stride) < size_t{width} * size_t(bytes_per_pixel)) {
    return p;
  }
  p.data = data;
  p.stride = size_t(stride);
  p.bits = bits;
  return p;
}

uint32_t sample_of(const plane_view& p, const uint8_t* row, uint32_t x) {
  if (p.bits <= 8) return row[x];
  uint16_t v;
  std::memcpy(&v, row + size_t{x} * 2, 2);
  return v;
}

// 8 bits of a full-range sample of `bits` bits, rounded, values past the
// top taken as the top.
uint8_t to_8_bits(uint32_t v, int bits) {
  if (bits == 8) return uint8_t(v);
  const uint32_t top = (uint32_t{1} << bits) - 1;
  return uint8_t((std::min(v, top) * 255 + top / 2) / top);
}

error unexpected_layout(heif_colorspace colorspace, heif_chroma chroma) {
  return make_error(error_code::unsupported_image,
                    "HEIF: libheif decoded the image in a layout that is not read (colourspace " +
                        std::to_string(int(colorspace)) + ", chroma " +
                        std::to_string(int(chroma)) + ")");
}

// --- Decoding the primary image.

using context_ptr = std::unique_ptr<heif_context, context_deleter>;
using handle_ptr = std::unique_ptr<heif_image_handle, handle_deleter>;
using image_ptr = std::unique_ptr<heif_image, image_deleter>;

// Reads the file into a context and takes its primary image, refusing one
// over the limits before anything is decoded.
error open_primary_image(const heif_api& api, std::span<const uint8_t> bytes, context_ptr& context,
                         handle_ptr& handle) {
  context = context_ptr(api.context_alloc(), context_deleter{&api});
  if (!context) return make_error(error_code::out_of_memory, "HEIF");
  // Every image of the file with a side over max_side is refused while the
  // file is read; the primary image's pixel count is checked below, before
  // decoding.
  api.set_maximum_image_size_limit(context.get(), int{max_side});
  // 0: the image's tiles are decoded on this thread, one after another (1
  // would start one thread for them). So is every HEVC picture, by our
  // decoder (hevc_plugin), whose libde265 contexts start no threads of
  // their own; libheif's AV1 codecs may still run threads of theirs.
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
  handle = handle_ptr(primary, handle_deleter{&api});
  const int width = api.handle_width(handle.get()), height = api.handle_height(handle.get());
  if (width < 0 || height < 0) return damaged("HEIF", "the image has no size");
  return check_dimensions(uint32_t(width), uint32_t(height));
}

// The image's nclx colour box, if it has one, for our HEVC decoder.
void take_colour_box(const heif_api& api, const heif_image_handle* handle, hevc_session& session) {
  heif_color_profile_nclx* nclx = nullptr;
  if (api.handle_nclx(handle, &nclx).code == heif_error_Ok && nclx) {
    session.nclx = true;
    session.matrix_coefficients = uint32_t(nclx->matrix_coefficients);
    session.full_range = nclx->full_range_flag != 0;
    api.nclx_free(nclx);
  }
}

// libheif's decode of the image, its HEVC pictures by our decoder within
// `session`; a failure in our decoder's own words.
error decode_primary_image(const heif_api& api, const heif_image_handle* handle,
                           hevc_session& session, image_ptr& image) {
  std::unique_ptr<heif_decoding_options, options_deleter> options(api.decoding_options_alloc(),
                                                                  options_deleter{&api});
  if (!options) return make_error(error_code::out_of_memory, "HEIF");
  heif_image* decoded = nullptr;
  {
    const session_scope scope(session);
    const heif_error e = api.decode_image(handle, &decoded, heif_colorspace_undefined,
                                          heif_chroma_undefined, options.get());
    if (e.code != heif_error_Ok) {
      // Our decoder's own words, without libheif's "Decoder plugin
      // generated an error: Unspecified" before them.
      if (session.failure) return session.failure;
      if (!session.words.empty()) return damaged("HEIF", session.words);
      return failure(e);
    }
  }
  image = image_ptr(decoded, image_deleter{&api});
  return {};
}

// What libheif decoded, as far as handing it on needs.
struct decoded_image {
  const heif_api* api = nullptr;
  const heif_image* image = nullptr;
  heif_colorspace colorspace = heif_colorspace_undefined;
  heif_chroma chroma = heif_chroma_undefined;
  uint32_t width = 0, height = 0;  // what was decoded, which may differ from the handle's
  plane_view alpha;
  bool premultiplied = false;  // the alpha's colours are premultiplied

  error unexpected() const { return unexpected_layout(colorspace, chroma); }
};

// Sizes the decoded image by its main channel and finds its alpha plane.
error describe_decoded(const heif_api& api, const heif_image* image, bool premultiplied,
                       decoded_image& d) {
  d.api = &api;
  d.image = image;
  d.premultiplied = premultiplied;
  d.colorspace = api.image_colorspace(image);
  d.chroma = api.image_chroma(image);
  // R of our decoder's planes, libheif's interleaved RGB, or luma.
  const heif_channel main_channel =
      d.colorspace == heif_colorspace_RGB && d.chroma == heif_chroma_444 ? heif_channel_R
      : d.colorspace == heif_colorspace_RGB                              ? heif_channel_interleaved
                                                                         : heif_channel_Y;
  const int shown_width = api.image_width(image, main_channel);
  const int shown_height = api.image_height(image, main_channel);
  if (shown_width < 0 || shown_height < 0) return d.unexpected();
  d.width = uint32_t(shown_width);
  d.height = uint32_t(shown_height);
  if (error e = check_dimensions(d.width, d.height)) return e;
  d.alpha = plane_of(api, image, heif_channel_Alpha, d.width, d.height);
  return {};
}

// Monochrome, or Y'CbCr should a libheif ever hand it over: converted here
// as our decoder converts, with the matrix and range it used.
error deliver_yuv_planes(const decoded_image& d, const hevc_session& session, row_sink& out) {
  const uint32_t w = d.width, h = d.height;
  yuv_image planes;
  planes.width = w;
  planes.height = h;
  planes.monochrome = d.colorspace == heif_colorspace_monochrome;
  planes.chroma_shift_x = d.chroma == heif_chroma_420 || d.chroma == heif_chroma_422;
  planes.chroma_shift_y = d.chroma == heif_chroma_420;
  if (!planes.monochrome && d.chroma != heif_chroma_444 && !planes.chroma_shift_x) {
    return d.unexpected();
  }
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (planes.monochrome ? 1 : 3); ++c) {
    const uint32_t pw = c ? (w + planes.chroma_shift_x) >> planes.chroma_shift_x : w;
    const uint32_t ph = c ? (h + planes.chroma_shift_y) >> planes.chroma_shift_y : h;
    const plane_view p = plane_of(*d.api, d.image, channels[c], pw, ph);
    if (!p.data || (c && p.bits != int(planes.depth))) return d.unexpected();
    planes.planes[c] = p.data;
    planes.strides[c] = p.stride;
    planes.depth = uint32_t(p.bits);
  }
  planes.matrix_coefficients =
      session.nclx ? session.matrix_coefficients : session.stream_matrix_coefficients;
  planes.full_range = session.nclx ? session.full_range : session.stream_full_range;
  if (d.alpha.data) {
    planes.alpha = d.alpha.data;
    planes.alpha_stride = d.alpha.stride;
    planes.alpha_depth = uint32_t(std::max(d.alpha.bits, 8));
    planes.alpha_full_range = true;
    planes.alpha_premultiplied = d.premultiplied;
  }
  return deliver_yuv("HEIF", planes, out);
}

// R, G and B planes: our decoder's conversion, shifted back to 8 bits
// (`ours`); or, when none of the pictures was ours (another codec),
// libheif's own, which is read at 8 bits only.
error deliver_rgb_planes(const decoded_image& d, bool ours, row_sink& out) {
  const uint32_t w = d.width, h = d.height;
  plane_view rgb[3];
  const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
  for (int c = 0; c < 3; ++c) {
    rgb[c] = plane_of(*d.api, d.image, channels[c], w, h);
    if (!rgb[c].data || rgb[c].bits != rgb[0].bits) return d.unexpected();
  }
  const int bits = rgb[0].bits;
  if (bits < 8 || (!ours && bits != 8)) {
    return make_error(error_code::unsupported_image, "HEIF: libheif decoded the image as " +
                                                         std::to_string(bits) +
                                                         "-bit RGB, which is not read");
  }
  const std::unique_ptr<uint8_t[]> row(new uint8_t[size_t{w} * 4]);
  const plane_view& alpha = d.alpha;
  if (error e = out.begin(w, h)) return e;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* a = alpha.data ? alpha.data + alpha.stride * y : nullptr;
    if (bits == 8 && !a) {
      // The usual picture, in one pass.
      const uint8_t* r = rgb[0].data + rgb[0].stride * y;
      const uint8_t* g = rgb[1].data + rgb[1].stride * y;
      const uint8_t* b = rgb[2].data + rgb[2].stride * y;
      uint8_t* q = row.get();
      for (uint32_t x = 0; x < w; ++x, q += 4) q[0] = r[x], q[1] = g[x], q[2] = b[x], q[3] = 255;
      out.row(row.get());
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      const uint8_t* in = rgb[c].data + rgb[c].stride * y;
      for (uint32_t x = 0; x < w; ++x) {
        row[size_t{x} * 4 + size_t(c)] = uint8_t(sample_of(rgb[c], in, x) >> (bits - 8));
      }
    }
    for (uint32_t x = 0; x < w; ++x) {
      row[size_t{x} * 4 + 3] = a ? to_8_bits(sample_of(alpha, a, x), alpha.bits) : 255;
    }
    if (d.premultiplied && a) unpremultiply_rgba(row.get(), w);
    out.row(row.get());
  }
  return {};
}

// Interleaved 8-bit RGB or RGBA from libheif's own conversion, taken as it
// is.
error deliver_interleaved_rgb(const decoded_image& d, row_sink& out) {
  const uint32_t w = d.width, h = d.height;
  const bool with_alpha = d.chroma == heif_chroma_interleaved_RGBA;
  if (!with_alpha && d.chroma != heif_chroma_interleaved_RGB) return d.unexpected();
  const plane_view rgb =
      plane_of(*d.api, d.image, heif_channel_interleaved, w, h, with_alpha ? 4 : 3);
  if (!rgb.data || rgb.bits != 8) return d.unexpected();
  const std::unique_ptr<uint8_t[]> row(new uint8_t[size_t{w} * 4]);
  if (error e = out.begin(w, h)) return e;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = rgb.data + rgb.stride * y;
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c)
        row[size_t{x} * 4 + size_t(c)] = in[x * (with_alpha ? 4 : 3) + uint32_t(c)];
      row[size_t{x} * 4 + 3] = with_alpha ? in[x * 4 + 3] : 255;
    }
    if (d.premultiplied && with_alpha) unpremultiply_rgba(row.get(), w);
    out.row(row.get());
  }
  return {};
}

// In the worker.
error decode_heif_here(std::span<const uint8_t> bytes, row_sink& out) {
  // libde265 and dav1d print what they find wrong with a stream.
  const quiet_output quiet;
  const loaded_heif& loaded = heif();
  if (loaded.failure) return loaded.failure;
  const heif_api& api = loaded.functions.heif;
  context_ptr context(nullptr, context_deleter{&api});
  handle_ptr handle(nullptr, handle_deleter{&api});
  if (error e = open_primary_image(api, bytes, context, handle)) return e;
  hevc_session session;
  take_colour_box(api, handle.get(), session);
  const bool premultiplied =
      api.handle_has_alpha(handle.get()) && api.handle_is_premultiplied(handle.get());
  image_ptr image(nullptr, image_deleter{&api});
  if (error e = decode_primary_image(api, handle.get(), session, image)) return e;
  decoded_image decoded;
  if (error e = describe_decoded(api, image.get(), premultiplied, decoded)) return e;

  if (decoded.colorspace == heif_colorspace_monochrome ||
      decoded.colorspace == heif_colorspace_YCbCr) {
    return deliver_yuv_planes(decoded, session, out);
  }
  if (decoded.colorspace != heif_colorspace_RGB) return decoded.unexpected();
  if (decoded.chroma == heif_chroma_444) {
    return deliver_rgb_planes(decoded, session.converted > 0, out);
  }
  return deliver_interleaved_rgb(decoded, out);
}

// Bounds on decoding one HEIF (bounded_child.h): see yuv_bounds.h.
constexpr worker_words heif_words{"HEIF", "decoding", "decode", "libheif"};

}  // namespace

const decoding_task heif_decoding{
    {"heif", serve_decoding<decode_heif_here>}, decode_heif_here, yuv_decoding_limits, heif_words};

error decode_heif(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode_in_worker(heif_decoding, bytes, out);
}

std::span<uint8_t> heif_file_room() { return worker_file_room(heif_decoding); }

}  // namespace iconmill
