/*
 * Builds image files in memory for tests: a synthetic RGBA pattern, then PNG, JPEG, GIF and WebP
 * through their libraries, and ICO, ICNS, BMP and gzip data byte by byte. Each result is returned
 * as a std::vector<uint8_t> that the caller owns. Where a library allocates its own output buffer,
 * that buffer is copied into the vector and then released. Errors from library callbacks, size
 * checks and stream writes go through fail() or std::abort(), so a caller never gets a partial
 * file back. The BMP path runs make_bmp, then make_dib, then pack_dib_rows, and the ICNS helpers
 * produce element payloads for make_icns.
 */
#include "fixtures.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

// jpeglib.h uses FILE and size_t without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace iconmill::test {

namespace {

// Prints both strings and aborts. It is used as the common exit for library error handlers, which
// must not return.
[[noreturn]] void fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "test fixture: %s %s\n", what, detail);
  std::abort();
}

// Maps position in [0, span] to [0, 255] with rounding to nearest: ramp(1, 2) = (255 + 1) / 2 =
// 128. A zero span, as for a 1-pixel-wide picture, yields 0 instead of dividing by zero.
uint8_t ramp(uint32_t position, uint32_t span) {
  if (span == 0) return 0;
  return static_cast<uint8_t>((uint64_t{position} * 255 + span / 2) / span);
}

}  // namespace

rgba_picture make_pattern(uint32_t width, uint32_t height, bool with_alpha) {
  rgba_picture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &p.pixels[(size_t{y} * width + x) * 4];
      // With a width of 1 the span is 0, so red is 0 throughout. The same holds for green when the
      // height is 1.
      px[0] = ramp(x, width - 1);
      px[1] = ramp(y, height - 1);
      // Blue is 0 at the top-right corner and 255 at the bottom-left. In a 4x4 picture, (0, 3) has
      // position 3 - 0 + 3 = 6 over a span of 6, giving 255.
      px[2] = ramp(width - 1 - x + y, width + height - 2);
      // For a 1x1 picture the span is 0, so alpha comes out as 0 rather than 255.
      px[3] = with_alpha ? ramp(x + y, width + height - 2) : 255;
    }
  }
  return p;
}

// ---- PNG -----------------------------------------------------------------

int png_channels(int colour_type) {
  // Palette images store one index per pixel, so they count as a single channel like grey.
  switch (colour_type) {
    case png_grey:
      return 1;
    case png_rgb:
      return 3;
    case png_palette:
      return 1;
    case png_grey_alpha:
      return 2;
    case png_rgba:
      return 4;
  }
  // Reached only for a colour type outside the enum. fail() does not return, so no value is needed
  // after it.
  fail("unknown PNG colour type");
}

namespace {

// libpng requires its error callback not to return. Aborting meets that, so make_png needs no
// setjmp.
[[noreturn]] void png_fail(png_structp, png_const_charp message) { fail("libpng:", message); }
// Warnings are dropped so that valid but unusual fixtures produce no output.
void png_warn(png_structp, png_const_charp) {}

// Write callback installed by png_set_write_fn. The io pointer is the output vector, and each
// block libpng emits is appended to it.
void png_append(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  file->insert(file->end(), data, data + length);
}

void png_no_flush(png_structp) {}

// One row in file layout: samples packed most significant bits first below 8
// bits, big-endian at 16.
std::vector<uint8_t> pack_png_row(const png_spec& recipe, uint32_t y) {
  // n is the number of samples in one row. Row y starts at y * n in the flat samples array.
  const size_t n = size_t{recipe.width} * png_channels(recipe.colour_type);
  const uint16_t* s = recipe.samples.data() + y * n;
  std::vector<uint8_t> row;
  if (recipe.bit_depth == 16) {
    for (size_t i = 0; i < n; ++i) {
      // 16-bit samples are written high byte first, as PNG is big-endian.
      row.push_back(static_cast<uint8_t>(s[i] >> 8));
      row.push_back(static_cast<uint8_t>(s[i] & 0xFF));
    }
  } else if (recipe.bit_depth == 8) {
    for (size_t i = 0; i < n; ++i) row.push_back(static_cast<uint8_t>(s[i]));
  } else {
    const int d = recipe.bit_depth;
    // Sub-byte rows round up to whole bytes. Five 1-bit samples need (5 + 7) / 8 = 1 byte.
    row.assign((n * d + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) {
      const size_t bit = i * d;
      // Earlier samples take the higher bits. At depth 2, sample 5 starts at bit 10, so the shift
      // is 8 - 2 - 2 = 4 into row[1]. The mask keeps only the low d bits of each sample.
      const int shift = 8 - d - static_cast<int>(bit % 8);
      row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | ((s[i] & ((1 << d) - 1)) << shift));
    }
  }
  return row;
}

}  // namespace

