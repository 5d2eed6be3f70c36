/*
 * Reads an SVG root element's start tag by hand and rewrites it. read_root finds the width,
 * height, viewBox and preserveAspectRatio attributes, and rewritten copies the document with new
 * attributes inserted after the root's name and chosen old ones cut out. The first square_viewport
 * gives the root a size × size width and height and keeps a valid viewBox, or makes one from an
 * absolute width and height. The second imposes a given view box with xMidYMid meet. absolute_size
 * gives the root's own size in px, and without_broken_viewbox drops a viewBox that is not four
 * numbers.
 */
#include "image/svg/square_viewport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace iconmill {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A number at the start of `s` (XML's, without locale), which it consumes.
std::optional<double> take_number(std::string_view& s) {
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n, ++digits;
  if (n < s.size() && s[n] == '.') {
    ++n;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n, ++digits;
  }
  // At least one digit is needed before or after the point: ".5" and "5." pass, while "." and "-"
  // fail.
  if (digits == 0) return std::nullopt;
  // An exponent is taken only when a digit follows it, so "2em" stops at "2" and leaves "em" as
  // the unit.
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    size_t k = n + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      n = k;
    }
  }
  // strtod needs a terminated string, and this copy ends exactly at n.
  const std::string text(s.substr(0, n));
  s.remove_prefix(n);
  const double v = std::strtod(text.c_str(), nullptr);
  // A number too large for a double, such as 1e999, is refused.
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// An absolute length in px, at CSS's 96 px an inch.
std::optional<double> absolute_length(std::string_view s) {
  s = trimmed(s);
  std::optional<double> v = take_number(s);
  if (!v) return v;
  struct unit {
    const char* name;
    double px;
  };
  // A bare number counts as px. For example, "10mm" is 10 × 96 / 25.4 ≈ 37.8 px and "12pt" is 16
  // px.
  static constexpr unit units[] = {{"", 1},           {"px", 1},         {"in", 96},
                                   {"cm", 96 / 2.54}, {"mm", 96 / 25.4}, {"pt", 96.0 / 72},
                                   {"pc", 16}};
  for (const unit& u : units) {
    // The unit must follow the number directly: "10 mm" fails, because " mm" is left over.
    if (s == u.name) return *v * u.px;
  }
  return std::nullopt;  // em, ex, %: relative to what the renderer decides
}

bool valid_viewbox(std::string_view s) {
  double v[4];
  for (int i = 0; i < 4; ++i) {
    s = trimmed(s);
    // Numbers are separated by whitespace, or by one comma with optional whitespace around it, so
    // "0,0,10,10" passes but "0px, 0px, 55px, 55px" fails at the first "px".
    if (i > 0 && !s.empty() && s.front() == ',') s = trimmed(s.substr(1));
    const std::optional<double> n = take_number(s);
    if (!n) return false;
    v[i] = *n;
  }
  // A zero or negative width or height, as in "0 0 0 10", makes the viewBox count as broken.
  return trimmed(s).empty() && v[2] > 0 && v[3] > 0;
}

struct attribute {
  size_t begin = 0, end = 0;  // the whole attribute, name to closing quote
  std::string_view value;
  bool present = false;
};

std::string number_text(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The root's start tag: where its name ends, and the attributes that place
// it. False for a tag this does not follow.
struct root_tag {
  size_t name_end = 0;
  attribute width, height, viewbox, aspect;
};

// Values are kept as raw text, with no entities decoded. A tag cut short, an attribute without a
// quoted value, or any repeated placing attribute makes this return false.
bool read_root(std::string_view s, size_t tag, root_tag& root) {
  if (tag >= s.size() || s[tag] != '<') return false;
  size_t j = tag + 1;
  while (j < s.size() && !is_space(s[j]) && s[j] != '>' && s[j] != '/') ++j;
  root.name_end = j;
  for (;;) {
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size()) return false;
    if (s[j] == '>' || s[j] == '/') return true;
    const size_t begin = j;
    while (j < s.size() && !is_space(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') ++j;
    const std::string_view name = s.substr(begin, j - begin);
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size() || s[j] != '=') return false;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size() || (s[j] != '"' && s[j] != '\'')) return false;
    // A value ends at the same kind of quote that opened it, so the other kind may appear inside.
    const size_t close = s.find(s[j], j + 1);
    if (close == s.npos) return false;
    const attribute found{begin, close + 1, s.substr(j + 1, close - j - 1), true};
    j = close + 1;
    attribute* slot = name == "width"                 ? &root.width
                      : name == "height"              ? &root.height
                      : name == "viewBox"             ? &root.viewbox
                      : name == "preserveAspectRatio" ? &root.aspect
                                                      : nullptr;
    if (!slot) continue;
    if (slot->present) return false;
    *slot = found;
  }
}

