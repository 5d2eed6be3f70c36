// The benchmark's floor for a PNG: zlib's inflate of the file's image data
// and nothing else: no CRCs, no unfiltering, no pixels, and the output
// thrown away as it comes, a buffer at a time (the fastest way to use zlib
// when the data is not kept). The file is read a buffer at a time too.
// Prints nothing on success.
//   zlib_inflate FILE.png

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

int fail(const char* what) {
  std::fprintf(stderr, "zlib_inflate: %s\n", what);
  return 1;
}

uint8_t in[1 << 16];
uint8_t out[1 << 18];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: zlib_inflate FILE.png");
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return fail("cannot open the file");
  uint8_t head[8];
  if (std::fread(head, 1, 8, f) != 8) return fail("not a PNG");
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("inflateInit");
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8) return fail("cut short");
    uint32_t left = be32(chunk);
    const bool idat = std::memcmp(chunk + 4, "IDAT", 4) == 0;
    while (left > 0) {
      const size_t n = std::fread(in, 1, left < sizeof in ? left : sizeof in, f);
      if (n == 0) return fail("cut short");
      left -= uint32_t(n);
      if (!idat) continue;
      z.next_in = in;
      z.avail_in = uInt(n);
      while (z.avail_in > 0 && status != Z_STREAM_END) {
        z.next_out = out;
        z.avail_out = sizeof out;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) return fail("bad image data");
      }
    }
    uint8_t crc[4];
    if (std::fread(crc, 1, 4, f) != 4) return fail("cut short");
  }
  inflateEnd(&z);
  std::fclose(f);
  return 0;
}