std::vector<uint8_t> make_png(const png_spec& recipe) {
  const size_t expected = size_t{recipe.width} * recipe.height * png_channels(recipe.colour_type);
  // Checked before any packing, because pack_png_row reads rows by offset without bounds checks.
  if (recipe.samples.size() != expected) fail("png_spec: wrong number of samples");

  std::vector<uint8_t> file;
  std::vector<std::vector<uint8_t>> rows;
  // All rows are packed before the write struct exists. row_pointers then points into these
  // vectors, which must not be resized until png_write_image has finished.
  for (uint32_t y = 0; y < recipe.height; ++y) rows.push_back(pack_png_row(recipe, y));
  std::vector<png_bytep> row_pointers;
  for (auto& r : rows) row_pointers.push_back(r.data());

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (!png) fail("png_create_write_struct");
  png_infop info = png_create_info_struct(png);
  if (!info) fail("png_create_info_struct");
  // Sends output to png_append with `file` as the io pointer. The flush callback does nothing
  // because the destination is memory.
  png_set_write_fn(png, &file, png_append, png_no_flush);

  png_set_IHDR(png, info, recipe.width, recipe.height, recipe.bit_depth, recipe.colour_type,
               recipe.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // PLTE, tRNS and gAMA are recorded on the info struct here, so png_write_info emits them with
  // IHDR and ahead of the image data.
  std::vector<png_color> plte;
  for (const auto& e : recipe.palette) plte.push_back(png_color{e.r, e.g, e.b});
  if (!plte.empty()) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
  if (!recipe.palette_alpha.empty()) {
    png_set_tRNS(png, info, recipe.palette_alpha.data(),
                 static_cast<int>(recipe.palette_alpha.size()), nullptr);
  }
  if (recipe.trns_key) {
    // The same first value is placed in both gray and red. libpng reads gray for colour type 0 and
    // red, green and blue for type 2, so one key layout serves both.
    png_color_16 key{};
    key.gray = (*recipe.trns_key)[0];
    key.red = (*recipe.trns_key)[0];
    key.green = (*recipe.trns_key)[1];
    key.blue = (*recipe.trns_key)[2];
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // The gamma is passed as a double, as libpng expects, and zero writes no gAMA chunk.
  if (recipe.gamma != 0) png_set_gAMA(png, info, recipe.gamma);

  png_write_info(png, info);
  // Lets libpng do the Adam7 reordering, so the same top-down rows can be handed over for an
  // interlaced file.
  if (recipe.interlace) png_set_interlace_handling(png);
  png_write_image(png, row_pointers.data());
  png_write_end(png, nullptr);
  // Frees both the write and info structs. From here on only `file` remains.
  png_destroy_write_struct(&png, &info);
  return file;
}

std::vector<uint8_t> make_png(const rgba_picture& picture) {
  png_spec recipe;
  recipe.width = picture.width;
  recipe.height = picture.height;
  recipe.colour_type = png_rgba;
  recipe.bit_depth = 8;
  // Each byte of R G B A widens to one uint16_t sample, giving exactly width * height * 4 samples
  // as the check in make_png expects.
  recipe.samples.assign(picture.pixels.begin(), picture.pixels.end());
  return make_png(recipe);
}

void append_png_chunk(std::vector<uint8_t>& file, std::string_view type,
                      std::span<const uint8_t> data) {
  if (type.size() != 4) fail("PNG chunk type must have 4 letters");
  const auto length = static_cast<uint32_t>(data.size());
  // The chunk length is big-endian and counts only the data bytes, not the type or the CRC.
  for (int shift = 24; shift >= 0; shift -= 8)
    file.push_back(static_cast<uint8_t>(length >> shift));
  // The CRC covers the type and the data but not the length. That is why it starts after the four
  // length bytes. An "IEND" chunk with no data adds 12 bytes in total.
  const size_t crc_start = file.size();
  file.insert(file.end(), type.begin(), type.end());
  file.insert(file.end(), data.begin(), data.end());
  const uLong crc = crc32(0, file.data() + crc_start, static_cast<uInt>(file.size() - crc_start));
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(crc >> shift));
}

// ---- JPEG ----------------------------------------------------------------

namespace {

// Installed as error_exit. It formats libjpeg's pending message and aborts, because this handler
// must not return.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  fail("libjpeg:", message);
}

// Compresses rows of `components` samples per pixel made by `pixel`.
template <typename PixelFn>
std::vector<uint8_t> compress_jpeg(uint32_t width, uint32_t height, J_COLOR_SPACE in_space,
                                   int components, J_COLOR_SPACE file_space, int quality,
                                   bool progressive, PixelFn pixel) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error manager lives on this stack frame, so it only has to outlast cinfo, which is
  // destroyed before return.
  cinfo.err = jpeg_std_error(&jerr);
  jerr.error_exit = jpeg_fail;
  jpeg_create_compress(&cinfo);

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows `buffer` itself. buffer and size are only complete after
  // jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  // in_color_space must be set before jpeg_set_defaults, which reads it to choose defaults.
  // jpeg_set_colorspace then selects the stored colour space.
  cinfo.in_color_space = in_space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, file_space);
  // TRUE forces baseline-compatible quantisation tables. jpeg_simple_progression comes after the
  // colour space is chosen, because its scan script depends on the component count.
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);

  // One scanline buffer is reused for every row. `pixel` fills `components` bytes per x before the
  // row is written.
  std::vector<uint8_t> row(size_t{width} * components);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) pixel(x, y, &row[size_t{x} * components]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The encoded bytes are copied into a vector the caller owns. The library buffer is then
  // released with std::free.
  std::vector<uint8_t> file(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return file;
}

}  // namespace

uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
  // Rounded Rec. 601 luma. Pure red (255, 0, 0) gives (76245 + 500) / 1000 = 76, and the maximum
  // sum of 255500 fits easily in an int.
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

std::vector<uint8_t> make_jpeg(const rgba_picture& picture, int quality, bool grey,
                               bool progressive) {
  // Returns a pointer to the four RGBA bytes of pixel (x, y). The callers below read only R, G and
  // B from it.
  auto at = [&](uint32_t x, uint32_t y) {
    return &picture.pixels[(size_t{y} * picture.width + x) * 4];
  };
  if (grey) {
    return compress_jpeg(picture.width, picture.height, JCS_GRAYSCALE, 1, JCS_GRAYSCALE, quality,
                         progressive, [&](uint32_t x, uint32_t y, uint8_t* out) {
                           const uint8_t* px = at(x, y);
                           out[0] = grey_of(px[0], px[1], px[2]);
                         });
  }
  return compress_jpeg(
      picture.width, picture.height, JCS_RGB, 3, JCS_YCbCr, quality, progressive,
      [&](uint32_t x, uint32_t y, uint8_t* out) { std::memcpy(out, at(x, y), 3); });
}

std::vector<uint8_t> make_jpeg_cmyk(const rgba_picture& picture, int quality, bool ycck) {
  return compress_jpeg(picture.width, picture.height, JCS_CMYK, 4, ycck ? JCS_YCCK : JCS_CMYK,
                       quality, false, [&](uint32_t x, uint32_t y, uint8_t* out) {
                         const uint8_t* px = &picture.pixels[(size_t{y} * picture.width + x) * 4];
                         // K' is the largest of R, G and B, and each colour is scaled up relative
                         // to it with rounding. (100, 50, 0) gives K' = 100 and C, M, Y = 255,
                         // (12750 + 50) / 100 = 128 and 0. A reader then recovers R = 255 * 100 /
                         // 255 = 100.
                         const unsigned k = std::max({px[0], px[1], px[2]});
                         for (int c = 0; c < 3; ++c) {
                           // A black pixel has K' = 0. C, M and Y are set to 0 there to avoid
                           // dividing by zero.
                           out[c] = static_cast<uint8_t>(k == 0 ? 0u : (px[c] * 255u + k / 2) / k);
                         }
                         out[3] = static_cast<uint8_t>(k);
                       });
}

// ---- GIF -----------------------------------------------------------------

namespace {

// giflib output callback. UserData is the vector passed to EGifOpen, and returning `length`
// reports every byte as written.
int gif_append(GifFileType* gif, const GifByteType* data, int length) {
  auto* file = static_cast<std::vector<uint8_t>*>(gif->UserData);
  file->insert(file->end(), data, data + length);
  return length;
}

// Returns null for an empty palette. The caller frees the map.
ColorMapObject* make_colour_map(const std::vector<gif_rgb_entry>& palette) {
  if (palette.empty()) return nullptr;
  if (palette.size() > 256) fail("GIF palette has more than 256 entries");
  // The table size is the smallest power of two, at least 2, that holds the palette: 1 entry gives
  // 2 and 5 entries give 8. The extra slots stay black.
  int count = 2;
  while (count < static_cast<int>(palette.size())) count *= 2;
  std::vector<GifColorType> colours(static_cast<size_t>(count), GifColorType{0, 0, 0});
  for (size_t i = 0; i < palette.size(); ++i) {
    colours[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
  }
  ColorMapObject* map = GifMakeMapObject(count, colours.data());
  if (!map) fail("GifMakeMapObject");
  return map;
}

void gif_check(int result, GifFileType* gif, const char* what) {
  // Converts giflib's error code on the handle into a message and aborts on any result other than
  // GIF_OK.
  if (result != GIF_OK) fail(what, GifErrorString(gif->Error));
}

// Interlaced frames store rows in four passes: every 8th row from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<uint16_t> gif_row_order(uint16_t height, bool interlace) {
  std::vector<uint16_t> order;
  if (!interlace) {
    for (uint16_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  // With a height of 10 this yields 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. EGifPutLine takes rows in stored
  // order, so make_gif feeds them in this sequence.
  const int starts[] = {0, 4, 2, 1};
  const int steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = starts[pass]; y < height; y += steps[pass])
      order.push_back(static_cast<uint16_t>(y));
  }
  return order;
}

}  // namespace

