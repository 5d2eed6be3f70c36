// AVIF through libheif and aom inside libvips-42.dll, for a Windows without
// the AV1 Video Extension. libvips reads the primary image (libheif applies
// the container's clean aperture, rotation and mirroring, as our Linux
// reader does) and converts it to 8-bit sRGB; the worker hands the picture
// back through their shared memory and the rows go to the sink here.

#include "image/yuv/decode_avif-vips.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/limits.h"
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

struct reading_request {
  uint64_t file_length;
};
struct reading_report {
  uint32_t width, height;
  worker_report outcome;
};
constexpr size_t report_offset = 4096;
// The file, then in its place the picture it decodes to.
constexpr size_t data_offset = 8192;
constexpr size_t data_capacity = std::max<size_t>(max_input_bytes, max_pixels * 4);
constexpr size_t shared_bytes = data_offset + data_capacity;
static_assert(report_offset + sizeof(reading_report) <= data_offset);

// VipsInterpretation's sRGB.
constexpr int vips_interpretation_srgb = 22;

error read_avif(const vips_api& api, std::span<const uint8_t> file, uint8_t* picture,
                uint32_t& width, uint32_t& height) {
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
  width = uint32_t(api.width(image));
  height = uint32_t(api.height(image));
  const size_t pixels = size_t{width} * height;
  if (length != pixels * size_t(bands)) return damaged("AVIF", "libvips gave a short picture");
  const uint8_t* from = holder.bytes;
  for (size_t i = 0; i < pixels; ++i, from += bands, picture += 4) {
    picture[0] = from[0], picture[1] = from[1], picture[2] = from[2];
    picture[3] = bands == 4 ? from[3] : 255;
  }
  return {};
}

// One request, in the worker.
void serve(uint8_t* shared) {
  const auto& request = *reinterpret_cast<const reading_request*>(shared);
  auto& report = *reinterpret_cast<reading_report*>(shared + report_offset);
  const vips_api* api = nullptr;
  error e = load_vips(avif_vips_library, api);
  if (!e) {
    // The file is copied out first: the picture is written over it.
    const std::vector<uint8_t> file(shared + data_offset,
                                    shared + data_offset + request.file_length);
    e = read_avif(*api, file, shared + data_offset, report.width, report.height);
  }
  report.outcome.put(e);
}

}  // namespace

const worker_task avif_decoding_task{"avif", serve};

error decode_avif_without_codec(std::span<const uint8_t> bytes, icon_sink& out) {
  if (bytes.size() > data_capacity) return input_too_large(bytes.size());
  // Started at the first such AVIF and kept for the run, as SVG's.
  static bounded_worker worker(avif_decoding_task, shared_bytes, reading_limits);
  uint8_t* shared = worker.shared();
  if (shared) {
    reinterpret_cast<reading_request*>(shared)->file_length = bytes.size();
    std::memcpy(shared + data_offset, bytes.data(), bytes.size());
    reinterpret_cast<reading_report*>(shared + report_offset)->outcome.done = false;
  }
  const child_outcome outcome = worker.run();
  const auto* report = reinterpret_cast<const reading_report*>(shared + report_offset);
  if (outcome.kind != child_outcome::finished || !report->outcome.done) {
    return worker_failure(outcome, reading_limits, reading_words);
  }
  if (error e = report->outcome.taken()) return e;
  if (error e = check_dimensions(report->width, report->height)) return e;
  if (error e = out.begin(report->width, report->height)) return e;
  const uint8_t* row = shared + data_offset;
  for (uint32_t y = 0; y < report->height; ++y, row += size_t{report->width} * 4) out.row(row);
  return {};
}

}  // namespace iconmill
