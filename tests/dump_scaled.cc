// Test helper: decodes an image with the tool's own decoders and writes the
// picture that the tool scales to SIZE, as raw RGBA, so that icons read back
// by other programs can be compared with what we meant to write.
//   dump_scaled IN SIZE OUT

#include <cstdio>
#include <cstdlib>

#include "image/decode_image.h"
#include "image/file_io.h"
#include "image/scale.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dump_scaled IN SIZE OUT\n");
    return 2;
  }
  std::vector<uint8_t> file;
  iconmill::rgba_picture picture;
  iconmill::error e = iconmill::read_file(argv[1], file);
  if (!e) e = iconmill::decode_image(file, picture);
  if (!e) {
    const uint32_t size[] = {uint32_t(std::strtoul(argv[2], nullptr, 10))};
    e = iconmill::write_file_replacing(argv[3], iconmill::scale_to_squares(picture, size)[0].pixels);
  }
  if (e) {
    std::fprintf(stderr, "dump_scaled: %s\n", iconmill::error_text(e).c_str());
    return 1;
  }
  return 0;
}
