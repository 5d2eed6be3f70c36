#pragma once
// An SVG document whose root is made a square of the icon size, so that a
// renderer that draws a document at its own size (libvips) draws it as the
// tool fits a document into a square: its viewBox, or its width and height,
// fitted whole and centred, at the same fractional offsets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace iconmill {

// `document` with its root start tag, which begins at `tag`, given width and
// height of `size` px and, when it has no viewBox, one of its own width and
// height in px (physical units at 96 px an inch), in place of one that is
// not four numbers. False, and `out` left as
// it is, when the root's attributes leave the fit to the renderer: no
// viewBox and no absolute width and height (the drawing's extent decides),
// an entity in one of them, a preserveAspectRatio other than the centred
// default, or a tag this does not follow.
bool square_viewport(std::string_view document, size_t tag, uint32_t size, std::string& out);

// The root's width and height when both are absolute lengths (in px, at 96
// an inch), whatever their values; nullopt else.
std::optional<std::pair<double, double>> absolute_size(std::string_view document, size_t tag);

// `document` without its root's viewBox when that is not four numbers
// ("0px, 0px, 55px, 55px", as some editors write it): browsers ignore such
// a viewBox and draw the document at its width and height, where librsvg
// 2.54 draws nothing. False, and `out` left as it is, when there is none to
// drop.
bool without_broken_viewbox(std::string_view document, size_t tag, std::string& out);

// An area of a document's user space.
struct view_box {
  double x, y, width, height;
};

// The same with `view` as the root's viewBox, fitted whole and centred
// whatever the root says: for a document whose fit is its drawing's extent,
// found by drawing it. False only for a tag this does not follow.
bool square_viewport(std::string_view document, size_t tag, uint32_t size, const view_box& view,
                     std::string& out);

}  // namespace iconmill
