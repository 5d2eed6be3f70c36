#include "png_to_ico_multi.h"

#include <new>
#include <vector>

#include "image/decode/decode_image.h"
#include "image/ico/encode_ico.h"
#include "image/scale/scale.h"
#include "image/sys/file_io.h"

namespace iconmill {

error make_icon(const std::string& path, std::vector<uint8_t>& ico) {
  try {
    // The decoder's rows go straight into the scaler: no picture is kept.
    // Squares of the input's own (an icon's entries, a document drawn at
    // each size, a worker's scaling) are put in their places instead.
    const icon_layout& layout = windows_icon;
    square_scaler scaler(layout.square_sizes);
    if (error e = decode_file(path, scaler)) return e;
    const std::vector<rgba_picture> squares = scaler.finish();
    for (const rgba_picture& square : squares) {
      if (square.width == 0) return make_error(error_code::empty_picture, "nothing was decoded");
    }
    ico = encode_ico(squares, layout);
    return {};
  } catch (const std::bad_alloc&) {
    return make_error(error_code::out_of_memory);
  }
}

error png_to_ico_multi(const std::string& png_path, const std::string& ico_path) {
  std::vector<uint8_t> ico;
  if (error e = make_icon(png_path, ico)) return e;
  return write_file_replacing(ico_path, ico);
}

}  // namespace iconmill
