#pragma once
// The drawing of a PDF's first page: what the PDF drawing worker
// (decode_pdf.cc) calls for each document.

#include <cstdint>
#include <span>

#include "image/error.h"

namespace iconmill {

// Draws the first page of `document` at each of `sizes`, its crop box as
// the page is shown (turned by its /Rotate) fitted whole and centred in a
// transparent square, as straight RGBA: the squares one after another from
// `pixels`, which holds their bytes, zero filled.
error draw_pdf_document(std::span<const uint8_t> document, std::span<const uint32_t> sizes,
                        uint8_t* pixels);

}  // namespace iconmill
