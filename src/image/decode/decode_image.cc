#include "image/decode/decode_image.h"

#include <cstring>
#include <memory>
#include <vector>

#include "image/decode/decoders.h"
#include "image/decode/svg_sniff.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace {

bool starts_with(std::span<const uint8_t> bytes, const char* magic, size_t offset = 0) {
  const size_t n = std::strlen(magic);
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
}

bool is_png(std::span<const uint8_t> bytes) { return starts_with(bytes, "\x89PNG\r\n\x1a\n"); }
bool is_jpeg(std::span<const uint8_t> bytes) { return starts_with(bytes, "\xff\xd8\xff"); }

}  // namespace

error decode_image(std::span<const uint8_t> bytes, icon_sink& out) {
  if (is_png(bytes)) return decode_png(bytes, out);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, out);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes, out);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes, out);
  std::vector<uint8_t> inflated;
  std::span<const uint8_t> document;
  error failure;
  switch (recognise_svg(bytes, inflated, document, failure)) {
    case svg_recognition::svg:
      return decode_svg(document, out);
    case svg_recognition::failed:
      return failure;
    case svg_recognition::not_svg:
      break;
  }
  if (bytes.empty()) return make_error(error_code::unknown_format, "the file is empty");
  if (bytes.size() < 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", bytes.size()) == 0) {
    return damaged("PNG", "the file is cut short inside its signature");
  }
  return make_error(error_code::unknown_format, "PNG, JPEG, GIF, WebP and SVG are read");
}

error decode_file(const std::string& path, icon_sink& out) {
  input_file file;
  if (error e = file.open(path)) return e;
  // Enough to tell every format apart.
  uint8_t start[12];
  const size_t have = size_t(std::min<uint64_t>(file.size(), sizeof start));
  if (error e = read_exact(file, {start, have})) return e;
  if (is_png({start, have})) return decode_png_file(file, {start, have}, out);
  if (is_jpeg({start, have})) return decode_jpeg_file(file, {start, have}, out);
  // The other formats' libraries take the whole file.
  const size_t size = size_t(file.size());
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);  // not zeroed: all of it is read
  if (have > 0) std::memcpy(bytes.get(), start, have);
  if (error e = read_exact(file, {bytes.get() + have, size - have})) return e;
  return decode_image({bytes.get(), size}, out);
}

}  // namespace iconmill
