// AVIF through libavif, loaded when the first AVIF of a run arrives (see
// library_api.h): libavif brings in four AV1 codecs, libyuv and a C++
// runtime. Decoded in a bounded worker (decoding_worker.h), on one thread.
//
// The picture is the primary image, or an image sequence's first frame, with
// its alpha. libavif hands over the decoded Y'CbCr planes as they are, and
// deliver_yuv() (yuv_to_rgba.h) turns them into 8-bit RGBA in integers, with
// the matrix coefficients and range the file gives, chroma upsampled
// bilinearly, alpha taken as full range (libavif 0.11 has no other) and
// premultiplied colours divided out; no ICC profile is applied. libavif's own
// conversion is not used: it goes through libyuv's SIMD rows or its own
// floating point, which give other pixels on arm64 than on x86-64.
//
// The container's clean aperture, rotation and mirroring (clap, irot, imir)
// are applied in that order, as for a HEIF: they belong to the image item,
// unlike EXIF's orientation tag, which is ignored here as for every format.
// Without them the rows go from the planes straight to `out`; with them the
// picture is converted whole first.

#include "image/yuv/decode_avif.h"

#include <avif/avif.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/limits.h"
#include "image/picture.h"
#include "image/sys/decoding_worker.h"
#include "image/sys/library_api.h"
#include "image/sys/quiet_output.h"
#include "image/yuv/yuv_bounds.h"
#include "image/yuv/yuv_to_rgba.h"

namespace iconmill {

// The soname is libavif's ABI: 15 is 0.11, whose structures this file is
// built against (their members are read and set directly).
const library_words avif_library{"libavif.so.15", "AVIF", "is decoded with libavif", "libavif15",
                                 "libavif 0.11"};

namespace {

struct avif_api {
  decltype(&avifDecoderCreate) decoder_create;
  decltype(&avifDecoderDestroy) decoder_destroy;
  decltype(&avifDecoderSetIOMemory) set_io_memory;
  decltype(&avifDecoderParse) parse;
  decltype(&avifDecoderNextImage) next_image;
  decltype(&avifResultToString) result_to_string;
  decltype(&avifCropRectConvertCleanApertureBox) crop_rect_of_clap;
};

using loaded_avif = library_api<avif_api>;

loaded_avif load_avif() {
  loaded_avif loaded;
  static shared_library library;
  if ((loaded.failure = open_library(library, avif_library))) return loaded;
  avif_api& a = loaded.functions;
  symbol_finder find(library);
  find("avifDecoderCreate", a.decoder_create);
  find("avifDecoderDestroy", a.decoder_destroy);
  find("avifDecoderSetIOMemory", a.set_io_memory);
  find("avifDecoderParse", a.parse);
  find("avifDecoderNextImage", a.next_image);
  find("avifResultToString", a.result_to_string);
  find("avifCropRectConvertCleanApertureBox", a.crop_rect_of_clap);
  loaded.failure = find.failure(avif_library);
  return loaded;
}

// Loaded at the first AVIF of the run, and only then.
const loaded_avif& avif() {
  static const loaded_avif loaded = load_avif();
  return loaded;
}

struct decoder_deleter {
  const avif_api* api;
  void operator()(avifDecoder* d) const { api->decoder_destroy(d); }
};

// "damaged image: AVIF: <libavif's name for the result>: <its diagnostics>";
// a picture over the limits set on the decoder is too large instead.
error failure(const avif_api& api, avifResult result, const avifDiagnostics& diag) {
  if (result == AVIF_RESULT_OUT_OF_MEMORY) return make_error(error_code::out_of_memory, "AVIF");
  std::string words = api.result_to_string(result);
  const std::string diagnostics(diag.error, strnlen(diag.error, sizeof diag.error));
  if (!diagnostics.empty()) words += ": " + diagnostics;
  if (diagnostics.find("dimensions are too large") != std::string::npos) {
    return make_error(error_code::picture_too_large,
                      "AVIF: " + diagnostics + " (the limit is " +
                          std::to_string(max_pixels >> 20) + " megapixels and " +
                          std::to_string(max_side) + " pixels a side)");
  }
  return damaged("AVIF", words);
}

// Where the picture shown comes from in the decoded one: the clean aperture
// (x, y, width, height), then irot's anticlockwise quarter turns, then imir's
// mirror (0: top and bottom exchanged, 1: left and right).
struct placement {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t quarter_turns = 0;
  int mirror = -1;  // none

  uint32_t shown_width() const { return quarter_turns % 2 ? height : width; }
  uint32_t shown_height() const { return quarter_turns % 2 ? width : height; }
};

// Hands the shown picture's rows, taken from `decoded` (tightly packed RGBA).
error deliver(const rgba_picture& decoded, const placement& p, row_sink& out) {
  const uint32_t width = p.shown_width(), height = p.shown_height();
  if (error e = check_dimensions(width, height)) return e;
  if (error e = out.begin(width, height)) return e;
  const size_t stride = size_t{decoded.width} * 4;
  if (p.quarter_turns == 0 && p.mirror < 0) {
    for (uint32_t y = 0; y < height; ++y) {
      out.row(decoded.pixels.data() + (p.y + y) * stride + size_t{p.x} * 4);
    }
    return {};
  }
  const std::unique_ptr<uint8_t[]> row(new uint8_t[size_t{width} * 4]);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Undo the mirror, then the turns, to a pixel of the aperture.
      uint32_t mx = x, my = y;
      if (p.mirror == 0) my = height - 1 - y;
      if (p.mirror == 1) mx = width - 1 - x;
      uint32_t cx = mx, cy = my;
      switch (p.quarter_turns) {
        case 1:  // the aperture's top right corner is shown at the top left
          cx = p.width - 1 - my;
          cy = mx;
          break;
        case 2:
          cx = p.width - 1 - mx;
          cy = p.height - 1 - my;
          break;
        case 3:
          cx = my;
          cy = p.height - 1 - mx;
          break;
      }
      std::memcpy(&row[size_t{x} * 4], decoded.pixels.data() + (p.y + cy) * stride + (p.x + cx) * 4,
                  4);
    }
    out.row(row.get());
  }
  return {};
}

