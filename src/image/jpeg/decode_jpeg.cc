// JPEG through libjpeg(-turbo). libjpeg reports errors by calling a function
// that must not return; ours longjmp()s back to the setjmp() in the stage
// that called into the library. The stages (read_header, read_pixels) hold no
// objects with destructors, so the jump skips nothing that needs cleaning up;
// everything owned by C++ lives in decode_jpeg(), which the jump never leaves.

// jpeglib.h uses FILE and size_t without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "image/jpeg/decode_jpeg.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/limits.h"

namespace iconmill {

namespace {

// A progressive file may ask for any number of scans, each a pass over the
// whole image, from a few bytes apiece. Real encoders write a few dozen.
constexpr int max_scans = 500;

struct error_state {
  jpeg_error_mgr mgr;  // first member: libjpeg's cinfo->err points here
  std::jmp_buf jump;
  error_code code;
  char message[JMSG_LENGTH_MAX];
};

error_state& state_of(j_common_ptr cinfo) { return *reinterpret_cast<error_state*>(cinfo->err); }

error_code code_for(int msg_code) {
  switch (msg_code) {
    case JERR_OUT_OF_MEMORY:
      return error_code::out_of_memory;
    case JERR_NO_BACKING_STORE:  // over max_memory_to_use, which the budget sets
      return error_code::picture_too_large;
    case JERR_BAD_PRECISION:  // 12- and 16-bit samples
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
      return error_code::unsupported_image;
    case JERR_IMAGE_TOO_BIG:
      return error_code::picture_too_large;
    case JERR_EMPTY_IMAGE:
      return error_code::empty_picture;
    default:
      return error_code::damaged_image;
  }
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
  error_state& st = state_of(cinfo);
  st.code = code_for(st.mgr.msg_code);
  (*st.mgr.format_message)(cinfo, st.message);
  std::longjmp(st.jump, 1);
}

// Warnings are dropped except the one for data that ends early: libjpeg then
// pads the image with grey and carries on, but a cut file is damaged.
void on_message(j_common_ptr cinfo, int level) {
  error_state& st = state_of(cinfo);
  if (level < 0 && st.mgr.msg_code == JWRN_JPEG_EOF) {
    st.code = error_code::damaged_image;
    (*st.mgr.format_message)(cinfo, st.message);
    std::longjmp(st.jump, 1);
  }
}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > max_scans) {
    error_state& st = state_of(cinfo);
    st.code = error_code::damaged_image;
    std::snprintf(st.message, sizeof st.message, "more than %d scans", max_scans);
    std::longjmp(st.jump, 1);
  }
}

// A data source that reads the file as libjpeg asks for it, a buffer at a
// time, so that only the buffer is held and not the file. At the end of the
// file it does what libjpeg's own sources do: warns (which on_message turns
// into an error) and supplies an end-of-image marker. A read error ends the
// decoding with the system's words.
struct file_source {
  jpeg_source_mgr mgr;  // first member: libjpeg's cinfo->src points here
  input_file* file;
  uint8_t buffer[64 << 10];
};

boolean fill_from_file(j_decompress_ptr cinfo) {
  file_source& src = *reinterpret_cast<file_source*>(cinfo->src);
  size_t got = 0;
  if (error e = src.file->read_some(src.buffer, got)) {
    error_state& st = state_of(reinterpret_cast<j_common_ptr>(cinfo));
    st.code = e.code;
    std::snprintf(st.message, sizeof st.message, "%s", e.detail.c_str());
    std::longjmp(st.jump, 1);
  }
  if (got == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    static const uint8_t end_of_image[] = {0xFF, JPEG_EOI};
    src.mgr.next_input_byte = end_of_image;
    src.mgr.bytes_in_buffer = sizeof end_of_image;
    return TRUE;
  }
  src.mgr.next_input_byte = src.buffer;
  src.mgr.bytes_in_buffer = got;
  return TRUE;
}

void skip_in_file(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr& mgr = *cinfo->src;
  while (count > 0 && size_t(count) > mgr.bytes_in_buffer) {
    count -= long(mgr.bytes_in_buffer);
    mgr.bytes_in_buffer = 0;
    fill_from_file(cinfo);
  }
  if (count > 0) {
    mgr.next_input_byte += count;
    mgr.bytes_in_buffer -= size_t(count);
  }
}

void no_op(j_decompress_ptr) {}

struct job {
  jpeg_decompress_struct cinfo;
  error_state err;
  jpeg_progress_mgr progress;
};

