// AVIF through libheif and aom inside libvips-42.dll, for a Windows without
// the AV1 Video Extension. libvips reads the primary image (libheif applies
// the container's clean aperture, rotation and mirroring, as our Linux
// reader does) and converts it to 8-bit sRGB, in a bounded worker
// (decoding_worker.h).

#include "image/yuv/decode_avif-vips.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "image/limits.h"
#include "image/sys/decoding_worker.h"
#include "image/sys/vips_library-win32.h"
#include "image/sys/worker_report.h"

namespace iconmill {

namespace {

const library_words avif_vips_library{
    "libvips-42.dll", "AVIF", "is read with libheif inside libvips", nullptr, "libvips 8.18"};

// Bounds on reading one AVIF: a picture at the limits (64 Mpx, 256 MiB as
// RGBA) decodes in a few seconds, with aom's frame buffers besides.
constexpr child_limits reading_limits{30, uint64_t{1536} << 20, uint64_t{4} << 30, 60};
constexpr worker_words reading_words{"AVIF", "reading", "read", "libvips"};

// VipsInterpretation's sRGB.
constexpr int vips_interpretation_srgb = 22;

error read_avif(const vips_api& api, std::span<const uint8_t> file, row_sink& out) {
  vips_pixels decoded;
  decoded.api = &api;
  if (api.heifload_buffer(file.data(), file.size(), &decoded.image,
                          static_cast<const char*>(nullptr)) != 0) {
    return damaged("AVIF", vips_failure(api));
  }
  if (error e = check_dimensions(uint64_t(api.width(decoded.image)),
                                 uint64_t(api.height(decoded.image)))) {
    e.detail = "AVIF: " + e.detail;
    return e;
  }
  // Greyscale, 10 and 12 bits: to 8-bit sRGB first, alpha kept.
  vips_pixels converted;
  converted.api = &api;
  vips_image* image = decoded.image;
  if (api.format(image) != vips_format_uchar || api.bands(image) < 3) {
    if (api.colourspace(image, &converted.image, vips_interpretation_srgb,
                        static_cast<const char*>(nullptr)) != 0) {
      return damaged("AVIF", vips_failure(api));
    }
    image = converted.image;
  }
  const int bands = api.bands(image);
  if (api.format(image) != vips_format_uchar || (bands != 3 && bands != 4)) {
    return make_error(error_code::unsupported_image, "AVIF: libvips gave " + std::to_string(bands) +
                                                         " bands of another format than 8 bits");
  }
  size_t length = 0;
  vips_pixels& holder = image == decoded.image ? decoded : converted;
  holder.bytes = static_cast<uint8_t*>(api.write_to_memory(image, &length));
  if (!holder.bytes) return damaged("AVIF", vips_failure(api));
  const uint32_t width = uint32_t(api.width(image)), height = uint32_t(api.height(image));
  const size_t pixels = size_t{width} * height;
  if (length != pixels * size_t(bands)) return damaged("AVIF", "libvips gave a short picture");
  if (error e = check_dimensions(width, height)) return e;
  if (error e = out.begin(width, height)) return e;
  const std::unique_ptr<uint8_t[]> row(new uint8_t[size_t{width} * 4]);
  const uint8_t* from = holder.bytes;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* to = row.get();
    for (uint32_t x = 0; x < width; ++x, from += bands, to += 4) {
      to[0] = from[0], to[1] = from[1], to[2] = from[2];
      to[3] = bands == 4 ? from[3] : 255;
    }
    out.row(row.get());
  }
  return {};
}

// In the worker.
error read_avif_here(std::span<const uint8_t> file, row_sink& out) {
  const vips_api* api = nullptr;
  if (error e = load_vips(avif_vips_library, api)) return e;
  return read_avif(*api, file, out);
}

}  // namespace

const decoding_task avif_vips_decoding{
    {"avif", serve_decoding<read_avif_here>}, read_avif_here, reading_limits, reading_words};

error decode_avif_without_codec(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode_in_worker(avif_vips_decoding, bytes, out);
}

}  // namespace iconmill
