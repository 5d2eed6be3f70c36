// The root made the square of an icon size, as the Windows build hands its
// documents to libvips. That librsvg draws the result as the tool fits the
// original is held by square_viewport_check.py, with rsvg-convert.

#include "image/svg/square_viewport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/svg/svg_sniff.h"

namespace iconmill {
namespace {

std::string squared(const std::string& document, uint32_t size) {
  const markup_root root =
      find_markup_root({reinterpret_cast<const uint8_t*>(document.data()), document.size()});
  std::string out = "(unchanged)";
  if (!square_viewport(document, root.tag, size, out)) return "(left to the renderer)";
  return out;
}

struct rewrite_case {
  const char* name;
  std::string document;
  std::string want;
};

void PrintTo(const rewrite_case& c, std::ostream* os) { *os << c.name; }

class SquareViewport : public ::testing::TestWithParam<rewrite_case> {};

TEST_P(SquareViewport, GivesTheRootTheSquaresSizeOrLeavesTheFitToTheRenderer) {
  EXPECT_EQ(squared(GetParam().document, 48), GetParam().want);
}

const std::string svg_ns = "xmlns=\"http://www.w3.org/2000/svg\"";
const std::string left = "(left to the renderer)";

INSTANTIATE_TEST_SUITE_P(
    Table, SquareViewport,
    ::testing::Values(
        rewrite_case{"ViewBoxKeptSizeReplaced",
                     "<svg " + svg_ns + " width=\"90\" height='30' viewBox=\"0 0 90 30\"/>",
                     "<svg width=\"48\" height=\"48\" " + svg_ns + "   viewBox=\"0 0 90 30\"/>"},
        rewrite_case{"ViewBoxOnly", "<svg viewBox=\"10 -5 40 23\"><g/></svg>",
                     "<svg width=\"48\" height=\"48\" viewBox=\"10 -5 40 23\"><g/></svg>"},
        rewrite_case{"SizeOnlyGetsItsViewBox", "<svg width=\"42\" height=\"25px\">",
                     "<svg width=\"48\" height=\"48\" viewBox=\"0 0 42 25\"  >"},
        rewrite_case{"PhysicalUnitsAt96AnInch", "<svg width=\"0.5in\" height=\"36pt\">",
                     "<svg width=\"48\" height=\"48\" viewBox=\"0 0 48 48\"  >"},
        rewrite_case{"AViewBoxThatIsNotFourNumbersCountsForNone",
                     "<svg width=\"55px\" height=\"55px\" viewBox=\"0px, 0px, 55px, 55px\">",
                     "<svg width=\"48\" height=\"48\" viewBox=\"0 0 55 55\"   >"},
        rewrite_case{"AfterItsProlog",
                     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY a \"b\">]>"
                     "<!-- <svg width=\"1\" height=\"1\"> -->\n<svg viewBox=\"0,0,8,8\">",
                     "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY a \"b\">]>"
                     "<!-- <svg width=\"1\" height=\"1\"> -->\n"
                     "<svg width=\"48\" height=\"48\" viewBox=\"0,0,8,8\">"},
        rewrite_case{"CentredAspectKept",
                     "<svg viewBox=\"0 0 2 1\" preserveAspectRatio=\"xMidYMid\">",
                     "<svg width=\"48\" height=\"48\" viewBox=\"0 0 2 1\" "
                     "preserveAspectRatio=\"xMidYMid\">"},
        // What librsvg alone can fit as Linux does.
        rewrite_case{"OtherAlignment", "<svg viewBox=\"0 0 2 1\" preserveAspectRatio=\"xMinYMin\">",
                     left},
        rewrite_case{"NoSizeAtAll", "<svg " + svg_ns + "><rect width=\"5\" height=\"5\"/></svg>",
                     left},
        rewrite_case{"RelativeSizeAndNoViewBox", "<svg width=\"100%\" height=\"2em\">", left},
        rewrite_case{"SizeFromAnEntity", "<svg width=\"&w;\" height=\"4\">", left},
        rewrite_case{"WidthTwice", "<svg width=\"4\" width=\"5\" height=\"4\">", left},
        rewrite_case{"CutShort", "<svg width=\"4\" height=\"4", left},
        rewrite_case{"Utf16", std::string("\xFF\xFE<\0s\0v\0g\0 \0/\0>\0", 16), left}),
    [](const auto& p) { return std::string(p.param.name); });

// A document fitted by what it draws: the view found for it becomes its
// viewBox, centred, whatever its root said of its size and alignment.
TEST(SquareViewport, AGivenViewReplacesTheRootsOwn) {
  const std::string document =
      "<svg width=\"10\" viewBox=\"0 0 1 1\" preserveAspectRatio=\"none\" id=\"r\"><g/></svg>";
  std::string out;
  ASSERT_TRUE(square_viewport(document, 0, 16, view_box{-2.5, 3, 100, 0.125}, out));
  EXPECT_EQ(out,
            "<svg width=\"16\" height=\"16\" viewBox=\"-2.5 3 100 0.125\" "
            "preserveAspectRatio=\"xMidYMid meet\"    id=\"r\"><g/></svg>");
}

// The Linux build hands librsvg its documents as they are, but for a viewBox
// that is not four numbers, which goes.
TEST(SquareViewport, OnlyABrokenViewBoxIsDropped) {
  std::string out = "(unchanged)";
  EXPECT_TRUE(without_broken_viewbox(
      "<svg width=\"55px\" viewBox=\"0px, 0px, 55px, 55px\" id=\"a\">", 0, out));
  EXPECT_EQ(out, "<svg width=\"55px\"  id=\"a\">");
  out = "(unchanged)";
  EXPECT_FALSE(without_broken_viewbox("<svg viewBox=\"0,0 55 55\">", 0, out));
  EXPECT_FALSE(without_broken_viewbox("<svg width=\"55\">", 0, out));
  EXPECT_EQ(out, "(unchanged)");
}

}  // namespace
}  // namespace iconmill