// Stage 1: everything up to and including jpeg_read_header(), reading from
// memory or, with `source` set up, from a file. Returns false after a
// libjpeg error, described in j.err.
bool read_header(job& j, std::span<const uint8_t> bytes, file_source* source) {
  if (setjmp(j.err.jump)) return false;
  jpeg_create_decompress(&j.cinfo);
  j.cinfo.progress = &j.progress;
  if (source) {
    j.cinfo.src = &source->mgr;
  } else {
    jpeg_mem_src(&j.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }
  jpeg_read_header(&j.cinfo, TRUE);
  return true;
}

// CMYK to RGB on one row, 4 bytes in and 4 out. Adobe applications store the
// channels inverted (255 = no ink), which makes R = C * K / 255 on the stored
// values; other writers store them as they are.
void cmyk_row_to_rgba(const uint8_t* in, uint8_t* out, size_t width, bool inverted) {
  for (size_t x = 0; x < width; ++x, in += 4, out += 4) {
    unsigned k = in[3];
    if (!inverted) k = 255 - k;
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
    out[3] = 255;
  }
}

// The strongest DCT scaling (1/8, 1/4, 1/2) that keeps the longer side at
// least min_decoded_side: libjpeg then skips most of the inverse DCT and the
// colour conversion of the pixels the icon would only average away.
unsigned scale_denominator(uint32_t width, uint32_t height) {
  const uint32_t longer = std::max(width, height);
  for (unsigned d : {8u, 4u, 2u}) {
    if ((longer + d - 1) / d >= min_decoded_side) return d;
  }
  return 1;
}

// Stage 2: the output size for the chosen scaling. Returns false after a
// libjpeg error, described in j.err.
bool plan_output(job& j) {
  if (setjmp(j.err.jump)) return false;
  j.cinfo.scale_num = 1;
  j.cinfo.scale_denom = scale_denominator(j.cinfo.image_width, j.cinfo.image_height);
  jpeg_calc_output_dimensions(&j.cinfo);
  return true;
}

// Rows asked of libjpeg per call.
constexpr unsigned batch_rows = 8;

// What libjpeg will hold for the picture whose header `c` has read, with the
// output size planned. A progressive (or multi-scan) file keeps every DCT
// coefficient of the picture at full size, whatever the scaling: for each
// component its blocks, rounded up to whole MCUs, of 64 two-byte values. Its
// rows (the iMCU rows of every component, with the context rows that fancy
// upsampling reads, and the colour converter's) are reckoned as 64 rows of
// the full width in every component, beyond what any layout takes, and its
// tables and small pools as 1 MiB.
uint64_t libjpeg_held_bytes(const jpeg_decompress_struct& c) {
  uint64_t held = uint64_t{1} << 20;
  held = add_held(held, times_held(uint64_t{c.image_width} * 64, unsigned(c.num_components)));
  if (c.progressive_mode || c.comps_in_scan < c.num_components) {
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& comp = c.comp_info[i];
      const uint64_t h = unsigned(comp.h_samp_factor), v = unsigned(comp.v_samp_factor);
      const uint64_t across = (comp.width_in_blocks + h - 1) / h * h;
      const uint64_t down = (comp.height_in_blocks + v - 1) / v * v;
      held = add_held(held, times_held(across * down, sizeof(JBLOCK)));
    }
  }
  return held;
}

// Stage 3: decompression, rows handed to `out` as they come. `rows` holds
// batch_rows rows of the output width * 4 bytes; for CMYK sources `cmyk`
// as many again. Returns false after a libjpeg error, described in j.err.
bool read_pixels(job& j, row_sink& out, uint8_t* rows, uint8_t* cmyk) {
  if (setjmp(j.err.jump)) return false;
  jpeg_decompress_struct& c = j.cinfo;
  const uint32_t width = c.output_width, height = c.output_height;
  jpeg_start_decompress(&c);
  if (c.output_width != width || c.output_height != height || c.output_components != 4) {
    j.err.code = error_code::damaged_image;
    std::snprintf(j.err.message, sizeof j.err.message, "unexpected output layout");
    return false;
  }
  const size_t stride = size_t{width} * 4;
  JSAMPROW targets[batch_rows];
  for (unsigned k = 0; k < batch_rows; ++k) targets[k] = (cmyk ? cmyk : rows) + k * stride;
  while (c.output_scanline < c.output_height) {
    const JDIMENSION got = jpeg_read_scanlines(&c, targets, batch_rows);
    if (got == 0) {
      // Only a suspending data source returns no row, and neither of ours
      // suspends; refuse rather than loop.
      j.err.code = error_code::damaged_image;
      std::snprintf(j.err.message, sizeof j.err.message, "no scanline returned");
      return false;
    }
    for (JDIMENSION k = 0; k < got; ++k) {
      if (cmyk) cmyk_row_to_rgba(cmyk + k * stride, rows + k * stride, width, c.saw_Adobe_marker);
      out.row(rows + k * stride);
    }
  }
  // Reads on to the end-of-image marker, so a file cut after the last row
  // still reports its premature end.
  jpeg_finish_decompress(&c);
  return true;
}

