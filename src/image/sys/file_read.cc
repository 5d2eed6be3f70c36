/*
 * Reads on top of input_file's partial reads, and serves input_source's bytes either from memory
 * or from the file. read_exact() and read_exact_at() loop until the span is filled, and take a
 * read of zero bytes to mean the file has shrunk. read_file() reads until end of file, not just
 * the size seen at open.
 */
#include <algorithm>
#include <cstring>

#include "image/limits.h"
#include "image/sys/file_io.h"
#include "image/sys/file_io_source.h"

namespace iconmill {

namespace {

error shrank() { return make_error(error_code::read_failed, "the file shrank while it was read"); }

}  // namespace

error read_exact(input_file& file, std::span<uint8_t> dst) {
  while (!dst.empty()) {
    size_t got = 0;
    if (error e = file.read_some(dst, got)) return e;
    // Zero bytes before dst is full means the file ended early.
    if (got == 0) return shrank();
    dst = dst.subspan(got);
  }
  return {};
}

error read_exact_at(input_file& file, uint64_t offset, std::span<uint8_t> dst) {
  while (!dst.empty()) {
    size_t got = 0;
    if (error e = file.read_some_at(offset, dst, got)) return e;
    if (got == 0) return shrank();
    dst = dst.subspan(got);
    offset += got;
  }
  return {};
}

error read_file(const std::string& path, std::vector<uint8_t>& out) {
  input_file file;
  if (error e = file.open(path)) return e;
  // The size is a hint: the file may grow or shrink while it is read.
  out.resize(size_t(file.size()) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_input_bytes) return input_too_large(used);
      // Doubling is capped at max_input_bytes + 1. Filling that makes used exceed the limit, which
      // the check above then reports.
      out.resize(std::min<size_t>(out.size() * 2, max_input_bytes + 1));
    }
    size_t got = 0;
    if (error e = file.read_some(std::span(out).subspan(used), got)) return e;
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return {};
}

error input_source::read(uint64_t offset, std::span<uint8_t> dst) const {
  if (file_) return read_exact_at(*file_, offset, dst);
  // An empty span may have a null data pointer, which memcpy must not get.
  if (!dst.empty()) std::memcpy(dst.data(), bytes_.data() + offset, dst.size());
  return {};
}

error input_source::view(uint64_t offset, size_t length, std::vector<uint8_t>& buffer,
                         const uint8_t*& out) const {
  if (!file_) {
    out = bytes_.data() + offset;
    return {};
  }
  // The buffer only grows, so later views reuse its memory.
  if (buffer.size() < length) buffer.resize(length);
  out = buffer.data();
  return read_exact_at(*file_, offset, {buffer.data(), length});
}

}  // namespace iconmill
