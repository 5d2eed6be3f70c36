// JPEG 2000 through openjpeg, loaded when the first such picture of a run
// arrives (library_api.h) and run in a bounded worker (decoding_worker.h).
//
// openjpeg hands over each component as a plane of integers at its own
// precision and sampling. Here, in integers: components sampled more coarsely
// than the picture are repeated over the pixels they cover; a picture the JP2
// header calls Y'CbCr (sYCC) is turned into RGB with BT.601's full-range
// matrix; every sample of 1 to 16 bits, signed ones offset to unsigned,
// becomes 8 bits as round(v * 255 / (2^bits - 1)). One or two components are
// grey (and alpha), three or four RGB (and alpha); a component the JP2
// header marks as opacity is the alpha wherever it stands. No ICC profile is
// applied.

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "image/jp2/decode_jp2.h"
#include "image/limits.h"
#include "image/sys/decoding_worker.h"
#include "image/sys/library_api.h"
#include "image/sys/quiet_output.h"

namespace iconmill {

// The soname is openjpeg 2's ABI; 2.5 declares every function used.
const library_words jp2_library{"libopenjp2.so.7", "JPEG 2000", "is decoded with openjpeg",
                                "libopenjp2-7", "openjpeg 2.5"};

namespace {

struct opj_api {
  decltype(&opj_create_decompress) create;
  decltype(&opj_destroy_codec) destroy_codec;
  decltype(&opj_set_default_decoder_parameters) default_parameters;
  decltype(&opj_setup_decoder) setup;
  decltype(&opj_codec_set_threads) set_threads;
  decltype(&opj_set_error_handler) error_handler;
  decltype(&opj_set_warning_handler) warning_handler;
  decltype(&opj_set_info_handler) info_handler;
  decltype(&opj_stream_create) stream_create;
  decltype(&opj_stream_destroy) stream_destroy;
  decltype(&opj_stream_set_read_function) set_read;
  decltype(&opj_stream_set_skip_function) set_skip;
  decltype(&opj_stream_set_seek_function) set_seek;
  decltype(&opj_stream_set_user_data) set_user_data;
  decltype(&opj_stream_set_user_data_length) set_length;
  decltype(&opj_read_header) read_header;
  decltype(&opj_decode) decode;
  decltype(&opj_end_decompress) end;
  decltype(&opj_image_destroy) image_destroy;
};

using loaded_opj = library_api<opj_api>;

loaded_opj load_opj() {
  loaded_opj loaded;
  static shared_library library;
  if ((loaded.failure = open_library(library, jp2_library))) return loaded;
  opj_api& a = loaded.functions;
  symbol_finder find(library);
  find("opj_create_decompress", a.create);
  find("opj_destroy_codec", a.destroy_codec);
  find("opj_set_default_decoder_parameters", a.default_parameters);
  find("opj_setup_decoder", a.setup);
  find("opj_codec_set_threads", a.set_threads);
  find("opj_set_error_handler", a.error_handler);
  find("opj_set_warning_handler", a.warning_handler);
  find("opj_set_info_handler", a.info_handler);
  find("opj_stream_create", a.stream_create);
  find("opj_stream_destroy", a.stream_destroy);
  find("opj_stream_set_read_function", a.set_read);
  find("opj_stream_set_skip_function", a.set_skip);
  find("opj_stream_set_seek_function", a.set_seek);
  find("opj_stream_set_user_data", a.set_user_data);
  find("opj_stream_set_user_data_length", a.set_length);
  find("opj_read_header", a.read_header);
  find("opj_decode", a.decode);
  find("opj_end_decompress", a.end);
  find("opj_image_destroy", a.image_destroy);
  loaded.failure = find.failure(jp2_library);
  return loaded;
}

const loaded_opj& opj() {
  static const loaded_opj loaded = load_opj();
  return loaded;
}

// The bytes as openjpeg's stream reads them.
struct memory_stream {
  std::span<const uint8_t> bytes;
  size_t at = 0;

