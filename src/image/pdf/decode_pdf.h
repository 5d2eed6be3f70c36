#pragma once
// PDF, and Adobe Illustrator files saved as PDF (which they are since
// Illustrator 9): the first page drawn with poppler at each icon size. Read
// by the Linux build only; the Windows build's decode_pdf() refuses it.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/library_words.h"

namespace iconmill {

extern const library_words pdf_library;

// A whole PDF file: its first page drawn at each of out.sizes() and put as
// squares. A sink that asks for no sizes is refused.
error decode_pdf(std::span<const uint8_t> bytes, icon_sink& out);

}  // namespace iconmill
