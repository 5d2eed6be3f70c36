// Writes the fuzzers' seed inputs: small valid files of every format and
// variant the decoders handle, made with each format's reference encoder.
// Usage: make_seeds DIR  (files are named by format and variant)

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace iconmill::test;

namespace {

std::string out_dir;

void put(const std::string& name, const std::vector<uint8_t>& bytes) {
  write_bytes(out_dir + "/" + name, bytes);
}

std::vector<uint16_t> samples(const png_spec& s) {
  const uint32_t n = s.width * s.height * uint32_t(png_channels(s.colour_type));
  const uint32_t top = (1u << s.bit_depth) - 1;
  std::vector<uint16_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = uint16_t((i * 2654435761u >> 7) % (top + 1));
  return v;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The same PNG with its image data recompressed by zlib with `level` and
// `strategy`, in one IDAT chunk. Stored blocks (level 0) let the fuzzer's
// mutations reach the filter bytes and samples directly.
std::vector<uint8_t> recompressed(const std::vector<uint8_t>& png, int level, int strategy) {
  std::vector<uint8_t> out(png.begin(), png.begin() + 8);
  std::vector<uint8_t> stream;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> before, after;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t length = be32(&png[pos]);
    const std::string type(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8);
    const std::vector<uint8_t> data(png.begin() + long(pos) + 8,
                                    png.begin() + long(pos + 8 + length));
    if (type == "IDAT") {
      stream.insert(stream.end(), data.begin(), data.end());
    } else {
      (stream.empty() ? before : after).emplace_back(type, data);
    }
    pos += 12 + length;
  }
  std::vector<uint8_t> raw(1 << 20);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, stream.data(), stream.size()) != Z_OK) std::abort();
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
  std::vector<uint8_t> packed(deflateBound(&z, raw_size));
  z.next_in = raw.data();
  z.avail_in = uInt(raw_size);
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  packed.resize(z.total_out);
  deflateEnd(&z);
  for (const auto& [type, data] : before) append_png_chunk(out, type, data);
  append_png_chunk(out, "IDAT", packed);
  for (const auto& [type, data] : after) append_png_chunk(out, type, data);
  return out;
}

void png_seeds() {
  struct variant {
    int colour_type;
    std::vector<int> depths;
  };
  const variant variants[] = {{png_grey, {1, 2, 4, 8, 16}},
                              {png_rgb, {8, 16}},
                              {png_palette, {1, 2, 4, 8}},
                              {png_grey_alpha, {8, 16}},
                              {png_rgba, {8, 16}}};
  for (const variant& v : variants) {
    for (int depth : v.depths) {
      for (bool interlace : {false, true}) {
        png_spec s;
        s.width = 9;
        s.height = 7;
        s.colour_type = v.colour_type;
        s.bit_depth = depth;
        s.interlace = interlace;
        if (v.colour_type == png_palette) {
          for (int i = 0; i < (1 << depth); ++i) {
            s.palette.push_back({uint8_t(i * 37), uint8_t(i * 91), uint8_t(255 - i)});
          }
          s.palette_alpha = {0, 128};
        }
        s.samples = samples(s);
        put("png-type" + std::to_string(v.colour_type) + "-depth" + std::to_string(depth) +
                (interlace ? "-adam7" : "") + ".png",
            make_png(s));
      }
    }
  }
  png_spec key;
  key.width = 6;
  key.height = 4;
  key.colour_type = png_rgb;
  key.samples = samples(key);
  key.trns_key = {{key.samples[0], key.samples[1], key.samples[2]}};
  key.gamma = 0.45455;
  put("png-rgb-trns-gamma.png", make_png(key));
  png_spec grey_key;
  grey_key.width = 5;
  grey_key.height = 5;
  grey_key.colour_type = png_grey;
  grey_key.bit_depth = 4;
  grey_key.samples = samples(grey_key);
  grey_key.trns_key = {{3, 0, 0}};
  put("png-grey-trns.png", make_png(grey_key));
  put("png-rgba-1x1.png", make_png(make_pattern(1, 1, true)));
  put("png-rgba-40x24.png", make_png(make_pattern(40, 24, true)));
  put("png-rgba-3x33.png", make_png(make_pattern(3, 33, true)));
  const auto art = make_png(make_pattern(12, 10, true));
  put("png-rgba-stored.png", recompressed(art, 0, Z_DEFAULT_STRATEGY));
  put("png-rgba-fixed-huffman.png", recompressed(art, 6, Z_FIXED));
  put("png-rgba-rle.png", recompressed(art, 6, Z_RLE));
  // Two of the files written above, read back.
  for (const char* name : {"png-type3-depth4-adam7.png", "png-type0-depth16.png"}) {
    std::FILE* f = std::fopen((out_dir + "/" + name).c_str(), "rb");
    if (!f) std::abort();
    std::vector<uint8_t> bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    put(std::string("stored-") + name, recompressed(bytes, 0, Z_DEFAULT_STRATEGY));
  }
}

void jpeg_seeds() {
  const auto picture = make_pattern(16, 16, false);
  put("jpeg-baseline.jpg", make_jpeg(picture, 75, false));
  put("jpeg-grey.jpg", make_jpeg(make_pattern(13, 7, false), 75, true));
  put("jpeg-progressive.jpg", make_jpeg(picture, 75, false, true));
  put("jpeg-grey-progressive.jpg", make_jpeg(make_pattern(9, 17, false), 60, true, true));
  put("jpeg-cmyk.jpg", make_jpeg_cmyk(make_pattern(8, 8, false), 75, false));
  put("jpeg-ycck.jpg", make_jpeg_cmyk(make_pattern(8, 8, false), 75, true));
  put("jpeg-odd-size.jpg", make_jpeg(make_pattern(23, 5, false), 90, false));
}

void gif_seeds() {
  const std::vector<gif_rgb_entry> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  gif_frame frame;
  frame.width = 6;
  frame.height = 5;
  for (int i = 0; i < 30; ++i) frame.indices.push_back(uint8_t(i % 4));
  gif_spec plain{6, 5, palette, {frame}};
  put("gif-plain.gif", make_gif(plain));
  gif_spec transparent = plain;
  transparent.frames[0].transparent_index = 2;
  put("gif-transparent.gif", make_gif(transparent));
  gif_spec interlaced = plain;
  interlaced.frames[0].interlace = true;
  put("gif-interlaced.gif", make_gif(interlaced));
  gif_spec offset{10, 9, palette, {frame}};
  offset.frames[0].left = 3;
  offset.frames[0].top = 2;
  offset.frames[0].transparent_index = 0;
  put("gif-offset-frame.gif", make_gif(offset));
  gif_spec local{6, 5, {}, {frame}};
  local.frames[0].local_palette = palette;
  put("gif-local-palette.gif", make_gif(local));
  gif_spec two = plain;
  two.frames.push_back(frame);
  put("gif-two-frames.gif", make_gif(two));
  put("gif-no-image.gif", make_gif(gif_spec{4, 4, palette, {}}));
}

void webp_seeds() {
  put("webp-lossless.webp", make_webp(make_pattern(8, 6, true), true));
  put("webp-lossy-alpha.webp", make_webp(make_pattern(8, 6, true), false));
  put("webp-lossy.webp", make_webp(make_pattern(12, 10, false), false));
  put("webp-animated.webp",
      make_animated_webp(8, 8,
                         {{make_pattern(4, 4, true), 0, 0}, {make_pattern(4, 4, false), 2, 2}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  png_seeds();
  jpeg_seeds();
  gif_seeds();
  webp_seeds();
  return 0;
}
