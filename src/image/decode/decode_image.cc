#include "image/decode/decode_image.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "image/decode/decoders.h"
#include "image/decode/image_format.h"
#include "image/svg/svg_sniff.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace {

constexpr char supported_formats_text[] =
    "PNG, JPEG, GIF, WebP, SVG, ICO, CUR, BMP, TIFF, AVIF and HEIF are read";

}  // namespace

error decode_image(std::span<const uint8_t> bytes, icon_sink& out) {
  switch (identify_format(bytes.first(std::min(bytes.size(), format_sniff_bytes)))) {
    case image_format::png:
      return decode_png(bytes, out);
    case image_format::jpeg:
      return decode_jpeg(bytes, out);
    case image_format::gif:
      return decode_gif(bytes, out);
    case image_format::webp:
      return decode_webp(bytes, out);
    case image_format::ico:
      return decode_ico(bytes, out);
    case image_format::bmp:
      return decode_bmp(bytes, out);
    case image_format::tiff:
      return decode_tiff(bytes, out);
    case image_format::avif:
      return decode_avif(bytes, out);
    case image_format::heif:
      return decode_heif(bytes, out);
    case image_format::unknown:
      break;
  }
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
  return make_error(error_code::unknown_format, supported_formats_text);
}

error decode_file(const std::string& path, icon_sink& out) {
  input_file file;
  if (error e = file.open(path)) return e;
  // Enough to tell PNG and JPEG, which are read as they are decoded.
  uint8_t start[12];
  const size_t have = size_t(std::min<uint64_t>(file.size(), sizeof start));
  if (error e = read_exact(file, {start, have})) return e;
  const image_format format = identify_format({start, have});
  if (format == image_format::png) return decode_png_file(file, {start, have}, out);
  if (format == image_format::jpeg) return decode_jpeg_file(file, {start, have}, out);
  // The other formats' libraries take the whole file.
  const size_t size = size_t(file.size());
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);  // not zeroed: all of it is read
  if (have > 0) std::memcpy(bytes.get(), start, have);
  if (error e = read_exact(file, {bytes.get() + have, size - have})) return e;
  return decode_image({bytes.get(), size}, out);
}

}  // namespace iconmill
