#include "image/svg/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "image/byte_reader.h"

namespace iconmill {

namespace {

class inflater {
 public:
  inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~inflater() {
    if (ok_) inflateEnd(&z_);
  }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

std::string zlib_words(const z_stream& z, int status) {
  if (z.msg) return z.msg;
  if (status == Z_MEM_ERROR) return "out of memory";
  return "error " + std::to_string(status);
}

}  // namespace

uint32_t gzip_claimed_size(std::span<const uint8_t> bytes) {
  if (bytes.size() < 18) return 0;  // a header and a trailer
  const uint8_t* p = bytes.data() + bytes.size() - 4;
  return read_le32(p);
}

gunzip_result gunzip(std::span<const uint8_t> bytes, size_t most, std::vector<uint8_t>& out) {
  out.clear();
  inflater inflate_state;
  if (!inflate_state.ok()) return {gunzip_result::broken, "zlib could not start"};
  z_stream& z = inflate_state.stream();
  const uint8_t* next = bytes.data();
  size_t left = bytes.size();
  size_t have = 0;
  // Sized by the trailer's claim, so that an honest file is inflated without
  // copying; grown by doubling where it lies; never more than one byte past
  // the bound: that byte coming out is what tells a document of exactly
  // `most` bytes from a larger one.
  out.resize(std::min<size_t>(std::max<size_t>(gzip_claimed_size(bytes), 4096), most) + 1);
  for (;;) {
    if (have == out.size()) {
      if (out.size() > most) {
        out.resize(most);
        return {gunzip_result::too_large, {}};
      }
      out.resize(std::min(out.size() * 2, most + 1));
    }
    z.next_in = const_cast<Bytef*>(next);
    z.avail_in = uInt(std::min<size_t>(left, UINT_MAX));
    z.next_out = out.data() + have;
    z.avail_out = uInt(std::min<size_t>(out.size() - have, UINT_MAX));
    const uInt in_before = z.avail_in, out_before = z.avail_out;
    const int status = inflate(&z, Z_NO_FLUSH);
    next += in_before - z.avail_in;
    left -= in_before - z.avail_in;
    have += out_before - z.avail_out;
    if (status == Z_STREAM_END) {
      // Another member may follow; anything else after the data is ignored.
      if (left >= 3 && next[0] == 0x1F && next[1] == 0x8B && next[2] == 8) {
        inflateReset(&z);
        continue;
      }
      break;
    }
    if (status != Z_OK && have > most) {  // too much came out before the fault
      out.resize(most);
      return {gunzip_result::too_large, {}};
    }
    if (status == Z_BUF_ERROR && left == 0) {
      out.resize(have);
      return {gunzip_result::broken, "the gzip data is cut short"};
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      out.resize(have);
      return {gunzip_result::broken, zlib_words(z, status)};
    }
  }
  if (have > most) {
    out.resize(most);
    return {gunzip_result::too_large, {}};
  }
  out.resize(have);
  return {};
}

}  // namespace iconmill
