#include "image/svg/svg_sniff.h"

#include <optional>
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

// The most characters of a name from the file that a message shows.
constexpr size_t most_shown = 64;

// A name from the file, short enough for a message.
std::string shown(std::string_view name) {
  return name.size() <= most_shown ? std::string(name)
                                   : std::string(name.substr(0, most_shown)) + "...";
}

markup_root other(std::string what) { return {markup_root::other, std::move(what)}; }

// The end of the doctype that starts at `i`, past its internal subset, or
// npos; `subset` is what is between the subset's brackets.
size_t doctype_end(std::string_view s, size_t i, std::string_view& subset) {
  int depth = 0;
  size_t subset_start = std::string_view::npos;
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
      if (depth++ == 0 && subset_start == std::string_view::npos) subset_start = k + 1;
    } else if (c == ']') {
      if (--depth == 0 && subset.empty() && subset_start != std::string_view::npos) {
        subset = s.substr(subset_start, k - subset_start);
      }
    } else if (c == '>' && depth <= 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

// ---- Entities in the root's namespace declaration ----------------------------
//
// Illustrator declares its namespaces as general entities of the internal
// subset and writes xmlns="&ns_svg;". The declaration's value is expanded as
// the XML parser expands it: the internal subset's entities (the first
// declaration of a name binds it), the five predefined ones and character
// references (one that makes a '&' in an entity's value makes only that
// character). Parameter entities are not expanded and external ones not
// read. Bounded: 64 entities remembered, 16 references, 4 deep, and the value
// made no longer than a message shows (past that it is not SVG's).
constexpr size_t max_entities = 64;
constexpr int max_entity_references = 16;
constexpr int max_entity_depth = 4;

struct entity {
  std::string_view name;
  std::string_view value;  // between the quotes of its literal
  bool external = false;
};

struct entity_table {
  std::vector<entity> entities;
  bool overflowed = false;  // it declares more than max_entities
};

// The '>' that ends the markup declaration at `k`, past quoted literals, or npos.
size_t declaration_end(std::string_view s, size_t k) {
  for (; k < s.size(); ++k) {
    if (s[k] == '"' || s[k] == '\'') {
      k = s.find(s[k], k + 1);
      if (k == std::string_view::npos) return k;
    } else if (s[k] == '>') {
      return k;
    }
  }
  return std::string_view::npos;
}

// Adds the general entity declared by `d`, what follows "<!ENTITY" up to its
// '>'; false when the table is full.
bool add_entity(std::string_view d, entity_table& table) {
  size_t k = 0;
  if (k == d.size() || !is_space(d[k])) return true;
  while (k < d.size() && is_space(d[k])) ++k;
  if (k < d.size() && d[k] == '%') return true;  // a parameter entity
  const size_t name_start = k;
  while (k < d.size() && !is_space(d[k]) && d[k] != '"' && d[k] != '\'') ++k;
  entity e;
  e.name = d.substr(name_start, k - name_start);
  while (k < d.size() && is_space(d[k])) ++k;
  if (e.name.empty() || k == d.size()) return true;
  if (d[k] == '"' || d[k] == '\'') {
    e.value = d.substr(k + 1, d.find(d[k], k + 1) - k - 1);  // closed: see declaration_end
  } else if (starts_with_at(d, k, "SYSTEM") || starts_with_at(d, k, "PUBLIC")) {
    e.external = true;
  } else {
    return true;
  }
  for (const entity& known : table.entities) {
    if (known.name == e.name) return true;
  }
  if (table.entities.size() == max_entities) {
    table.overflowed = true;
    return false;
  }
  table.entities.push_back(e);
  return true;
}

// The general entities that an internal subset declares, past its comments,
// processing instructions and other declarations.
entity_table declared_entities(std::string_view s) {
  entity_table table;
  for (size_t k = 0; k < s.size();) {
    size_t end = std::string_view::npos;
    if (starts_with_at(s, k, "<!--")) {
      end = s.find("-->", k + 4);
      if (end != std::string_view::npos) end += 2;
    } else if (starts_with_at(s, k, "<?")) {
      end = s.find("?>", k + 2);
      if (end != std::string_view::npos) end += 1;
    } else if (starts_with_at(s, k, "<!")) {
      end = declaration_end(s, k + 2);
      if (end != std::string_view::npos && starts_with_at(s, k, "<!ENTITY") &&
          !add_entity(s.substr(k + 8, end - k - 8), table)) {
        break;
      }
    } else {
      ++k;
      continue;
    }
    if (end == std::string_view::npos) break;
    k = end + 1;
  }
  return table;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// The character of a reference "#65" or "#x41", in UTF-8; false unless it
// is a character XML allows.
bool append_character(std::string_view digits, std::string& out) {
  const bool hex = digits.starts_with('x');
  if (hex) digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint32_t c = 0;
  for (char d : digits) {
    const int v = hex_digit(d);
    if (v < 0 || (!hex && v > 9)) return false;
    c = c * (hex ? 16 : 10) + uint32_t(v);
    if (c > 0x10FFFF) return false;
  }
  const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                       (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
  if (!allowed) return false;
  append_utf8(out, c);
  return true;
}

char predefined_entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return 0;
}

// "&name;", for a message. (Built by appending: GCC 12 warns falsely of
// "&" + std::string.)
std::string reference(std::string_view name) {
  std::string out(1, '&');
  out += shown(name);
  out += ';';
  return out;
}

// An attribute value with its references expanded, up to one character more
// than a message shows; or why it cannot be.
class value_expander {
 public:
  explicit value_expander(std::string_view subset) : subset_(subset) {}

  bool expand(std::string_view value) { return expand(value, 0); }
  const std::string& text() const { return text_; }
  const std::string& trouble() const { return trouble_; }

 private:
  bool expand(std::string_view s, int depth) {
    for (size_t k = 0; k < s.size() && text_.size() <= most_shown; ++k) {
      if (s[k] != '&') {
        text_.push_back(s[k]);
        continue;
      }
      const size_t semicolon = s.find(';', k + 1);
      if (semicolon == std::string_view::npos) return fail("it has a '&' that ends no reference");
      const std::string_view name = s.substr(k + 1, semicolon - k - 1);
      k = semicolon;
      if (name.starts_with('#')) {
        if (!append_character(name.substr(1), text_)) {
          return fail("it refers to " + reference(name) + ", which is not a character");
        }
      } else if (const char c = predefined_entity(name)) {
        text_.push_back(c);
      } else if (++references_ > max_entity_references) {
        return fail("it takes more than " + std::to_string(max_entity_references) +
                    " entity references");
      } else if (depth == max_entity_depth) {
        return fail("its entities nest more than " + std::to_string(max_entity_depth) + " deep");
      } else {
        const entity* e = find(name);
        if (e == nullptr) {
          return fail("it refers to " + reference(name) +
                      (table_->overflowed
                           ? ", which is not among the first " + std::to_string(max_entities) +
                                 " entities its doctype declares"
                           : ", which is not declared"));
        }
        if (e->external) {
          return fail("it refers to " + reference(name) +
                      ", an external entity, which is not read");
        }
        if (!expand(e->value, depth + 1)) return false;
      }
    }
    return true;
  }

  const entity* find(std::string_view name) {
    if (!table_) table_ = declared_entities(subset_);
    for (const entity& e : table_->entities) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  bool fail(std::string why) {
    trouble_ = std::move(why);
    return false;
  }

  std::string_view subset_;
  std::optional<entity_table> table_;
  std::string text_, trouble_;
  int references_ = 0;
};

markup_root root_of(std::string_view s) {
  size_t i = 0;
  bool seen_markup = false;
  std::string_view subset;  // the doctype's internal subset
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
      end = doctype_end(s, i + 9, subset);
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
      value_expander expanded(subset);
      if (!expanded.expand(value)) {
        return other("a document whose root element <" + shown(name) + "> has the namespace \"" +
                     shown(value) + "\", which cannot be told: " + expanded.trouble());
      }
      if (expanded.text() == svg_namespace) return svg_root;
      return other("a document whose root element <" + shown(name) + "> is in the namespace \"" +
                   shown(expanded.text()) + "\", not in SVG's");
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