// `where`: how far the decoding got, for the message.
error failure(const job& j, const std::string& where) {
  return make_error(j.err.code, std::string("JPEG: ") + j.err.message + " (" + where + ")");
}

// In rows of the picture as stored, whatever the DCT scaling.
std::string rows_done(const job& j) {
  const jpeg_decompress_struct& c = j.cinfo;
  const uint64_t done =
      c.output_height ? uint64_t{c.output_scanline} * c.image_height / c.output_height : 0;
  return "after " + std::to_string(done) + " of " + std::to_string(c.image_height) + " rows";
}

// From memory, or from a file when `source` is set.
error decode(std::span<const uint8_t> bytes, file_source* source, row_sink& out) {
  job j{};
  j.cinfo.err = jpeg_std_error(&j.err.mgr);
  j.err.mgr.error_exit = on_error;
  j.err.mgr.emit_message = on_message;
  j.progress.progress_monitor = on_progress;

  struct destroyer {
    jpeg_decompress_struct* cinfo;
    ~destroyer() { jpeg_destroy_decompress(cinfo); }  // harmless if never created
  } destroy{&j.cinfo};

  if (!read_header(j, bytes, source)) return failure(j, "in the header");

  bool cmyk = false;
  switch (j.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      j.cinfo.out_color_space = JCS_EXT_RGBA;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      j.cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      return make_error(error_code::unsupported_image, "JPEG: unrecognised colour space of " +
                                                           std::to_string(j.cinfo.num_components) +
                                                           " components");
  }

  // Before jpeg_start_decompress(), which sizes libjpeg's own buffers from
  // the full dimensions, whatever the scaling. libjpeg may then allocate
  // what the budget leaves beside our rows, which is at least what it was
  // reckoned to need: a layout reckoned wrongly is refused by libjpeg itself
  // (JERR_NO_BACKING_STORE) rather than let through.
  const uint32_t width = j.cinfo.image_width, height = j.cinfo.image_height;
  if (error e = check_dimensions(width, height)) return e;
  if (!plan_output(j)) return failure(j, "in the header");
  const uint64_t row_bytes = uint64_t{j.cinfo.output_width} * 4;
  const uint64_t ours = row_bytes * batch_rows * (cmyk ? 2 : 1);
  if (error e = check_held(width, height, add_held(ours, libjpeg_held_bytes(j.cinfo)))) {
    e.detail =
        "JPEG: " + e.detail +
        (j.cinfo.progressive_mode ? ", most of it the DCT coefficients of a progressive file" : "");
    return e;
  }
  j.cinfo.mem->max_memory_to_use =
      long(std::min<uint64_t>(budget_left(width, height, ours), LONG_MAX));

  std::vector<uint8_t> rows(static_cast<size_t>(ours));
  if (error e = out.begin(j.cinfo.output_width, j.cinfo.output_height)) return e;
  if (!read_pixels(j, out, rows.data(), cmyk ? rows.data() + ours / 2 : nullptr)) {
    return failure(j, rows_done(j));
  }
  return {};
}

}  // namespace

error decode_jpeg(std::span<const uint8_t> bytes, row_sink& out) {
  return decode(bytes, nullptr, out);
}

error decode_jpeg_file(input_file& file, std::span<const uint8_t> start, row_sink& out) {
  auto source = std::make_unique<file_source>();
  source->file = &file;
  source->mgr.init_source = no_op;
  source->mgr.fill_input_buffer = fill_from_file;
  source->mgr.skip_input_data = skip_in_file;
  source->mgr.resync_to_restart = jpeg_resync_to_restart;
  source->mgr.term_source = no_op;
  std::memcpy(source->buffer, start.data(), start.size());
  source->mgr.next_input_byte = source->buffer;
  source->mgr.bytes_in_buffer = start.size();
  return decode({}, source.get(), out);
}

}  // namespace iconmill
