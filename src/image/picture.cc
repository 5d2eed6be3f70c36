/*
 * Keeps the memory reckoning that every picture allocation passes through, and the two ways rows
 * move between a decoder and a picture. held_elsewhere scopes add to one file-wide count, which
 * check_held() and budget_left() add to a decoder's bytes, the scaler's rows and program_reserve.
 * allocate_picture() checks the dimensions and that total before it sizes any buffer. A
 * picture_sink needs begin() before its rows: begin() resets the row count and allocates, and rows
 * past the height are dropped.
 */
#include "image/picture.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "image/limits.h"
#include "image/scale/scale.h"

namespace iconmill {

error input_too_large(uint64_t bytes) {
  return make_error(error_code::file_too_large, std::to_string(bytes) + " bytes (the limit is " +
                                                    std::to_string(max_input_bytes >> 20) +
                                                    " MiB)");
}

namespace {

// What the held_elsewhere scopes alive hold together.
uint64_t held_by_callers = 0;

std::string size_text(uint64_t width, uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height) + " pixels";
}

}  // namespace

held_elsewhere::held_elsewhere(uint64_t bytes) : bytes_(bytes) {
  held_by_callers = add_held(held_by_callers, bytes);
}

// The min keeps the count from wrapping below zero: where add_held saturated at UINT64_MAX when a
// scope was made, the count is less than the sum of the live scopes' bytes.
held_elsewhere::~held_elsewhere() { held_by_callers -= std::min(held_by_callers, bytes_); }

error check_dimensions(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0)
    return make_error(error_code::empty_picture, size_text(width, height));
  // times_held saturates, so a product that overflows 64 bits stays over max_area instead of
  // wrapping to a small area.
  if (times_held(width, height) > max_area) {
    return make_error(error_code::picture_too_large, size_text(width, height) + " (the limit is " +
                                                         std::to_string(max_area >> 20) +
                                                         " megapixels)");
  }
  // The scaler's rows alone, with no decoder bytes, so a picture within max_area can still be
  // refused here.
  return check_held(width, height, 0);
}

namespace {

uint64_t total_held(uint64_t width, uint64_t height, uint64_t bytes) {
  // Every sum saturates, so an overflowing total stays UINT64_MAX, which check_held() reports as
  // more than 16 EiB.
  return add_held(add_held(add_held(bytes, held_by_callers), scaler_held_bytes(width, height)),
                  program_reserve);
}

}  // namespace

uint64_t budget_left(uint64_t width, uint64_t height, uint64_t bytes) {
  const uint64_t total = total_held(width, height, bytes);
  return total < memory_budget ? memory_budget - total : 0;
}

error check_held(uint64_t width, uint64_t height, uint64_t bytes) {
  const uint64_t total = total_held(width, height, bytes);
  // A total exactly at the budget passes.
  if (total <= memory_budget) return {};
  const uint64_t mib = uint64_t{1} << 20;
  // Rounded up to whole MiB: a total of 1 GiB and one byte reads as 1025 MiB.
  return make_error(error_code::picture_too_large,
                    size_text(width, height) + ": reading it would hold " +
                        (total == UINT64_MAX ? std::string("more than 16 EiB")
                                             : std::to_string((total + mib - 1) / mib) + " MiB") +
                        " (the most a conversion may hold is " +
                        std::to_string(memory_budget / mib) + " MiB)");
}

error allocate_picture(uint32_t width, uint32_t height, rgba_picture& out) {
  if (error e = check_dimensions(width, height)) return e;
  // Cannot overflow: check_dimensions() has already held width * height to max_area, so this is at
  // most 4 GiB.
  if (error e = check_held(width, height, uint64_t{width} * height * 4)) return e;
  // Zero filled, so rows a decoder never writes are transparent black.
  out.pixels.assign(size_t{width} * height * 4, 0);
  out.width = width;
  out.height = height;
  return {};
}

}  // namespace iconmill

namespace iconmill {

error deliver_picture(const rgba_picture& picture, row_sink& out) {
  // A refused begin() stops delivery before any row.
  if (error e = out.begin(picture.width, picture.height)) return e;
  const size_t stride = size_t{picture.width} * 4;
  for (uint32_t y = 0; y < picture.height; ++y) out.row(picture.pixels.data() + y * stride);
  return {};
}

error picture_sink::begin(uint32_t width, uint32_t height) {
  next_row_ = 0;
  return allocate_picture(width, height, out_);
}

// Each row is copied in at next_row_, so rows must come top-down, one per call.
void picture_sink::row(const uint8_t* rgba) {
  if (next_row_ >= out_.height) return;
  const size_t stride = size_t{out_.width} * 4;
  std::memcpy(out_.pixels.data() + next_row_ * stride, rgba, stride);
  ++next_row_;
}

}  // namespace iconmill
