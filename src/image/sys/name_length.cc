#include "image/sys/name_length.h"

namespace iconmill {

namespace {

constexpr std::size_t max_component = 255;
constexpr std::size_t max_path = 260;  // MAX_PATH, counting the terminating NUL

// UTF-16 code units of WTF-8 text: one for each sequence of one to three
// bytes (an unpaired surrogate is three), two for a sequence of four.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte & 0xC0) != 0x80) ++units;  // not a continuation byte
    if (byte >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

bool name_too_long(std::string_view path, const name_limits& limits) {
  const bool verbatim = path.starts_with("\\\\?\\");
  if (limits.whole_path_limited && !verbatim && utf16_units(path) >= max_path) return true;
  while (!path.empty()) {
    const std::size_t cut = path.find_first_of("\\/");
    const std::string_view component = path.substr(0, cut);
    const std::size_t length =
        limits.component_in_utf8_bytes ? component.size() : utf16_units(component);
    if (length > max_component) return true;
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return false;
}

}  // namespace iconmill
