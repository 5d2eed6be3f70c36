#include "image/svg/svg_sniff.h"

#include <string_view>

#include "image/byte_reader.h"
#include "image/limits.h"
#include "image/svg/gunzip.h"

namespace iconmill {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML name characters are ASCII letters, digits and a few marks, or anything
// beyond ASCII; enough to tell a start tag from "<3" or "< b".
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool starts_with_at(std::string_view s, size_t i, std::string_view prefix, bool any_case = false) {
  if (s.size() - i < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    char a = s[i + k], b = prefix[k];
    if (any_case && a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// UTF-16 text narrowed unit by unit, every unit beyond ASCII made '?': names
// and namespaces that matter here are ASCII.
std::string narrow_utf16(std::span<const uint8_t> bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint32_t unit = big_endian ? read_be16(bytes.data() + i) : read_le16(bytes.data() + i);
    out.push_back(unit < 0x80 ? char(unit) : '?');
  }
  return out;
}

// A name from the file, short enough for a message.
std::string shown(std::string_view name) {
  constexpr size_t most = 64;
  return name.size() <= most ? std::string(name) : std::string(name.substr(0, most)) + "...";
}

markup_root other(std::string what) { return {markup_root::other, std::move(what)}; }

// The end of the doctype that starts at `i`, past its internal subset, or npos.
size_t doctype_end(std::string_view s, size_t i) {
  int depth = 0;
  for (size_t k = i; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '"' || c == '\'') {
      k = s.find(c, k + 1);
      if (k == std::string_view::npos) return k;
    } else if (depth > 0 && starts_with_at(s, k, "<!--")) {
      k = s.find("-->", k + 4);
      if (k == std::string_view::npos) return k;
      k += 2;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

markup_root root_of(std::string_view s) {
  size_t i = 0;
  bool seen_markup = false;
  const auto stop = [&](const char* what) {
    return seen_markup ? other(what) : markup_root{markup_root::not_markup, {}};
  };
  for (;;) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) return stop("XML with no root element");
    if (s[i] != '<') return stop("XML with text before its root element");
    size_t end = std::string_view::npos;
    if (starts_with_at(s, i, "<?")) {
      end = s.find("?>", i + 2);
      if (end != std::string_view::npos) end += 1;
    } else if (starts_with_at(s, i, "<!--")) {
      end = s.find("-->", i + 4);
      if (end != std::string_view::npos) end += 2;
    } else if (starts_with_at(s, i, "<!DOCTYPE", true)) {
      end = doctype_end(s, i + 9);
    } else if (starts_with_at(s, i, "<!")) {
      return stop("XML with a section before its root element");
    } else {
      break;  // a start tag
    }
    if (end == std::string_view::npos) return stop("XML that ends before its root element");
    seen_markup = true;
    i = end + 1;
  }

  // The root element's start tag.
  size_t j = i + 1;
  if (j == s.size() || !is_name_start(s[j])) return stop("XML with no root element");
  while (j < s.size() && !is_space(s[j]) && s[j] != '>' && s[j] != '/') ++j;
  const std::string_view name = s.substr(i + 1, j - i - 1);
  const size_t colon = name.find(':');
  const std::string_view prefix = colon == name.npos ? std::string_view{} : name.substr(0, colon);
  const std::string_view local = colon == name.npos ? name : name.substr(colon + 1);
  if (local != "svg") {
    return other("a document whose root element is <" + shown(name) + ">, not <svg>");
  }
  const std::string wanted = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  const markup_root svg_root{markup_root::svg, {}, i};

  // Its attributes, for the namespace. Anything malformed is left for the
  // XML parser to report: the document is meant as SVG.
  for (;;) {
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size()) return {markup_root::cut_short, {}};
    if (s[j] == '>' || s[j] == '/') break;
    const size_t name_start = j;
    while (j < s.size() && !is_space(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') ++j;
    const std::string_view attribute = s.substr(name_start, j - name_start);
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size()) return {markup_root::cut_short, {}};
    if (s[j] != '=') return svg_root;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size()) return {markup_root::cut_short, {}};
    const char quote = s[j];
    if (quote != '"' && quote != '\'') return svg_root;
    const size_t close = s.find(quote, j + 1);
    if (close == s.npos) return {markup_root::cut_short, {}};
    if (attribute == wanted) {
      const std::string_view value = s.substr(j + 1, close - j - 1);
      if (value == svg_namespace) return svg_root;
      return other("a document whose root element <" + shown(name) + "> is in the namespace \"" +
                   shown(value) + "\", not in SVG's");
    }
    j = close + 1;
  }
  // No declaration of its namespace: librsvg draws an un-namespaced <svg>,
  // and reports an undeclared prefix itself.
  return svg_root;
}

}  // namespace

markup_root find_markup_root(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 2 &&
      ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    markup_root root = root_of(narrow_utf16(bytes.subspan(2), bytes[0] == 0xFE));
    root.tag = std::string::npos;  // an offset in the narrowed text, not in `bytes`
    return root;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t mark = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  markup_root root = root_of(text.substr(mark));
  if (root.tag != std::string::npos) root.tag += mark;
  return root;
}

namespace {

std::string limit_text() { return std::to_string(max_svg_bytes >> 20) + " MiB"; }

// Enough of a document for its prolog and root tag.
constexpr size_t sniffed_bytes = 64 << 10;

}  // namespace

svg_recognition recognise_svg(std::span<const uint8_t> bytes, std::vector<uint8_t>& inflated,
                              std::span<const uint8_t>& document, error& failure) {
  const bool gzipped = is_gzip(bytes);
  const char* format = gzipped ? "SVGZ" : "SVG";
  gunzip_result inflating;
  if (gzipped) {
    // Where the trailer claims more than the limit, the first bytes tell
    // what the document is and the rest is not inflated; where it claims
    // less, inflating still stops at the limit.
    const bool claims_too_much = gzip_claimed_size(bytes) > max_svg_bytes;
    inflating = gunzip(bytes, claims_too_much ? sniffed_bytes : max_svg_bytes, inflated);
    document = inflated;
  } else {
    document = bytes;
  }
  const markup_root root = find_markup_root(document);
  switch (root.kind) {
    case markup_root::not_markup:
      if (!gzipped) return svg_recognition::not_svg;
      failure = make_error(error_code::unknown_format, "gzip data that holds no SVG document");
      return svg_recognition::failed;
    case markup_root::other:
      failure = make_error(error_code::unknown_format,
                           gzipped ? "gzip data holding " + root.what : root.what);
      return svg_recognition::failed;
    case markup_root::cut_short:
      if (!gzipped || inflating.kind == gunzip_result::ok) {
        failure = damaged(format, "the file ends inside the start tag of its root element");
        return svg_recognition::failed;
      }
      break;  // the gzip data's own fault, below
    case markup_root::svg:
      break;
  }
  if (inflating.kind == gunzip_result::too_large) {
    failure = make_error(error_code::file_too_large, "SVGZ: the document inflates to more than " +
                                                         limit_text() +
                                                         ", the most an SVG document may have");
    return svg_recognition::failed;
  }
  if (inflating.kind == gunzip_result::broken) {
    failure = damaged(format, inflating.what);
    return svg_recognition::failed;
  }
  if (document.size() > max_svg_bytes) {
    failure = make_error(error_code::file_too_large, "SVG: " + std::to_string(document.size()) +
                                                         " bytes (the limit for an SVG " +
                                                         "document is " + limit_text() + ")");
    return svg_recognition::failed;
  }
  return svg_recognition::svg;
}

}  // namespace iconmill
