// SVG end to end: documents recognised however they begin, and librsvg
// loaded only when an SVG arrives, reported by name when it is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

const std::string svg_body =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"12\">"
    "<rect x=\"1\" y=\"1\" width=\"22\" height=\"10\" fill=\"#2a7\" fill-opacity=\"0.7\"/></svg>\n";

const std::string windows_refusal =
    "unsupported image: SVG is drawn by the Linux build only; the Windows build has no SVG "
    "renderer";

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// As Illustrator writes it: the namespaces declared as entities of the
// internal subset, the root's xmlns and xmlns:xlink their references.
std::string illustrator_style(const std::string& ns_svg) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!-- Generator: Adobe Illustrator 12.0.1, SVG Export Plug-In -->\n"
         "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
         "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [\n"
         "\t<!ENTITY ns_svg \"" +
         ns_svg +
         "\">\n"
         "\t<!ENTITY ns_xlink \"http://www.w3.org/1999/xlink\">\n"
         "]>\n"
         "<svg version=\"1.1\" id=\"Icon\" xmlns=\"&ns_svg;\" xmlns:xlink=\"&ns_xlink;\" "
         "width=\"24\" height=\"12\"\n\t viewBox=\"0 0 24 12\" xml:space=\"preserve\">\n"
         "<rect id=\"r\" x=\"1\" y=\"1\" width=\"10\" height=\"10\" fill=\"#2a7\"/>\n"
         "<use xlink:href=\"#r\" x=\"12\"/>\n</svg>\n";
}

std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct svg_input {
  const char* name;  // also the file's name: recognition never looks at it
  std::vector<uint8_t> file;
};

void PrintTo(const svg_input& c, std::ostream* os) { *os << c.name; }

class CliSvg : public ::testing::TestWithParam<svg_input> {};

// However the document begins, it is an SVG: an icon with every size on
// Linux; on Windows, a refusal that says why.
TEST_P(CliSvg, IsRecognisedByItsContent) {
  const svg_input& c = GetParam();
  temp_dir dir;
  write_file(dir / c.name, c.file);
  const process_result r = run_iconmill({c.name}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.out, "");
  if (windows_build) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "iconmill: " + std::string(c.name) + ": " + windows_refusal + "\n");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{c.name});
    return;
  }
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_icon_with_every_size(dir / (std::string(c.name) + ".ico")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliSvg,
    ::testing::Values(
        svg_input{"plain.svg", bytes(svg_body)},
        svg_input{"bom.svg", bytes("\xEF\xBB\xBF" + svg_body)},
        svg_input{"doctype.svg", bytes("<?xml version=\"1.0\" standalone=\"no\"?>\n"
                                       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                                       "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n" +
                                       svg_body)},
        svg_input{
            "comments.svg",
            bytes("<!-- a comment -->\n<?xml-stylesheet type=\"text/css\"?>\n<!-- and another "
                  "-->\n" +
                  svg_body)},
        svg_input{"illustrator.svg", bytes(illustrator_style("http://www.w3.org/2000/svg"))},
        svg_input{"utf16.svg",
                  bytes(utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + svg_body))},
        svg_input{"named-like-a.png", bytes(svg_body)},
        svg_input{"compressed.svgz", make_gzip(svg_body)},
        svg_input{"no-extension", make_gzip(svg_body)}),
    [](const auto& p) {
      std::string name = p.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A namespace declared through an entity is told by the entity's value: an
// <svg> so put in XHTML's is refused with what it is, on either build, and
// the next file converts.
TEST(CliSvgEntities, ANamespaceFromAnEntityIsToldByItsValue) {
  temp_dir dir;
  write_file(dir / "xhtml.svg", illustrator_style("http://www.w3.org/1999/xhtml"));
  write_file(dir / "svg.svg", illustrator_style("http://www.w3.org/2000/svg"));
  const process_result r = run_iconmill({"xhtml.svg", "svg.svg"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const std::string refused =
      "iconmill: xhtml.svg: not an image in a supported format: a document whose root element "
      "<svg> is in the namespace \"http://www.w3.org/1999/xhtml\", not in SVG's\n";
  if (windows_build) {
    EXPECT_EQ(r.err, refused + "iconmill: svg.svg: " + windows_refusal + "\n");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"svg.svg", "xhtml.svg"}));
    return;
  }
  EXPECT_EQ(r.err, refused);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"svg.svg", "svg.svg.ico", "xhtml.svg"}));
  EXPECT_TRUE(is_icon_with_every_size(dir / "svg.svg.ico"));
}

