#include "image/sys/vips_library-win32.h"

#include <string>
#include <vector>

#include "image/sys/library_api.h"

namespace iconmill {

namespace {

struct loaded_vips {
  vips_api functions{};
  error failure;
};

loaded_vips load(const library_words& words) {
  loaded_vips loaded;
  static shared_library library;
  if ((loaded.failure = open_library(library, words))) return loaded;
  vips_api& a = loaded.functions;
  int (*init)(const char* argv0) = nullptr;
  void (*concurrency_set)(int) = nullptr;
  void (*cache_set_max)(int) = nullptr;
  symbol_finder find(library);
  find("vips_init", init);
  find("vips_concurrency_set", concurrency_set);
  find("vips_cache_set_max", cache_set_max);
  find("vips_svgload_buffer", a.svgload_buffer);
  find("vips_heifload_buffer", a.heifload_buffer);
  find("vips_image_get_width", a.width);
  find("vips_image_get_height", a.height);
  find("vips_image_get_bands", a.bands);
  find("vips_image_get_format", a.format);
  find("vips_colourspace", a.colourspace);
  find("vips_image_write_to_memory", a.write_to_memory);
  find("vips_error_buffer", a.error_buffer);
  find("vips_error_clear", a.error_clear);
  find("g_object_unref", a.object_unref);
  find("g_free", a.free);
  if ((loaded.failure = find.failure(words))) return loaded;
  if (init("iconmill") != 0) {
    loaded.failure = make_error(error_code::library_missing,
                                std::string(words.format) + " " + words.by + ": " + words.soname +
                                    " would not start: " + vips_failure(a));
    return loaded;
  }
  // One thread of work, and nothing kept from one file for the next.
  concurrency_set(1);
  cache_set_max(0);
  return loaded;
}

}  // namespace

error load_vips(const library_words& words, const vips_api*& api) {
  static const loaded_vips loaded = load(words);
  api = &loaded.functions;
  return loaded.failure;
}

std::string vips_failure(const vips_api& api) {
  const std::string buffer = api.error_buffer ? api.error_buffer() : "";
  if (api.error_clear) api.error_clear();
  // One failure per line, each named by its operation or by the library's
  // log domain ("svgload_buffer: SVG rendering failed", "glib: ..."): the
  // names go, and a line that only says which operation failed too, when
  // another says why.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < buffer.size()) {
    size_t end = buffer.find('\n', start);
    if (end == std::string::npos) end = buffer.size();
    std::string line = buffer.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(": ");
    if (colon != std::string::npos && line.find(' ') > colon) line.erase(0, colon + 2);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() > 1) {
    // libvips's own account of its reading ("bad seek to 512", as libheif
    // looks for the end of a short file) says nothing the last line does not.
    std::erase_if(lines, [](const std::string& l) {
      return l.ends_with(" failed") || l.starts_with("bad seek to ");
    });
  }
  std::string words;
  for (const std::string& line : lines) words += (words.empty() ? "" : "; ") + line;
  return words.empty() ? "libvips failed without saying why" : words;
}

vips_pixels::~vips_pixels() {
  if (bytes) api->free(bytes);
  if (image) api->object_unref(image);
}

}  // namespace iconmill
