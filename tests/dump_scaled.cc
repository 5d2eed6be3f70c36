// Test helper: decodes an image with the tool's own decoders and writes the
// pictures that the tool scales it to, as raw RGBA (PREFIX.<size>.rgba for
// every icon size), so that icons read back by other programs can be
// compared with what we meant to write.
//   dump_scaled IN PREFIX

#include <cstdio>
#include <string>

#include "image/decode/decode_image.h"
#include "image/scale/scale.h"
#include "image/sys/file_io.h"
#include "png_to_ico_multi.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dump_scaled IN PREFIX\n");
    return 2;
  }
  std::vector<uint8_t> file;
  iconmill::rgba_picture picture;
  iconmill::error e = iconmill::read_file(argv[1], file);
  if (!e) e = iconmill::decode_image(file, picture);
  if (!e) {
    const auto scaled = iconmill::scale_to_squares(picture, iconmill::sizes);
    for (size_t i = 0; i < scaled.size() && !e; ++i) {
      const std::string out =
          std::string(argv[2]) + "." + std::to_string(iconmill::sizes[i]) + ".rgba";
      e = iconmill::write_file_replacing(out, scaled[i].pixels);
    }
  }
  if (e) {
    std::fprintf(stderr, "dump_scaled: %s\n", iconmill::error_text(e).c_str());
    return 1;
  }
  return 0;
}