// Rasters never pay for librsvg: it is loaded at the first SVG of a run, and
// once for all of them (by the process that draws them).
TEST(CliSvgLoading, LibrsvgIsLoadedOnlyWhenAnSvgArrives) {
  if (!native_linux_binary()) GTEST_SKIP() << "the Linux loader's trace of a native binary";
  temp_dir dir, traces;
  write_file(dir / "a.png", sample_png());
  write_file(dir / "b.svg", svg_body);
  write_file(dir / "c.svg", svg_body);
  const std::string trace_to = "LD_DEBUG_OUTPUT=" + (traces / "png");
  const process_result png_only =
      run_with_environment(dir.path(), {"LD_DEBUG=files", trace_to}, {"a.png"});
  EXPECT_EQ(png_only.exit_status, 0);
  EXPECT_EQ(library_loads(traces.path(), "librsvg-2.so.2"), 0u);
  std::filesystem::remove_all(traces.path());
  std::filesystem::create_directory(traces.path());
  const process_result mixed =
      run_with_environment(dir.path(), {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (traces / "mixed")},
                           {"a.png", "b.svg", "c.svg"});
  EXPECT_EQ(mixed.exit_status, 0);
  EXPECT_EQ(library_loads(traces.path(), "librsvg-2.so.2"), 1u);
  for (const char* icon : {"a.png.ico", "b.svg.ico", "c.svg.ico"}) {
    EXPECT_TRUE(is_icon_with_every_size(dir / icon)) << icon;
  }
}

// Without librsvg every SVG fails with a message that says what to install;
// the rasters around them convert.
TEST(CliSvgLoading, MissingLibrsvgIsNamedAndRastersStillConvert) {
  if (!native_linux_binary()) GTEST_SKIP() << "preloads a library into the native binary";
  if (sanitized) GTEST_SKIP() << "the sanitizer runtime must be the first library loaded";
  temp_dir dir;
  write_file(dir / "a.svg", svg_body);
  write_file(dir / "b.png", sample_png());
  write_file(dir / "c.svgz", make_gzip(svg_body));
  const process_result r =
      run_with_environment(dir.path(), {"LD_PRELOAD=" HIDE_LIBRARY}, {"a.svg", "b.png", "c.svgz"});
  const std::string reason =
      ": cannot load the library for this format: SVG is drawn with librsvg: install Debian's "
      "package librsvg2-2 (librsvg-2.so.2-is-not-installed: cannot open shared object file: No "
      "such file or directory)\n";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "iconmill: a.svg" + reason + "iconmill: c.svgz" + reason);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"a.svg", "b.png", "b.png.ico", "c.svgz"}));
}

// A document stopped at a bound ends the process that draws SVGs; the next
// SVG of the run starts another, and converts.
TEST(CliSvgLoading, AnSvgStoppedAtABoundDoesNotStopTheNext) {
  if (windows_build) GTEST_SKIP() << "the Windows build refuses every SVG";
  temp_dir dir;
  // One entity of a MiB referenced 30,000 times: 30 GiB of text.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"" +
                     std::string(1 << 20, 'A') + "\">]><svg xmlns=\"http://www.w3.org/2000/svg\"" +
                     " width=\"8\" height=\"8\"><desc>";
  for (int i = 0; i < 30000; ++i) bomb += "&a;";
  bomb += "</desc></svg>";
  write_file(dir / "bomb.svg", bomb);
  write_file(dir / "a.svg", svg_body);
  write_file(dir / "b.svg", svg_body);
  const process_result r =
      run_iconmill({"a.svg", "bomb.svg", "b.svg"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  // Its memory bound, or under the sanitizers perhaps its time bound first.
  EXPECT_TRUE(r.err.starts_with("iconmill: bomb.svg: picture too large: SVG: drawing it "))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(is_icon_with_every_size(dir / "a.svg.ico"));
  EXPECT_TRUE(is_icon_with_every_size(dir / "b.svg.ico"));
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"a.svg", "a.svg.ico", "b.svg", "b.svg.ico", "bomb.svg"}));
}

}  // namespace
}  // namespace iconmill::test
