// WebP through libwebp. Still images (lossy, lossy with alpha, lossless) are
// decoded straight into the picture. For an animation, libwebpdemux finds the
// first frame, which is decoded into its rectangle of a transparent canvas:
// drawn on nothing, that frame looks the same whatever its blend mode, and the
// ANIM background colour is only a hint that viewers are free to ignore.

#include "image/webp/decode_webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <string>

#include "image/byte_reader.h"
#include "image/limits.h"
#include "image/picture.h"

namespace iconmill {

namespace {

const char* status_words(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data (the file is cut short)";
  }
  return "unknown status";
}

error webp_failure(VP8StatusCode status, const char* context = nullptr) {
  std::string detail = "WebP: ";
  if (context) {
    detail += context;
    detail += ": ";
  }
  detail += status_words(status);
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return make_error(error_code::out_of_memory, std::move(detail));
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return make_error(error_code::unsupported_image, std::move(detail));
    default:
      return make_error(error_code::damaged_image, std::move(detail));
  }
}

// Decodes one bitstream (a whole file, or a frame's chunks) of exactly
// width x height pixels as non-premultiplied RGBA into `target`, whose rows
// are `stride` bytes apart.
error decode_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                  uint8_t* target, size_t stride, const char* context) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    return make_error(error_code::unsupported_image, "WebP: decoder version mismatch");
  }
  VP8StatusCode status = WebPGetFeatures(data, size, &config.input);
  if (status != VP8_STATUS_OK) return webp_failure(status, context);
  if (static_cast<uint32_t>(config.input.width) != width ||
      static_cast<uint32_t>(config.input.height) != height) {
    return damaged("WebP",
                   std::string(context ? context : "image") + ": size does not match its header");
  }
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = target;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = stride * (height - 1) + size_t{width} * 4;
  status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return webp_failure(status, context);
  return {};
}

struct demux_deleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
using demux_ptr = std::unique_ptr<WebPDemuxer, demux_deleter>;

struct iterator_guard {
  WebPIterator* iterator;
  ~iterator_guard() { WebPDemuxReleaseIterator(iterator); }
};

// What libwebp holds while it decodes a picture of width x height into our
// buffer, at most: a lossless one its whole picture as 32-bit ARGB (and a
// few rows of cache); a lossy one its rows, and with alpha the alpha plane
// (a byte a pixel) and that plane's own lossless decoding, 32 bits a pixel
// unless it is a palette's indices. Which of them a file holds is not told
// before decoding, so the largest is reckoned: 4 bytes a pixel, 5 with alpha,
// and rows of 64 KiB a column at most.
uint64_t libwebp_held_bytes(uint32_t width, uint32_t height, bool alpha) {
  const uint64_t pixels = uint64_t{width} * height;
  return pixels * (alpha ? 5 : 4) + uint64_t{width} * 64 + (uint64_t{1} << 20);
}

error check_webp_held(uint32_t width, uint32_t height, uint64_t bytes) {
  error e = check_held(width, height, bytes);
  if (e) e.detail = "WebP: " + e.detail;
  return e;
}

error decode_first_frame(std::span<const uint8_t> bytes, rgba_picture& out) {
  const WebPData data{bytes.data(), bytes.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  demux_ptr demux(WebPDemuxPartial(&data, &state));
  if (!demux || state == WEBP_DEMUX_PARSE_ERROR)
    return damaged("WebP", "invalid animation container");
  if (state != WEBP_DEMUX_DONE) return damaged("WebP", "animation container cut short");

  const uint32_t canvas_width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const uint32_t canvas_height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (error e = check_dimensions(canvas_width, canvas_height)) return e;

  WebPIterator frame{};
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
    return damaged("WebP", "animation without frames");
  iterator_guard release{&frame};
  if (!frame.complete) return damaged("WebP", "first frame cut short");
  // The demuxer already holds frames to the canvas; these checks keep the
  // pointer arithmetic below safe on their own.
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      uint64_t{static_cast<uint32_t>(frame.x_offset)} + static_cast<uint32_t>(frame.width) >
          canvas_width ||
      uint64_t{static_cast<uint32_t>(frame.y_offset)} + static_cast<uint32_t>(frame.height) >
          canvas_height) {
    return damaged("WebP", "first frame lies outside the canvas");
  }

  if (error e = check_webp_held(
          canvas_width, canvas_height,
          uint64_t{canvas_width} * canvas_height * 4 +
              libwebp_held_bytes(uint32_t(frame.width), uint32_t(frame.height), frame.has_alpha))) {
    return e;
  }
  if (error e = allocate_picture(canvas_width, canvas_height, out)) return e;
  const size_t stride = size_t{canvas_width} * 4;
  uint8_t* origin = out.pixels.data() + static_cast<size_t>(frame.y_offset) * stride +
                    static_cast<size_t>(frame.x_offset) * 4;
  if (error e =
          decode_into(frame.fragment.bytes, frame.fragment.size, static_cast<uint32_t>(frame.width),
                      static_cast<uint32_t>(frame.height), origin, stride, "first frame")) {
    return e;
  }
  return {};
}

error decode_webp_picture(std::span<const uint8_t> bytes, rgba_picture& out) {
  // libwebp takes a RIFF size beyond the data for a file still arriving and
  // says only that there is not enough of it.
  if (bytes.size() >= 12) {
    const uint64_t riff = read_le32(bytes.data() + 4);
    if (riff + 8 > bytes.size()) {
      return damaged("WebP", "the file is cut short: its RIFF header gives " +
                                 std::to_string(riff + 8) + " bytes, the file has " +
                                 std::to_string(bytes.size()));
    }
  }
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return webp_failure(status);
  if (features.has_animation) return decode_first_frame(bytes, out);

  // A still image's sides come from 14-bit fields of its bitstream.
  const auto width = static_cast<uint32_t>(features.width);
  const auto height = static_cast<uint32_t>(features.height);
  if (error e = check_dimensions(width, height)) return e;
  if (error e = check_webp_held(
          width, height,
          uint64_t{width} * height * 4 + libwebp_held_bytes(width, height, features.has_alpha))) {
    return e;
  }
  if (error e = allocate_picture(width, height, out)) return e;
  if (error e = decode_into(bytes.data(), bytes.size(), width, height, out.pixels.data(),
                            size_t{width} * 4, nullptr)) {
    return e;
  }
  return {};
}

}  // namespace

error decode_webp(std::span<const uint8_t> bytes, row_sink& out) {
  rgba_picture picture;
  if (error e = decode_webp_picture(bytes, picture)) return e;
  return deliver_picture(picture, out);
}

}  // namespace iconmill