// The document with `added` after the root's name, and the attributes of
// `dropped` left out.
std::string rewritten(std::string_view s, const root_tag& root, const std::string& added,
                      std::vector<const attribute*> dropped) {
  // An absent attribute has begin and end 0, which would move from back to the start of the
  // document, so it is removed first.
  std::erase_if(dropped, [](const attribute* a) { return !a->present; });
  // Sorting lets the text between the cut attributes be copied in document order, whatever order
  // the caller listed them in.
  std::sort(dropped.begin(), dropped.end(),
            [](const attribute* a, const attribute* b) { return a->begin < b->begin; });
  std::string result;
  result.reserve(s.size() + added.size());
  // For size 32, <svg viewBox="0 0 24 24" width="2"> becomes <svg width="32" height="32"
  // viewBox="0 0 24 24">.
  result.append(s.substr(0, root.name_end));
  result += added;
  size_t from = root.name_end;
  for (const attribute* a : dropped) {
    result.append(s.substr(from, a->begin - from));
    from = a->end;
  }
  result.append(s.substr(from));
  return result;
}

std::string square_size(uint32_t size) {
  return " width=\"" + std::to_string(size) + "\" height=\"" + std::to_string(size) + "\"";
}

}  // namespace

bool square_viewport(std::string_view s, size_t tag, uint32_t size, std::string& out) {
  root_tag root;
  if (!read_root(s, tag, root)) return false;
  for (const attribute* a : {&root.width, &root.height, &root.viewbox, &root.aspect}) {
    // A raw value holding an entity reference could mean something else once XML is decoded, so
    // any '&' refuses.
    if (a->present && a->value.find('&') != std::string_view::npos) return false;
  }
  if (root.aspect.present) {
    const std::string_view a = trimmed(root.aspect.value);
    // Only centring with meet matches the fitted, centred square; slice, none or another alignment
    // makes this return false.
    if (a != "xMidYMid" && a != "xMidYMid meet") return false;
  }
  std::string added = square_size(size);
  std::vector<const attribute*> dropped = {&root.width, &root.height};
  if (!root.viewbox.present || !valid_viewbox(root.viewbox.value)) {
    // A viewBox that is not four numbers ("0px, 0px, 55px, 55px") counts
    // for none, as browsers take it; it goes, so that no renderer reads it.
    dropped.push_back(&root.viewbox);
    double w = 0, h = 0;
    if (root.width.present && root.height.present) {
      w = absolute_length(root.width.value).value_or(0);
      h = absolute_length(root.height.value).value_or(0);
    }
    // False when the document has no size of its own: width or height is missing, relative (%, em)
    // or not positive. draw_svg_document then finds the viewBox by drawing (find_ink).
    if (!(w > 0) || !(h > 0)) return false;
    // %.17g in number_text keeps every bit of the double.
    added += " viewBox=\"0 0 " + number_text(w) + " " + number_text(h) + "\"";
  }
  out = rewritten(s, root, added, dropped);
  return true;
}

bool without_broken_viewbox(std::string_view s, size_t tag, std::string& out) {
  root_tag root;
  if (!read_root(s, tag, root) || !root.viewbox.present || valid_viewbox(root.viewbox.value)) {
    return false;
  }
  out = rewritten(s, root, "", {&root.viewbox});
  return true;
}

std::optional<std::pair<double, double>> absolute_size(std::string_view s, size_t tag) {
  root_tag root;
  // Unlike square_viewport, a zero or negative size is returned as it is, so that
  // draw_svg_document can refuse a document with no area.
  if (!read_root(s, tag, root) || !root.width.present || !root.height.present) return std::nullopt;
  const std::optional<double> w = absolute_length(root.width.value);
  const std::optional<double> h = absolute_length(root.height.value);
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

bool square_viewport(std::string_view s, size_t tag, uint32_t size, const view_box& view,
                     std::string& out) {
  root_tag root;
  if (!read_root(s, tag, root)) return false;
  const std::string added = square_size(size) + " viewBox=\"" + number_text(view.x) + " " +
                            number_text(view.y) + " " + number_text(view.width) + " " +
                            number_text(view.height) + "\" preserveAspectRatio=\"xMidYMid meet\"";
  // All four old attributes are cut out, so their values are never read, and no '&' or aspect
  // check is needed here.
  out = rewritten(s, root, added, {&root.width, &root.height, &root.viewbox, &root.aspect});
  return true;
}

}  // namespace iconmill