  static OPJ_SIZE_T read(void* buffer, OPJ_SIZE_T n, void* self) {
    auto& s = *static_cast<memory_stream*>(self);
    const size_t left = s.bytes.size() - s.at;
    if (left == 0) return OPJ_SIZE_T(-1);
    n = std::min<size_t>(n, left);
    std::memcpy(buffer, s.bytes.data() + s.at, n);
    s.at += n;
    return n;
  }
  static OPJ_OFF_T skip(OPJ_OFF_T n, void* self) {
    auto& s = *static_cast<memory_stream*>(self);
    if (n < 0) n = -std::min<OPJ_OFF_T>(-n, OPJ_OFF_T(s.at));
    n = std::min<OPJ_OFF_T>(n, OPJ_OFF_T(s.bytes.size() - s.at));
    s.at = size_t(OPJ_OFF_T(s.at) + n);
    return n;
  }
  static OPJ_BOOL seek(OPJ_OFF_T to, void* self) {
    auto& s = *static_cast<memory_stream*>(self);
    if (to < 0 || uint64_t(to) > s.bytes.size()) return OPJ_FALSE;
    s.at = size_t(to);
    return OPJ_TRUE;
  }
};

// openjpeg's first error, for the message; its warnings and notes are
// dropped.
void keep_error(const char* words, void* kept) {
  auto& s = *static_cast<std::string*>(kept);
  if (!s.empty() || !words) return;
  s = words;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
}
void drop(const char*, void*) {}

struct handles {
  const opj_api& api;
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~handles() {
    if (image) api.image_destroy(image);
    if (stream) api.stream_destroy(stream);
    if (codec) api.destroy_codec(codec);
  }
};

// A component's samples as unsigned values of `prec` bits.
struct plane {
  const opj_image_comp_t* c = nullptr;
  int32_t offset = 0;  // added: 2^(prec-1) for a signed component
  int32_t max = 0;     // 2^prec - 1
};

// round(v * 255 / max), v already within [0, max].
inline uint8_t to_8_bits(int64_t v, int32_t max) { return uint8_t((v * 255 + max / 2) / max); }

// In the worker.
error decode_jp2_here(std::span<const uint8_t> bytes, row_sink& out) {
  const quiet_output quiet;
  static constexpr uint8_t jp2_signature[] = {0,   0,   0,    12,   'j',  'P',
                                              ' ', ' ', '\r', '\n', 0x87, '\n'};
  static constexpr uint8_t codestream[] = {0xff, 0x4f, 0xff, 0x51};
  OPJ_CODEC_FORMAT codec_format;
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), jp2_signature, 12) == 0) {
    codec_format = OPJ_CODEC_JP2;
  } else if (bytes.size() >= 4 && std::memcmp(bytes.data(), codestream, 4) == 0) {
    codec_format = OPJ_CODEC_J2K;
  } else {
    return damaged("JPEG 2000", "neither a JP2 file nor a codestream");
  }
  const loaded_opj& loaded = opj();
  if (loaded.failure) return loaded.failure;
  const opj_api& api = loaded.functions;
  handles h{api};
  h.codec = api.create(codec_format);
  if (!h.codec) return make_error(error_code::out_of_memory, "JPEG 2000");
  std::string words;
  api.error_handler(h.codec, keep_error, &words);
  api.warning_handler(h.codec, drop, nullptr);
  api.info_handler(h.codec, drop, nullptr);
  const auto failed = [&](const char* what) {
    return damaged("JPEG 2000", words.empty() ? std::string(what) : "openjpeg: " + words);
  };
  opj_dparameters_t parameters;
  api.default_parameters(&parameters);
  if (!api.setup(h.codec, &parameters)) return failed("openjpeg refused its settings");
  api.set_threads(h.codec, 0);  // on this thread, whatever OPJ_NUM_THREADS says
  memory_stream source{bytes};
  h.stream = api.stream_create(64 << 10, OPJ_TRUE);
  if (!h.stream) return make_error(error_code::out_of_memory, "JPEG 2000");
  api.set_user_data(h.stream, &source, nullptr);
  api.set_length(h.stream, bytes.size());
  api.set_read(h.stream, memory_stream::read);
  api.set_skip(h.stream, memory_stream::skip);
  api.set_seek(h.stream, memory_stream::seek);
  if (!api.read_header(h.stream, h.codec, &h.image) || !h.image) {
    return failed("openjpeg cannot read the header");
  }
  const opj_image_t& image = *h.image;
  if (image.x1 <= image.x0 || image.y1 <= image.y0) {
    return make_error(error_code::empty_picture, "JPEG 2000");
  }
  const uint32_t width = image.x1 - image.x0, height = image.y1 - image.y0;
  if (error e = check_dimensions(width, height)) {
    e.detail = "JPEG 2000: " + e.detail;
    return e;
  }
  const uint32_t count = image.numcomps;
  if (count == 0 || !image.comps) return damaged("JPEG 2000", "the picture has no components");
  if (image.color_space == OPJ_CLRSPC_CMYK || image.color_space == OPJ_CLRSPC_EYCC) {
    return make_error(error_code::unsupported_image,
                      std::string("JPEG 2000: pictures in ") +
                          (image.color_space == OPJ_CLRSPC_CMYK ? "CMYK" : "e-YCC") +
                          " are not read");
  }
  // openjpeg's planes, four bytes a sample, and its code-blocks' buffers:
  // measured at 13 bytes a pixel for three components at 8192 x 8192.
  if (error e = check_held(width, height, uint64_t{width} * height * count * 5)) {
    e.detail = "JPEG 2000: " + e.detail;
    return e;
  }
  if (!api.decode(h.codec, h.stream, h.image) || !api.end(h.codec, h.stream)) {
    return failed("openjpeg cannot decode the picture");
  }

  // Which components are colour and which is alpha.
  int alpha = -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (image.comps[i].alpha) {
      alpha = int(i);
      break;
    }
  }
  const uint32_t colours = count - (alpha >= 0 ? 1 : 0) >= 3 ? 3 : 1;
  if (alpha < 0 && (count == 2 || count == 4)) alpha = int(count) - 1;
  plane planes[4];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count && n < colours; ++i) {
    if (int(i) != alpha) planes[n++].c = &image.comps[i];
  }
  if (alpha >= 0) planes[3].c = &image.comps[alpha];
  for (plane& p : planes) {
    if (!p.c) continue;
    const opj_image_comp_t& c = *p.c;
    if (c.prec < 1 || c.prec > 16) {
      return make_error(error_code::unsupported_image,
                        "JPEG 2000: samples of " + std::to_string(c.prec) + " bits are not read");
    }
    if (!c.data || c.dx == 0 || c.dy == 0 || c.w == 0 || c.h == 0) {
      return damaged("JPEG 2000", "openjpeg decoded an empty component");
    }
    p.max = int32_t((uint32_t{1} << c.prec) - 1);
    p.offset = c.sgnd ? int32_t(uint32_t{1} << (c.prec - 1)) : 0;
  }
  const bool ycc = image.color_space == OPJ_CLRSPC_SYCC && colours == 3;
  if (ycc && (planes[1].max != planes[0].max || planes[2].max != planes[0].max)) {
    return make_error(error_code::unsupported_image,
                      "JPEG 2000: Y'CbCr components of different precisions are not read");
  }

  if (error e = out.begin(width, height)) return e;
  const std::unique_ptr<uint8_t[]> row(new uint8_t[size_t{width} * 4]);
  int32_t sample[4] = {0, 0, 0, 0};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int i = 0; i < 4; ++i) {
        const plane& p = planes[i];
        if (!p.c) continue;
        const opj_image_comp_t& c = *p.c;
        // The component's sample that covers the pixel on the reference grid.
        const int64_t cx = std::clamp<int64_t>(int64_t((image.x0 + x) / c.dx) - c.x0, 0, c.w - 1);
        const int64_t cy = std::clamp<int64_t>(int64_t((image.y0 + y) / c.dy) - c.y0, 0, c.h - 1);
        sample[i] = std::clamp(c.data[size_t(cy) * c.w + size_t(cx)] + p.offset, 0, p.max);
      }
      uint8_t* to = &row[size_t{x} * 4];
      if (colours == 1) {
        to[0] = to[1] = to[2] = to_8_bits(sample[0], planes[0].max);
      } else if (ycc) {
        // BT.601 full range, coefficients in units of 2^-16.
        const int64_t max = planes[0].max, half = (max + 1) / 2;
        const int64_t luma = int64_t{sample[0]} << 16, cb = sample[1] - half, cr = sample[2] - half;
        const int64_t rounding = int64_t{1} << 15;
        const int64_t rgb[3] = {(luma + 91881 * cr + rounding) >> 16,
                                (luma - 22554 * cb - 46802 * cr + rounding) >> 16,
                                (luma + 116130 * cb + rounding) >> 16};
        for (int i = 0; i < 3; ++i)
          to[i] = to_8_bits(std::clamp<int64_t>(rgb[i], 0, max), int32_t(max));
      } else {
        for (int i = 0; i < 3; ++i) to[i] = to_8_bits(sample[i], planes[i].max);
      }
      to[3] = planes[3].c ? to_8_bits(sample[3], planes[3].max) : 255;
    }
    out.row(row.get());
  }
  return {};
}

// Bounds on decoding one JPEG 2000 picture (bounded_child.h). An 8192 x 8192
// RGB picture (opj_compress -r 10) takes 17.7 s of processor time and 849 MiB
// resident; check_held lets through at most the budget's 1 GiB (four
// components: some 51 megapixels), which is also the resident bound. The
// processor time leaves three times the measured, for lossless and deeper
// files; the wall time as much again for a busy machine (36 s on one at
// load 25).
constexpr child_limits jp2_limits{60, memory_budget, uint64_t{4} << 30, 180};
constexpr worker_words jp2_words{"JPEG 2000", "decoding", "decode", "openjpeg"};

}  // namespace

const decoding_task jp2_decoding{
    {"jp2", serve_decoding<decode_jp2_here>}, decode_jp2_here, jp2_limits, jp2_words};

error decode_jp2(std::span<const uint8_t> bytes, row_sink& out) {
  return decode_rows_in_worker(jp2_decoding, bytes, out);
}

error decode_jp2_image(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode_in_worker(jp2_decoding, bytes, out);
}

}  // namespace iconmill
