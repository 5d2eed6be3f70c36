/*
 * Connects libtiff to an input_source through client callbacks. Reads and seeks move the
 * file_handle's own position, writes fail, and closing and unmapping do nothing. Mapping hands
 * libtiff the source's memory, but only when the handle is marked mapped and the source is in
 * memory. Errors are caught in the handle's library_words, keeping only the first message,
 * flattened to one line, while warnings are dropped. open_tiff wires these callbacks and an
 * allocation limit into each handle, and library_failure later turns the words into an error.
 */
#include "image/tiff/libtiff_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace iconmill::tiff {

namespace {

tmsize_t read_file(thandle_t handle, void* buffer, tmsize_t length) {
  auto* f = static_cast<file_handle*>(handle);
  const uint64_t size = f->source->size();
  // A zero or negative length, or a position at or past the end, reads nothing, so libtiff sees a
  // short read.
  if (length <= 0 || f->position >= size) return 0;
  // For example, size 100, position 90 and length 32 give n = 10.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), size - f->position);
  if (error e = f->source->read(f->position, {static_cast<uint8_t*>(buffer), size_t(n)})) {
    // Only the first failed read is kept, and the position does not move.
    if (!f->words->read_failure) f->words->read_failure = std::move(e);
    return 0;
  }
  f->position += n;
  return static_cast<tmsize_t>(n);
}

// Returning -1 makes every write fail, because handles are opened for reading only.
tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_file(thandle_t handle, toff_t offset, int whence) {
  auto* f = static_cast<file_handle*>(handle);
  uint64_t base = 0;
  // SEEK_SET keeps base 0; a position past the end is allowed, and read_file then returns 0.
  if (whence == SEEK_CUR) base = f->position;
  if (whence == SEEK_END) base = f->source->size();
  // Offsets are unsigned; a "negative" one wraps, which is what libtiff means.
  f->position = base + offset;
  return f->position;
}

int close_nothing(thandle_t) { return 0; }

toff_t file_size(thandle_t handle) { return static_cast<file_handle*>(handle)->source->size(); }

// Mapped, libtiff reads strips where they lie instead of copying them.
int map_file(thandle_t handle, void** base, toff_t* size) {
  auto* f = static_cast<file_handle*>(handle);
  if (!f->mapped || !f->source->in_memory()) return 0;
  *base = const_cast<uint8_t*>(f->source->memory().data());
  *size = f->source->size();
  return 1;
}

void unmap_nothing(thandle_t, void*, toff_t) {}

int keep_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* words = static_cast<library_words*>(user);
  // Later messages are dropped but still reported as handled.
  if (!words->first_error.empty()) return 1;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  // An empty formatted text falls back to the module name.
  std::string said = text[0] ? text : (module ? module : "");
  // Some messages run over two lines; the tool's message is one.
  for (char& c : said) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  while (!said.empty() && said.back() == ' ') said.pop_back();
  words->first_error = std::move(said);
  return 1;
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct options_freer {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

void silence_global_handlers() {
  // A function-local static runs the lambda once per process, even if the first calls race.
  static const bool silenced = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    return true;
  }();
  (void)silenced;
}

error library_failure(const library_words& words, const char* fallback) {
  // A failed read is returned in place of libtiff's words.
  if (words.read_failure) return words.read_failure;
  const std::string& said = words.first_error.empty() ? std::string(fallback) : words.first_error;
  // libtiff's refusal of an allocation over max_library_allocation.
  if (said.find("limit defined in open options") != std::string::npos) {
    return make_error(error_code::picture_too_large, "TIFF: " + said);
  }
  return damaged("TIFF", said);
}

tiff_ptr open_tiff(file_handle& file) {
  library_words& words = *file.words;
  std::unique_ptr<TIFFOpenOptions, options_freer> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_library_allocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &words);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_warning, nullptr);
  tiff_ptr tif(TIFFClientOpenExt("TIFF", "r", &file, read_file, write_nothing, seek_file,
                                 close_nothing, file_size, map_file, unmap_nothing, options.get()));
  // What libtiff complained of and read past is not why anything later fails.
  if (tif) words.first_error.clear();
  return tif;
}

}  // namespace iconmill::tiff
