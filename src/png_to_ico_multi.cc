#include "png_to_ico_multi.h"

#include <new>
#include <vector>

#include "image/decode_image.h"
#include "image/encode_ico.h"
#include "image/file_io.h"

namespace iconmill {

error png_to_ico_multi(const std::string& png_path, const std::string& ico_path) {
  try {
    std::vector<uint8_t> file;
    if (error e = read_file(png_path, file)) return e;
    rgba_picture picture;
    if (error e = decode_image(file, picture)) return e;
    file = {};  // release the encoded input before the icon is built
    return write_file_replacing(ico_path, encode_ico(picture, sizes));
  } catch (const std::bad_alloc&) {
    return make_error(error_code::out_of_memory);
  }
}

}  // namespace iconmill
