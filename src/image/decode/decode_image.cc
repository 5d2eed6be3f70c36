#include "image/decode/decode_image.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "image/decode/formats.h"
#include "image/decode/system_codecs.h"
#include "image/limits.h"
#include "image/png/signature.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace {

// The refusal of a file that is no format of the table.
error not_a_known_format(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return make_error(error_code::unknown_format, "the file is empty");
  if (bytes.size() < png::signature.size() &&
      std::equal(bytes.begin(), bytes.end(), png::signature.begin())) {
    return damaged("PNG", "the file is cut short inside its signature");
  }
  return make_error(error_code::unknown_format, formats_read_text());
}

// A row's decoder where this build has one; the system's codecs for a file
// that no row reads here (a format refused by name among them), or that a
// row's decoder found not to be its format after all.
error decode_row(const format_row* row, std::span<const uint8_t> bytes, icon_sink& out) {
  error unread;
  if (row && row->refusal) {
    unread = make_error(error_code::format_not_read, row->refusal);
  } else if (row && row->decode) {
    unread = row->decode(bytes, out);
    if (unread.code != error_code::unknown_format) return unread;
    if (unread.detail.empty()) unread = not_a_known_format(bytes);
  } else if (row) {
    unread = system_codec_missing(*row);
    if (row->decode_without_codec) {
      // Windows' codec first, where it has one; ours where it has none.
      error by_system = decode_with_system_codecs(bytes, out, unread);
      if (by_system.code != unread.code || by_system.detail != unread.detail) return by_system;
      return row->decode_without_codec(bytes, out);
    }
  } else {
    unread = not_a_known_format(bytes);
  }
  return decode_with_system_codecs(bytes, out, std::move(unread));
}

}  // namespace

error decode_image(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode_row(find_format(bytes), bytes, out);
}

error decode_file(const std::string& path, icon_sink& out) {
  input_file file;
  if (error e = file.open(path)) return e;
  uint8_t start[format_start_bytes];
  const size_t have = size_t(std::min<uint64_t>(file.size(), sizeof start));
  if (error e = read_exact(file, {start, have})) return e;
  const format_row* row = find_format({start, have});
  if (row && row->decode_file) return row->decode_file(file, {start, have}, out);
  // The others are decoded from the whole file, which tells the formats
  // whose signatures reach past the first bytes.
  const size_t size = size_t(file.size());
  const held_elsewhere file_held(size);
  // Where the decoder the first bytes name reads its file from, if it has
  // room: a worker's memory, which then needs no copy of its own.
  std::span<uint8_t> room = row && row->file_room ? row->file_room() : std::span<uint8_t>{};
  std::unique_ptr<uint8_t[]> buffer;
  if (room.size() < size) {
    buffer.reset(new uint8_t[size]);  // not zeroed: all of it is read
    room = {buffer.get(), size};
  }
  if (have > 0) std::memcpy(room.data(), start, have);
  if (error e = read_exact(file, room.subspan(have, size - have))) return e;
  return decode_image(room.first(size), out);
}

}  // namespace iconmill