// The decoded planes as deliver_yuv() reads them. Samples of more than 8
// bits are uint16 in libavif's planes, as deliver_yuv() takes them.
error planes_of(const avifImage& image, yuv_image& out) {
  out.width = image.width;
  out.height = image.height;
  out.depth = image.depth;
  switch (image.yuvFormat) {
    case AVIF_PIXEL_FORMAT_YUV444:
      break;
    case AVIF_PIXEL_FORMAT_YUV422:
      out.chroma_shift_x = 1;
      break;
    case AVIF_PIXEL_FORMAT_YUV420:
      out.chroma_shift_x = out.chroma_shift_y = 1;
      break;
    case AVIF_PIXEL_FORMAT_YUV400:
      out.monochrome = true;
      break;
    default:
      return damaged("AVIF", "the image has no colour planes");
  }
  const int planes = out.monochrome ? 1 : 3;
  for (int i = 0; i < planes; ++i) {
    if (!image.yuvPlanes[i]) return damaged("AVIF", "libavif decoded no colour planes");
    out.planes[i] = image.yuvPlanes[i];
    out.strides[i] = image.yuvRowBytes[i];
  }
  out.matrix_coefficients = image.matrixCoefficients;
  out.full_range = image.yuvRange == AVIF_RANGE_FULL;
  if (image.alphaPlane) {
    out.alpha = image.alphaPlane;
    out.alpha_stride = image.alphaRowBytes;
    out.alpha_depth = image.depth;
    out.alpha_full_range = true;
    out.alpha_premultiplied = image.alphaPremultiplied;
  }
  return {};
}

// In the worker.
error decode_avif_here(std::span<const uint8_t> bytes, row_sink& out) {
  // dav1d and libde265 print what they find wrong with a stream.
  const quiet_output quiet;
  const loaded_avif& loaded = avif();
  if (loaded.failure) return loaded.failure;
  const avif_api& api = loaded.functions;
  std::unique_ptr<avifDecoder, decoder_deleter> decoder(api.decoder_create(),
                                                        decoder_deleter{&api});
  if (!decoder) return make_error(error_code::out_of_memory, "AVIF");
  decoder->maxThreads = 1;
  // Refused by libavif (and by dav1d, for the AV1 frame itself) before any
  // pixel memory is allocated.
  decoder->imageSizeLimit = uint32_t{max_pixels};
  decoder->imageDimensionLimit = max_side;
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  avifResult result = api.set_io_memory(decoder.get(), bytes.data(), bytes.size());
  if (result == AVIF_RESULT_OK) result = api.parse(decoder.get());
  if (result != AVIF_RESULT_OK) return failure(api, result, decoder->diag);
  if (error e = check_dimensions(decoder->image->width, decoder->image->height)) return e;
  result = api.next_image(decoder.get());
  if (result != AVIF_RESULT_OK) return failure(api, result, decoder->diag);
  const avifImage& image = *decoder->image;

  yuv_image planes;
  if (error e = planes_of(image, planes)) return e;
  if (!(image.transformFlags & (AVIF_TRANSFORM_CLAP | AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR))) {
    return deliver_yuv("AVIF", planes, out);
  }

  placement where{0, 0, image.width, image.height};
  if (image.transformFlags & AVIF_TRANSFORM_CLAP) {
    avifCropRect crop{};
    if (!api.crop_rect_of_clap(&crop, &image.clap, image.width, image.height, image.yuvFormat,
                               &decoder->diag)) {
      return failure(api, AVIF_RESULT_BMFF_PARSE_FAILED, decoder->diag);
    }
    if (crop.width > image.width || crop.x > image.width - crop.width ||
        crop.height > image.height || crop.y > image.height - crop.height) {
      return damaged("AVIF", "the clean aperture lies outside the image");
    }
    where.x = crop.x;
    where.y = crop.y;
    where.width = crop.width;
    where.height = crop.height;
  }
  if (image.transformFlags & AVIF_TRANSFORM_IROT) where.quarter_turns = image.irot.angle % 4;
  if (image.transformFlags & AVIF_TRANSFORM_IMIR) where.mirror = image.imir.mode & 1;
  rgba_picture decoded;
  picture_sink whole(decoded);
  if (error e = deliver_yuv("AVIF", planes, whole)) return e;
  return deliver(decoded, where, out);
}

// Bounds on decoding one AVIF (bounded_child.h): see yuv_bounds.h.
constexpr child_limits avif_limits = yuv_decoding_limits;
constexpr worker_words avif_words{"AVIF", "decoding", "decode", "libavif"};

}  // namespace

const decoding_task avif_decoding{
    {"avif", serve_decoding<decode_avif_here>}, decode_avif_here, avif_limits, avif_words};

error decode_avif(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode_in_worker(avif_decoding, bytes, out);
}

std::span<uint8_t> avif_file_room() { return worker_file_room(avif_decoding); }

}  // namespace iconmill
