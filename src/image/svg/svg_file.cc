/*
 * Recognises an SVG file, plain or gzipped, and decodes its document; anything else is reported as
 * an unknown format.
 */
#include <vector>

#include "image/svg/decode_svg.h"
#include "image/svg/gunzip.h"
#include "image/svg/svg_sniff.h"

namespace iconmill {

bool may_be_svg(std::span<const uint8_t> start) {
  // Any gzip stream counts here, before its contents are known to hold SVG.
  return is_gzip(start) || find_markup_root(start).kind != markup_root::not_markup;
}

error decode_svg_file(std::span<const uint8_t> bytes, icon_sink& out) {
  std::vector<uint8_t> inflated;
  std::span<const uint8_t> document;
  error failure;
  // `document` may point into `inflated`, so it is decoded while `inflated` is still in scope.
  switch (recognise_svg(bytes, inflated, document, failure)) {
    case svg_recognition::svg:
      return decode_svg(document, out);
    case svg_recognition::failed:
      return failure;
    case svg_recognition::not_svg:
      break;
  }
  return make_error(error_code::unknown_format);
}

}  // namespace iconmill
