#include "image/svg/square_viewport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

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
  if (digits == 0) return std::nullopt;
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    size_t k = n + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      n = k;
    }
  }
  const std::string text(s.substr(0, n));
  s.remove_prefix(n);
  const double v = std::strtod(text.c_str(), nullptr);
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
  static constexpr unit units[] = {{"", 1},           {"px", 1},         {"in", 96},
                                   {"cm", 96 / 2.54}, {"mm", 96 / 25.4}, {"pt", 96.0 / 72},
                                   {"pc", 16}};
  for (const unit& u : units) {
    if (s == u.name) return *v * u.px;
  }
  return std::nullopt;  // em, ex, %: relative to what the renderer decides
}

bool valid_viewbox(std::string_view s) {
  double v[4];
  for (int i = 0; i < 4; ++i) {
    s = trimmed(s);
    if (i > 0 && !s.empty() && s.front() == ',') s = trimmed(s.substr(1));
    const std::optional<double> n = take_number(s);
    if (!n) return false;
    v[i] = *n;
  }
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

}  // namespace

bool square_viewport(std::string_view s, size_t tag, uint32_t size, std::string& out) {
  if (tag >= s.size() || s[tag] != '<') return false;
  size_t j = tag + 1;
  while (j < s.size() && !is_space(s[j]) && s[j] != '>' && s[j] != '/') ++j;
  const size_t name_end = j;
  attribute width, height, viewbox, aspect;
  for (;;) {
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size()) return false;
    if (s[j] == '>' || s[j] == '/') break;
    const size_t begin = j;
    while (j < s.size() && !is_space(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') ++j;
    const std::string_view name = s.substr(begin, j - begin);
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size() || s[j] != '=') return false;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == s.size() || (s[j] != '"' && s[j] != '\'')) return false;
    const size_t close = s.find(s[j], j + 1);
    if (close == s.npos) return false;
    const attribute found{begin, close + 1, s.substr(j + 1, close - j - 1), true};
    j = close + 1;
    attribute* slot = name == "width"                 ? &width
                      : name == "height"              ? &height
                      : name == "viewBox"             ? &viewbox
                      : name == "preserveAspectRatio" ? &aspect
                                                      : nullptr;
    if (!slot) continue;
    if (slot->present || found.value.find('&') != std::string_view::npos) return false;
    *slot = found;
  }
  if (aspect.present) {
    const std::string_view a = trimmed(aspect.value);
    if (a != "xMidYMid" && a != "xMidYMid meet") return false;
  }
  std::string added =
      " width=\"" + std::to_string(size) + "\" height=\"" + std::to_string(size) + "\"";
  if (!viewbox.present || !valid_viewbox(viewbox.value)) {
    if (viewbox.present) return false;  // one the renderer ignores: it decides the fit
    double w = 0, h = 0;
    if (width.present && height.present) {
      w = absolute_length(width.value).value_or(0);
      h = absolute_length(height.value).value_or(0);
    }
    if (!(w > 0) || !(h > 0)) return false;
    added += " viewBox=\"0 0 " + number_text(w) + " " + number_text(h) + "\"";
  }
  std::string result;
  result.reserve(s.size() + added.size());
  result.append(s.substr(0, name_end));
  result += added;
  size_t from = name_end;
  attribute* dropped[2] = {&width, &height};
  if (width.present && height.present && height.begin < width.begin)
    std::swap(dropped[0], dropped[1]);
  for (attribute* a : dropped) {
    if (!a->present) continue;
    result.append(s.substr(from, a->begin - from));
    from = a->end;
  }
  result.append(s.substr(from));
  out = std::move(result);
  return true;
}

}  // namespace iconmill
