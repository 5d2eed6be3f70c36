#include "png_to_ico_multi.h"

#include <new>
#include <vector>

#include "image/decode_image.h"
#include "image/encode_ico.h"
#include "image/file_io.h"
#include "image/scale.h"

namespace iconmill {

error png_to_ico_multi(const std::string& png_path, const std::string& ico_path) {
  try {
    // The decoder's rows go straight into the scaler: no picture is kept.
    square_scaler scaler(sizes);
    if (error e = decode_file(png_path, scaler)) return e;
    return write_file_replacing(ico_path, encode_ico(scaler.finish()));
  } catch (const std::bad_alloc&) {
    return make_error(error_code::out_of_memory);
  }
}

}  // namespace iconmill