std::vector<uint8_t> make_gif(const gif_spec& recipe) {
  std::vector<uint8_t> file;
  int error = 0;
  // Output goes through gif_append into `file`. If the open fails the handle is null, so the error
  // arrives through `error` instead.
  GifFileType* gif = EGifOpen(&file, gif_append, &error);
  if (!gif) fail("EGifOpen", GifErrorString(error));
  // true selects the GIF89a signature. That version is needed for the Graphics Control Extensions
  // written for transparent frames.
  EGifSetGifVersion(gif, true);

  ColorMapObject* global = make_colour_map(recipe.global_palette);
  // The screen descriptor needs a colour-resolution value even without a global table, so 1 is
  // used in that case.
  const int global_bits = global ? global->BitsPerPixel : 1;
  gif_check(
      EGifPutScreenDesc(gif, recipe.screen_width, recipe.screen_height, global_bits, 0, global),
      gif, "EGifPutScreenDesc");
  // The map object is freed right after the screen descriptor that referenced it has been written.
  GifFreeMapObject(global);

  for (const gif_frame& frame : recipe.frames) {
    if (frame.indices.size() != size_t{frame.width} * frame.height) {
      fail("gif_frame: wrong number of indices");
    }
    if (frame.transparent_index >= 0) {
      // A GCE is written only for frames with a transparent index. DelayTime is in hundredths of a
      // second, so each such frame lasts 0.1 s.
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.DelayTime = 10;
      gcb.TransparentColor = frame.transparent_index;
      GifByteType extension[4];
      // The library encodes the control block into the 4-byte extension body and returns its
      // length.
      const size_t length = EGifGCBToExtension(&gcb, extension);
      gif_check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension),
                gif, "EGifPutExtension");
    }
    ColorMapObject* local = make_colour_map(frame.local_palette);
    gif_check(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                               frame.interlace, local),
              gif, "EGifPutImageDesc");
    GifFreeMapObject(local);
    std::vector<GifPixelType> line(frame.width);
    for (uint16_t y : gif_row_order(frame.height, frame.interlace)) {
      // The row chosen by gif_row_order is copied from the top-down index array into the line
      // buffer that giflib consumes.
      std::copy_n(frame.indices.begin() + ptrdiff_t{y} * frame.width, frame.width, line.begin());
      gif_check(EGifPutLine(gif, line.data(), frame.width), gif, "EGifPutLine");
    }
  }
  // Writes the trailer and releases the handle. A failure is read from the `error` out-parameter
  // rather than from gif->Error.
  if (EGifCloseFile(gif, &error) != GIF_OK) fail("EGifCloseFile", GifErrorString(error));
  return file;
}

// ---- WebP ----------------------------------------------------------------

namespace {

std::vector<uint8_t> encode_webp_frame(const rgba_picture& picture, bool lossless) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) fail("WebPConfigInit");
  // In lossless mode quality sets compression effort, not fidelity. exact keeps RGB values under
  // fully transparent pixels, and alpha_quality 100 codes alpha losslessly in the lossy case.
  config.lossless = lossless ? 1 : 0;
  config.quality = lossless ? 75 : 90;
  config.exact = lossless ? 1 : 0;
  config.alpha_quality = 100;

  WebPPicture pic;
  if (!WebPPictureInit(&pic)) fail("WebPPictureInit");
  pic.width = static_cast<int>(picture.width);
  pic.height = static_cast<int>(picture.height);
  // Lossless encoding takes ARGB input. With use_argb 0 the import converts to YUV for the lossy
  // path.
  pic.use_argb = lossless ? 1 : 0;
  // Rows are tightly packed RGBA, so the stride is width * 4 bytes.
  if (!WebPPictureImportRGBA(&pic, picture.pixels.data(), static_cast<int>(picture.width * 4))) {
    fail("WebPPictureImportRGBA");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // The encoder sends its output through WebPMemoryWrite into `writer`. The bytes are copied out
  // before the writer is cleared and the picture freed.
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic)) fail("WebPEncode failed");
  std::vector<uint8_t> file(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return file;
}

}  // namespace

