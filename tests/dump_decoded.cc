// Test helper: decodes an image with the tool's own decoders into one
// picture and writes it as raw RGBA, after a text header "WIDTH HEIGHT\n",
// so that scripts can compare our decoding with an independent reader's.
//   dump_decoded IN OUT
// An input that draws itself at each size (SVG) cannot be dumped this way.

#include <cstdio>
#include <string>
#include <vector>

#include "image/decode/decode_image.h"
#include "image/sys/file_io.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dump_decoded IN OUT\n");
    return 2;
  }
  std::vector<uint8_t> file;
  iconmill::rgba_picture picture;
  iconmill::error e = iconmill::read_file(argv[1], file);
  if (!e) e = iconmill::decode_image(file, picture);
  if (!e) {
    const std::string header =
        std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), picture.pixels.data(), picture.pixels.data() + picture.pixels.size());
    e = iconmill::write_file_replacing(argv[2], out);
  }
  if (e) {
    std::fprintf(stderr, "dump_decoded: %s\n", iconmill::error_text(e).c_str());
    return 1;
  }
  return 0;
}
