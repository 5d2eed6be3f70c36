// JPEG XL through libjxl, loaded when the first JPEG XL of a run arrives
// (library_api.h) and run in a bounded worker (decoding_worker.h).
//
// The picture is the first frame as shown (libjxl composites a frame with
// what it is blended over), with the file's alpha, premultiplied alpha
// divided out by libjxl. Pictures stored in XYB (lossy ones) are asked for
// in sRGB; others come in the colour space they were stored in, with no ICC
// profile applied, as for every format. libjxl hands over 16-bit samples,
// rounded to 8 bits here exactly, whatever the file's depth.
//
// libjxl computes in single-precision floats with SIMD code chosen for the
// processor at run time (highway), so a lossy picture may decode to samples
// a unit apart on another processor; a lossless one of 8 bits a sample
// decodes to its stored integers on every processor.

#include <jxl/decode.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/jxl/decode_jxl.h"
#include "image/limits.h"
#include "image/picture.h"
#include "image/sys/decoding_worker.h"
#include "image/sys/library_api.h"
#include "image/sys/quiet_output.h"

namespace iconmill {

// The soname is libjxl's ABI: 0.7, whose structures this file is built
// against.
const library_words jxl_library{"libjxl.so.0.7", "JPEG XL", "is decoded with libjxl", "libjxl0.7",
                                "libjxl 0.7"};

namespace {

struct jxl_api {
  decltype(&JxlDecoderCreate) create;
  decltype(&JxlDecoderDestroy) destroy;
  decltype(&JxlDecoderSubscribeEvents) subscribe;
  decltype(&JxlDecoderSetInput) set_input;
  decltype(&JxlDecoderProcessInput) process;
  decltype(&JxlDecoderGetBasicInfo) basic_info;
  decltype(&JxlDecoderSetPreferredColorProfile) prefer_colour;
  decltype(&JxlDecoderSetUnpremultiplyAlpha) unpremultiply;
  decltype(&JxlDecoderSetImageOutCallback) image_out_callback;
};

using loaded_jxl = library_api<jxl_api>;

loaded_jxl load_jxl() {
  loaded_jxl loaded;
  static shared_library library;
  if ((loaded.failure = open_library(library, jxl_library))) return loaded;
  jxl_api& a = loaded.functions;
  symbol_finder find(library);
  find("JxlDecoderCreate", a.create);
  find("JxlDecoderDestroy", a.destroy);
  find("JxlDecoderSubscribeEvents", a.subscribe);
  find("JxlDecoderSetInput", a.set_input);
  find("JxlDecoderProcessInput", a.process);
  find("JxlDecoderGetBasicInfo", a.basic_info);
  find("JxlDecoderSetPreferredColorProfile", a.prefer_colour);
  find("JxlDecoderSetUnpremultiplyAlpha", a.unpremultiply);
  find("JxlDecoderSetImageOutCallback", a.image_out_callback);
  loaded.failure = find.failure(jxl_library);
  return loaded;
}

const loaded_jxl& jxl() {
  static const loaded_jxl loaded = load_jxl();
  return loaded;
}

struct decoder_deleter {
  const jxl_api* api;
  void operator()(JxlDecoder* d) const { api->destroy(d); }
};

// What libjxl holds besides our picture while it decodes, chiefly its frame
// in floats: measured for 8192 x 8192 pictures at 14.9 bytes a pixel
// (lossy, VarDCT) and 16.3 (lossless, modular). With our 4 that refuses
// pictures above some 51 megapixels (memory_budget).
constexpr uint64_t libjxl_bytes_per_pixel = 17;

// The 8-bit picture, written by libjxl's callback a run of pixels at a time
// in any order.
struct frame {
  rgba_picture picture;
  static void put(void* opaque, size_t x, size_t y, size_t count, const void* pixels) {
    auto& f = *static_cast<frame*>(opaque);
    if (y >= f.picture.height || x > f.picture.width || count > f.picture.width - x) return;
    uint8_t* to = f.picture.pixels.data() + (y * f.picture.width + x) * 4;
    const auto* from = static_cast<const uint16_t*>(pixels);
    for (size_t i = 0; i < count * 4; ++i)
      to[i] = uint8_t((uint32_t{from[i]} * 255 + 32767) / 65535);
  }
};

// sRGB as libjxl names it: D65, sRGB primaries and transfer.
JxlColorEncoding srgb() {
  JxlColorEncoding c{};
  c.color_space = JXL_COLOR_SPACE_RGB;
  c.white_point = JXL_WHITE_POINT_D65;
  c.primaries = JXL_PRIMARIES_SRGB;
  c.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  c.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
  return c;
}

// In the worker.
error decode_jxl_here(std::span<const uint8_t> bytes, row_sink& out) {
  const quiet_output quiet;
  const loaded_jxl& loaded = jxl();
  if (loaded.failure) return loaded.failure;
  const jxl_api& api = loaded.functions;
  std::unique_ptr<JxlDecoder, decoder_deleter> decoder(api.create(nullptr), decoder_deleter{&api});
  if (!decoder) return make_error(error_code::out_of_memory, "JPEG XL");
  JxlDecoder* d = decoder.get();
  if (api.subscribe(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      api.set_input(d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
    return damaged("JPEG XL", "libjxl refused its settings");
  }
  // The input is left open: libjxl then says where a file ends too soon.
  api.unpremultiply(d, JXL_TRUE);
  const JxlPixelFormat format{4, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  frame f;
  for (;;) {
    switch (api.process(d)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info{};
        if (api.basic_info(d, &info) != JXL_DEC_SUCCESS) {
          return damaged("JPEG XL", "libjxl cannot read the image header");
        }
        if (error e = check_dimensions(info.xsize, info.ysize)) {
          e.detail = "JPEG XL: " + e.detail;
          return e;
        }
        const uint64_t pixels = uint64_t{info.xsize} * info.ysize;
        if (error e = check_held(info.xsize, info.ysize, pixels * (4 + libjxl_bytes_per_pixel))) {
          e.detail = "JPEG XL: " + e.detail;
          return e;
        }
        if (error e = allocate_picture(info.xsize, info.ysize, f.picture)) return e;
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        // Refused by libjxl for a picture not stored in XYB: it stays as it is.
        const JxlColorEncoding colour = srgb();
        api.prefer_colour(d, &colour);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        if (api.image_out_callback(d, &format, frame::put, &f) != JXL_DEC_SUCCESS) {
          return damaged("JPEG XL", "libjxl refused the output format");
        }
        break;
      case JXL_DEC_FULL_IMAGE:
        return deliver_picture(f.picture, out);
      case JXL_DEC_NEED_MORE_INPUT:
        return damaged("JPEG XL", "the file is cut short");
      case JXL_DEC_SUCCESS:
        return damaged("JPEG XL", "the file has no frame");
      case JXL_DEC_ERROR:
        return damaged("JPEG XL", "libjxl cannot decode the file");
      default:
        return damaged("JPEG XL", "libjxl stopped for an unexpected reason");
    }
  }
}

// Bounds on decoding one JPEG XL (bounded_child.h). An 8192 x 8192 picture
// (cjxl -d 1 -e 3 of a photo-like pattern) takes 17.9 s of processor time
// on one thread and 1209 MiB resident (1301 MiB lossless), above what
// check_held lets through; the largest read, some 51 megapixels, holds about
// the budget's 1 GiB, which is also the resident bound, so that a file that
// libjxl takes more for than reckoned fails as over the budget. The
// processor time leaves three times the measured; the wall time as much
// again for a busy machine (35 s on one at load 25).
constexpr child_limits jxl_limits{60, memory_budget, uint64_t{6} << 30, 180};
constexpr worker_words jxl_words{"JPEG XL", "decoding", "decode", "libjxl"};

}  // namespace

const decoding_task jxl_decoding{
    {"jxl", serve_decoding<decode_jxl_here>}, decode_jxl_here, jxl_limits, jxl_words};

error decode_jxl(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode_in_worker(jxl_decoding, bytes, out);
}

}  // namespace iconmill