std::vector<uint8_t> make_webp(const rgba_picture& picture, bool lossless) {
  return encode_webp_frame(picture, lossless);
}

std::vector<uint8_t> make_animated_webp(int canvas_width, int canvas_height,
                                        const std::vector<webp_frame>& frames) {
  WebPMux* mux = WebPMuxNew();
  if (!mux) fail("WebPMuxNew");
  for (const webp_frame& f : frames) {
    // Every frame is encoded as a standalone lossless still and then wrapped as an ANMF frame.
    const std::vector<uint8_t> still = encode_webp_frame(f.picture, true);
    WebPMuxFrameInfo info{};
    info.bitstream.bytes = still.data();
    info.bitstream.size = still.size();
    info.x_offset = f.x;
    info.y_offset = f.y;
    // Each frame is shown for 100 ms at its offset.
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = WEBP_MUX_DISPOSE_BACKGROUND;
    info.blend_method = WEBP_MUX_NO_BLEND;
    // The last argument 1 makes the mux copy the bitstream. That copy is needed because `still` is
    // destroyed at the end of each iteration.
    if (WebPMuxPushFrame(mux, &info, 1) != WEBP_MUX_OK) fail("WebPMuxPushFrame");
  }
  WebPMuxAnimParams params{};
  // Opaque white, so a reader that paints the background colour shows it.
  params.bgcolor = 0xFFFFFFFF;
  // A loop count of 0 means the animation repeats forever.
  params.loop_count = 0;
  if (WebPMuxSetAnimationParams(mux, &params) != WEBP_MUX_OK) fail("WebPMuxSetAnimationParams");
  if (WebPMuxSetCanvasSize(mux, canvas_width, canvas_height) != WEBP_MUX_OK) {
    fail("WebPMuxSetCanvasSize");
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  // Assembles the VP8X, ANIM and ANMF chunks into `assembled`. That buffer is copied and then
  // cleared, and the mux is deleted after it.
  if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) fail("WebPMuxAssemble");
  std::vector<uint8_t> file(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return file;
}

// ---- ICO -----------------------------------------------------------------

namespace {

void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  // Writes the low `bytes` bytes, least significant first. put_le(out, 0x0102, 2) appends 02 01.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> make_icon_dib(const rgba_picture& picture, int bits) {
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) fail("DIB bit depth");
  const uint32_t w = picture.width, h = picture.height;
  const auto pixel = [&](uint32_t x, uint32_t y) {
    return &picture.pixels[(size_t{y} * w + x) * 4];
  };
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint8_t> indices(size_t{w} * h);
  // At 1, 4 and 8 bits each pixel becomes a palette index. The palette grows in order of first
  // appearance, and a colour beyond 2^bits entries aborts, so at 1 bit a third distinct colour
  // fails.
  if (bits <= 8) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = pixel(x, y);
        const uint32_t rgb = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        auto at = std::find(palette.begin(), palette.end(), rgb);
        if (at == palette.end()) {
          if (palette.size() == size_t{1} << bits) fail("too many colours for the DIB depth");
          at = palette.insert(palette.end(), rgb);
        }
        indices[size_t{y} * w + x] = static_cast<uint8_t>(at - palette.begin());
      }
    }
    // The palette is padded with zero entries so that the table always holds 2^bits entries, as
    // the header's colour count of 0 implies.
    palette.resize(size_t{1} << bits, 0);
  }
  // Rows are padded to whole 32-bit words. Three pixels at 24 bits take (72 + 31) / 32 * 4 = 12
  // bytes, and the 1-bit mask row for the same width takes 4.
  const size_t stride = (size_t{w} * unsigned(bits) + 31) / 32 * 4;
  const size_t mask_stride = (size_t{w} + 31) / 32 * 4;
  std::vector<uint8_t> out;
  put_le(out, 40, 4);
  put_le(out, w, 4);
  // The height field counts the colour bitmap and the AND mask together, hence twice the picture
  // height.
  put_le(out, 2 * h, 4);
  put_le(out, 1, 2);
  put_le(out, uint32_t(bits), 2);
  put_le(out, 0, 4);  // BI_RGB
  // The image-size field covers only the colour bitmap. The mask rows that follow are not counted.
  put_le(out, uint32_t(stride * h), 4);
  // Resolution, colours used and colours important are all left zero.
  for (int i = 0; i < 4; ++i) put_le(out, 0, 4);
  // Writing 0xRRGGBB little-endian produces the B G R 0 byte order of a palette entry.
  for (uint32_t rgb : palette) put_le(out, rgb, 4);  // B G R 0
  // Rows are emitted from the bottom row up, as the positive height in the header implies. The
  // mask loop below uses the same order.
  for (uint32_t y = h; y-- > 0;) {
    std::vector<uint8_t> row(stride, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = pixel(x, y);
      if (bits == 32 || bits == 24) {
        uint8_t* q = &row[size_t{x} * unsigned(bits) / 8];
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
        if (bits == 32) q[3] = p[3];
      } else {
        const unsigned index = indices[size_t{y} * w + x];
        const size_t bit = size_t{x} * unsigned(bits);
        // Indices are packed most significant bits first. At 4 bits, x = 1 gives a shift of 8 - 4
        // - 4 = 0, which fills the low nibble of row[0].
        row[bit / 8] |= static_cast<uint8_t>(index << (8 - unsigned(bits) - bit % 8));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  for (uint32_t y = h; y-- > 0;) {
    std::vector<uint8_t> row(mask_stride, 0);
    for (uint32_t x = 0; x < w; ++x) {
      // A mask bit is set only for fully transparent pixels, with the leftmost pixel in the top
      // bit: x = 9 sets 0x40 in row[1].
      if (pixel(x, y)[3] == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<uint8_t> make_ico(const std::vector<ico_image>& images, bool cursor) {
  std::vector<uint8_t> out;
  // The reserved word comes first, then type 1 for an icon or 2 for a cursor, then the image
  // count.
  put_le(out, 0, 2);
  put_le(out, cursor ? 2 : 1, 2);
  put_le(out, uint32_t(images.size()), 2);
  // Image data starts after the 6-byte header and one 16-byte directory entry per image, so two
  // images begin at offset 38.
  size_t offset = 6 + 16 * images.size();
  for (const ico_image& image : images) {
    // The width and height bytes cannot hold 256, so 256 and larger are stored as 0.
    out.push_back(image.width >= 256 ? 0 : static_cast<uint8_t>(image.width));
    out.push_back(image.height >= 256 ? 0 : static_cast<uint8_t>(image.height));
    out.push_back(0);  // colour count
    out.push_back(0);
    // For cursors these two fields hold the hotspot. They are written verbatim either way.
    put_le(out, image.planes, 2);
    put_le(out, image.bits, 2);
    put_le(out, uint32_t(image.data.size()), 4);
    put_le(out, uint32_t(offset), 4);
    // Offsets accumulate in directory order, and the data below is appended in that same order, so
    // each offset matches its image.
    offset += image.data.size();
  }
  for (const ico_image& image : images) out.insert(out.end(), image.data.begin(), image.data.end());
  return out;
}

// ---- BMP -----------------------------------------------------------------

namespace {

void set_le(std::vector<uint8_t>& out, size_t at, uint32_t v, size_t bytes) {
  // Overwrites bytes in place, little-endian. Unlike put_le it needs `out` to already span at +
  // bytes.
  for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> pack_dib_rows(uint32_t width, uint32_t height, uint32_t bits,
                                   const std::vector<uint32_t>& values, bool top_down) {
  const size_t stride = (size_t{width} * bits + 31) / 32 * 4;
  std::vector<uint8_t> out(stride * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    // Values are read top-down. Unless top_down is set, row y is placed at stored row height - 1 -
    // y.
    uint8_t* row = out.data() + (top_down ? y : height - 1 - y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      // at() throws std::out_of_range if `values` holds fewer than width * height entries.
      const uint32_t v = values.at(size_t{y} * width + x);
      if (bits < 8) {
        const uint32_t per_byte = 8 / bits;
        // Below 8 bits, earlier pixels take the higher bits. At 4 bits, x = 3 has per_byte 2 and a
        // shift of (2 - 1 - 1) * 4 = 0, so it lands in the low nibble of row[1].
        row[x / per_byte] |= static_cast<uint8_t>(v << ((per_byte - 1 - x % per_byte) * bits));
      } else {
        for (uint32_t b = 0; b < bits / 8; ++b) {
          // At 8 bits and above, each value is written little-endian in bits / 8 bytes. A 24-bit
          // 0xRRGGBB therefore becomes B G R.
          row[x * (bits / 8) + b] = static_cast<uint8_t>(v >> (8 * b));
        }
      }
    }
  }
  return out;
}

std::vector<uint8_t> make_dib(const bmp_spec& r, int32_t stored_height) {
  // The buffer starts as header_size zero bytes, so any field not written below stays zero.
  std::vector<uint8_t> out(r.header_size, 0);
  set_le(out, 0, r.header_size, 4);
  // The 12-byte core header uses 16-bit width and height fields and has no compression field.
  if (r.header_size == 12) {
    set_le(out, 4, static_cast<uint32_t>(r.width), 2);
    set_le(out, 6, static_cast<uint32_t>(stored_height), 2);
    set_le(out, 8, 1, 2);
    set_le(out, 10, r.bits, 2);
  } else {
    // OS/2 2.x headers may stop after any field.
    const auto field = [&](size_t at, uint32_t v, size_t bytes) {
      // A field is written only if it fits entirely inside the header. A 16-byte header gets
      // width, height, planes and bits, and a 20-byte one also gets compression.
      if (at + bytes <= r.header_size) set_le(out, at, v, bytes);
    };
    field(4, static_cast<uint32_t>(r.width), 4);
    field(8, static_cast<uint32_t>(stored_height), 4);
    field(12, 1, 2);
    field(14, r.bits, 2);
    field(16, r.compression, 4);
    field(32, r.colours_used, 4);
    // Headers of 52 bytes and more carry the colour masks at offset 40. The 64-byte size is left
    // out, so those bytes stay zero. From 56 bytes the alpha mask is included at offset 52.
    if (r.header_size >= 52 && r.header_size != 64) {
      for (size_t i = 0; i < 3; ++i) set_le(out, 40 + 4 * i, r.masks[i], 4);
      if (r.header_size >= 56) set_le(out, 52, r.masks[3], 4);
    }
    if (r.header_size >= 108) set_le(out, 56, 0x73524742, 4);  // LCS_sRGB
    // A 40-byte header with compression 3 or 6 is followed by 3 or 4 masks appended after it.
    // make_bmp counts those bytes when computing the pixel offset.
    if (r.header_size == 40 && (r.compression == 3 || r.compression == 6)) {
      for (size_t i = 0; i < (r.compression == 3 ? 3u : 4u); ++i) put_le(out, r.masks[i], 4);
    }
  }
  for (uint32_t rgb : r.palette) {
    out.push_back(static_cast<uint8_t>(rgb));
    out.push_back(static_cast<uint8_t>(rgb >> 8));
    out.push_back(static_cast<uint8_t>(rgb >> 16));
    // Core headers use 3-byte entries and all others 4-byte entries with a zero pad, which is why
    // make_bmp multiplies by 3 or 4.
    if (r.header_size != 12) out.push_back(0);
  }
  // Non-empty `encoded` data replaces the packed pixels entirely. `pixels` is then ignored.
  if (!r.encoded.empty()) {
    out.insert(out.end(), r.encoded.begin(), r.encoded.end());
  } else {
    const uint32_t rows = static_cast<uint32_t>(r.height < 0 ? -r.height : r.height);
    const std::vector<uint8_t> pixels =
        pack_dib_rows(static_cast<uint32_t>(r.width), rows, r.bits, r.pixels, r.height < 0);
    out.insert(out.end(), pixels.begin(), pixels.end());
  }
  return out;
}

std::vector<uint8_t> make_bmp(const bmp_spec& r) {
  const std::vector<uint8_t> dib = make_dib(r, r.height);
  // `head` must match make_dib's layout exactly: header, palette, then any masks after a 40-byte
  // header. It gives the pixel data offset.
  size_t head = r.header_size + r.palette.size() * (r.header_size == 12 ? 3 : 4);
  if (r.header_size == 40 && (r.compression == 3 || r.compression == 6)) {
    head += r.compression == 3 ? 12 : 16;
  }
  std::vector<uint8_t> out(14 + dib.size(), 0);
  out[0] = 'B';
  out[1] = 'M';
  set_le(out, 2, static_cast<uint32_t>(out.size()), 4);
  // The pixel data starts after the 14-byte file header plus `head`. A 40-byte header with no
  // palette gives 54.
  set_le(out, 10, static_cast<uint32_t>(14 + head), 4);
  std::copy(dib.begin(), dib.end(), out.begin() + 14);
  return out;
}

std::vector<uint8_t> make_bmp(const rgba_picture& picture, bool with_alpha) {
  // With alpha, a 124-byte V5 header with BI_BITFIELDS (3) and masks for R, G, B and A. Without
  // alpha, a plain 40-byte BI_RGB header at 24 bits.
  bmp_spec r{.header_size = with_alpha ? 124u : 40u,
             .width = static_cast<int32_t>(picture.width),
             .height = static_cast<int32_t>(picture.height),
             .bits = with_alpha ? 32u : 24u,
             .compression = with_alpha ? 3u : 0u,
             .masks = {0xff0000, 0xff00, 0xff, with_alpha ? 0xff000000 : 0}};
  for (size_t i = 0; i < size_t{picture.width} * picture.height; ++i) {
    const uint8_t* p = picture.pixels.data() + i * 4;
    // Each value is 0xAARRGGBB. Stored little-endian at 32 bits this gives B G R A, and at 24 bits
    // only B G R are written.
    r.pixels.push_back(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2] |
                       (with_alpha ? uint32_t{p[3]} << 24 : 0));
  }
  return make_bmp(r);
}

std::vector<uint8_t> make_bmp_rgb32(const rgba_picture& picture) {
  // The remaining fields keep their defaults: a 40-byte header, compression 0 and no palette.
  bmp_spec r{.width = static_cast<int32_t>(picture.width),
             .height = static_cast<int32_t>(picture.height),
             .bits = 32};
  for (size_t i = 0; i < size_t{picture.width} * picture.height; ++i) {
    const uint8_t* p = picture.pixels.data() + i * 4;
    r.pixels.push_back(uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
  }
  return make_bmp(r);
}

// ---- Files ---------------------------------------------------------------

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The check comes after close() so that a failed final flush is also caught.
  if (!out) fail("cannot write", path.c_str());
}

std::vector<uint8_t> make_gzip(std::string_view data) {
  z_stream z{};
  // Uses level 9, with 16 + MAX_WBITS to select the gzip wrapper instead of zlib's, and memLevel
  // 9.
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // The buffer is sized so that a single Z_FINISH call can produce the whole stream. Anything
  // other than Z_STREAM_END aborts.
  std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 32);
  // The const_cast is needed only because zlib's next_in is declared non-const.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace iconmill::test

namespace iconmill::test {

std::vector<uint8_t> make_icns(const std::vector<icns_element>& elements) {
  // The four length bytes after the "icns" tag are a placeholder, patched with the final size once
  // all elements are appended.
  std::vector<uint8_t> file = {'i', 'c', 'n', 's', 0, 0, 0, 0};
  // Writes a 32-bit big-endian value into bytes that already exist.
  const auto put_be32 = [&](size_t at, size_t v) {
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  for (const icns_element& e : elements) {
    const size_t at = file.size();
    file.insert(file.end(), e.type.begin(), e.type.begin() + 4);
    // Reserves the 4 length bytes that follow the element's type.
    file.resize(at + 8);
    // The element length includes its 8-byte header, so 10 bytes of data give 18.
    put_be32(at + 4, e.data.size() + 8);
    file.insert(file.end(), e.data.begin(), e.data.end());
  }
  put_be32(4, file.size());
  return file;
}

std::vector<uint8_t> icns_rle(const std::vector<uint8_t>& channel) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < channel.size()) {
    size_t run = 1;
    while (i + run < channel.size() && run < 130 && channel[i + run] == channel[i]) ++run;
    if (run >= 3) {
      // A run of 3 to 130 becomes a count byte of 128 to 255 followed by the value. A run of 5
      // gives 130.
      out.push_back(uint8_t(run + 125));
      out.push_back(channel[i]);
      i += run;
      continue;
    }
    // Literals up to the next run of three or more, at most 128.
    size_t n = 0;
    // Literals stop before any position that starts three equal bytes, or after 128 bytes. n is at
    // least 1 here, because run < 3 means channel[i] does not begin such a run.
    while (i + n < channel.size() && n < 128 &&
           !(i + n + 2 < channel.size() && channel[i + n] == channel[i + n + 1] &&
             channel[i + n] == channel[i + n + 2])) {
      ++n;
    }
    // [1, 2, 2, 2] codes as 00 01 for the single literal, then 80 02 for the run of three 2s.
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), channel.begin() + long(i), channel.begin() + long(i + n));
    i += n;
  }
  return out;
}

namespace {
std::vector<uint8_t> channel_of(const rgba_picture& p, size_t c) {
  // Extracts channel c (0 = R, 1 = G, 2 = B, 3 = A) as a contiguous plane of one byte per pixel.
  std::vector<uint8_t> channel(p.pixels.size() / 4);
  for (size_t i = 0; i < channel.size(); ++i) channel[i] = p.pixels[i * 4 + c];
  return channel;
}
}  // namespace

std::vector<uint8_t> icns_rgb_rle(const rgba_picture& picture) {
  std::vector<uint8_t> out;
  // R, G and B are each coded separately and concatenated with no separator between them.
  for (size_t c = 0; c < 3; ++c) {
    const std::vector<uint8_t> coded = icns_rle(channel_of(picture, c));
    out.insert(out.end(), coded.begin(), coded.end());
  }
  return out;
}

// The mask is the alpha plane, stored uncompressed.
std::vector<uint8_t> icns_mask(const rgba_picture& picture) { return channel_of(picture, 3); }

std::vector<uint8_t> icns_argb(const rgba_picture& picture) {
  std::vector<uint8_t> out = {'A', 'R', 'G', 'B'};
  // The channels follow the "ARGB" tag in alpha, red, green, blue order, each coded on its own.
  for (size_t c : {3, 0, 1, 2}) {
    const std::vector<uint8_t> coded = icns_rle(channel_of(picture, c));
    out.insert(out.end(), coded.begin(), coded.end());
  }
  return out;
}

}  // namespace iconmill::test
