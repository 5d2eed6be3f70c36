// SVG end to end: documents recognised however they begin, and librsvg
// loaded only when an SVG arrives, reported by name when it is missing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

namespace fs = std::filesystem;

const std::string svg_body =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"12\">"
    "<rect x=\"1\" y=\"1\" width=\"22\" height=\"10\" fill=\"#2a7\" fill-opacity=\"0.7\"/></svg>\n";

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

// However the document begins, it is an SVG: an icon with every size.
TEST_P(CliSvg, IsRecognisedByItsContent) {
  const svg_input& c = GetParam();
  temp_dir dir;
  write_file(dir / c.name, c.file);
  const process_result r = run_iconmill({c.name}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.out, "");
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
  EXPECT_EQ(r.err, refused);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"svg.svg", "svg.svg.ico", "xhtml.svg"}));
  EXPECT_TRUE(is_icon_with_every_size(dir / "svg.svg.ico"));
}

// A document that gives nothing to draw is refused with what it is, and
// nothing is written for it; an SVG after it in the run converts.
struct empty_svg {
  const char* name;
  std::string document;
  std::string reason;  // after "iconmill: doc.svg: "
};

void PrintTo(const empty_svg& c, std::ostream* os) { *os << c.name; }

class CliSvgEmpty : public ::testing::TestWithParam<empty_svg> {};

TEST_P(CliSvgEmpty, IsRefusedAsDrawingNothing) {
  const empty_svg& c = GetParam();
  temp_dir dir;
  write_file(dir / "doc.svg", c.document);
  write_file(dir / "next.svg", svg_body);
  const process_result r = run_iconmill({"doc.svg", "next.svg"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "iconmill: doc.svg: " + c.reason + "\n");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"doc.svg", "next.svg", "next.svg.ico"}));
  EXPECT_TRUE(is_icon_with_every_size(dir / "next.svg.ico"));
}

const std::string nothing_drawn =
    "the picture has no pixels: SVG: the document has no size of its own and draws nothing";

INSTANTIATE_TEST_SUITE_P(
    Table, CliSvgEmpty,
    ::testing::Values(
        empty_svg{"NoSizeAndNoContent", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n",
                  nothing_drawn},
        empty_svg{"NoSizeAndAnEmptyShape",
                  "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"0\" "
                  "height=\"5\"/><g/></svg>\n",
                  nothing_drawn},
        // Its ink is the one unit square, so it would be drawn at 256 times its
        // own scale, where librsvg refuses the filter's surface ("rendering
        // error: InvalidSize"); a kernel of zeros leaves nothing of it.
        empty_svg{"NoSizeAndAFilterThatLeavesNothing",
                  "<svg xmlns=\"http://www.w3.org/2000/svg\"><filter id=\"f\"><feConvolveMatrix "
                  "kernelMatrix=\"0 0 0 0 0 0 0 0 0\"/></filter><rect width=\"1\" height=\"1\" "
                  "filter=\"url(#f)\"/></svg>\n",
                  nothing_drawn},
        empty_svg{"ZeroWidth",
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"16\"><rect "
                  "width=\"16\" height=\"16\"/></svg>\n",
                  "the picture has no pixels: SVG: the document is 0 x 16 pixels"}),
    [](const auto& p) { return std::string(p.param.name); });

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

// The Windows build's rasters never pay for libvips either: only its drawing
// worker loads it, at the first SVG of a run, once for all of them. Wine's
// trace of loaded DLLs names each load with the loading thread.
TEST(CliSvgLoading, WindowsLoadsLibvipsInItsWorkerOnlyWhenAnSvgArrives) {
  if (!windows_build) GTEST_SKIP() << "the Windows build's worker";
  temp_dir dir;
  write_file(dir / "a.png", sample_png());
  write_file(dir / "b.svg", svg_body);
  write_file(dir / "c.svgz", make_gzip(svg_body));
  const auto loads = [&](const std::vector<std::string>& files) {
    std::vector<std::string> args = {"WINEDEBUG=+loaddll", launcher, binary};
    args.insert(args.end(), files.begin(), files.end());
    const process_result r = run_process("/usr/bin/env", args, {.cwd = dir.path().string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> loaded;  // "<thread> <file name>"
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(":trace:loaddll:build_module Loaded L\"");
      if (at == std::string::npos) continue;
      const size_t name = line.find_last_of('\\') + 1;
      loaded.push_back(line.substr(0, at) + " " + line.substr(name, line.find('"', name) - name));
    }
    return loaded;
  };
  const auto count = [](const std::vector<std::string>& loaded, const std::string& file) {
    return std::count_if(loaded.begin(), loaded.end(),
                         [&](const std::string& l) { return l.ends_with(" " + file); });
  };
  const std::vector<std::string> png_only = loads({"a.png"});
  EXPECT_EQ(count(png_only, "libvips-42.dll"), 0);
  EXPECT_EQ(count(png_only, "iconmill-worker.exe"), 0);
  const std::vector<std::string> mixed = loads({"a.png", "b.svg", "c.svgz"});
  ASSERT_EQ(count(mixed, "libvips-42.dll"), 1);
  ASSERT_EQ(count(mixed, "iconmill-worker.exe"), 1);
  const auto thread_of = [&](const std::string& file) {
    const auto l = std::find_if(mixed.begin(), mixed.end(),
                                [&](const std::string& s) { return s.ends_with(" " + file); });
    return l->substr(0, l->find(' '));
  };
  EXPECT_EQ(thread_of("libvips-42.dll"), thread_of("iconmill-worker.exe"));
  EXPECT_NE(thread_of("libvips-42.dll"), thread_of("iconmill.exe"));
  for (const char* icon : {"a.png.ico", "b.svg.ico", "c.svgz.ico"}) {
    EXPECT_TRUE(is_icon_with_every_size(dir / icon)) << icon;
  }
}

// iconmill.exe without what draws its SVGs beside it (libvips-42.dll, or the
// worker that loads it): each SVG fails with what is missing, and the other
// files convert.
TEST(CliSvgLoading, WindowsWithoutItsDrawingFilesNamesWhatIsMissing) {
  if (!windows_build) GTEST_SKIP() << "the Windows build's zip";
  const fs::path built = fs::path(binary).parent_path();
  struct missing_case {
    const char* left_out;
    std::string reason_starts, reason_ends;
  };
  const missing_case cases[] = {
      {"libvips-42.dll",
       "cannot load the library for this format: SVG is drawn with librsvg inside libvips: it "
       "comes with iconmill.exe in its zip: put libvips-42.dll back beside iconmill.exe (",
       "libvips-42.dll: Module not found (error 126))"},
      {"iconmill-worker.exe", "out of memory: SVG: cannot start a process to draw it: ",
       "iconmill-worker.exe: No such file or directory"},
  };
  for (const missing_case& c : cases) {
    SCOPED_TRACE(c.left_out);
    temp_dir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const char* file :
         {"iconmill.exe", "iconmill-worker.exe", "libvips-42.dll", "bcryptprimitives.dll"}) {
      if (std::string(file) != c.left_out) fs::copy_file(built / file, bin / file);
    }
    write_file(dir / "a.svg", svg_body);
    write_file(dir / "b.png", sample_png());
    write_file(dir / "c.svgz", make_gzip(svg_body));
    const process_result r =
        run_process(launcher, {(bin / "iconmill.exe").string(), "a.svg", "b.png", "c.svgz"},
                    {.cwd = dir.path().string()});
    EXPECT_EQ(r.exit_status, 1);
    std::istringstream lines(r.err);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 2u) << r.err;
    for (size_t i = 0; i < 2; ++i) {
      const std::string start = "iconmill: " + std::string(i == 0 ? "a.svg" : "c.svgz") + ": ";
      EXPECT_TRUE(got[i].starts_with(start + c.reason_starts)) << got[i];
      EXPECT_TRUE(got[i].ends_with(c.reason_ends)) << got[i];
    }
    EXPECT_TRUE(is_icon_with_every_size(dir / "b.png.ico"));
    EXPECT_FALSE(fs::exists(dir / "a.svg.ico"));
  }
}

// The processes, other than `tool`, whose working directory is `dir` and
// whose command line names iconmill: the tool's drawing worker (a fork of
// it on Linux; under Wine, iconmill-worker.exe, which Wine starts apart
// from the tool's own Unix process).
std::vector<pid_t> workers_in(const fs::path& dir, pid_t tool) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    std::error_code link;
    if (pid == tool || fs::read_symlink(entry.path() / "cwd", link) != dir || link) continue;
    std::string cmdline;
    try {
      cmdline = read_file((entry.path() / "cmdline").string());
    } catch (const std::exception&) {
      continue;  // it ended between the listing and the reading (ESRCH)
    }
    if (cmdline.find("iconmill") == std::string::npos) continue;
    found.push_back(pid);
  }
  return found;
}

// The drawing worker never outlives the run, however the run ends: killed
// in the middle of a long drawing, the tool takes its worker with it (on
// Linux by the kernel's parent-death signal, on Windows by the job object
// and the worker's wait on the tool).
TEST(CliSvgLoading, TheWorkerEndsWithTheTool) {
  temp_dir dir;
  write_file(dir / "long.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" "
             "height=\"64\"><text y=\"20\">" +
                 std::string(30000, 'A') + "</text></svg>\n");
  std::vector<std::string> words = command({"long.svg"});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t tool = 0;
  ASSERT_EQ(posix_spawnp(&tool, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const fs::path where = fs::canonical(dir.path());
  std::vector<pid_t> workers;
  for (int i = 0; i < 200 && workers.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    workers = workers_in(where, tool);
  }
  // Killed once the worker has had time to start drawing (the document
  // takes 30 s and more): under Wine, a tool killed while Wine is still
  // starting a process leaves that process waiting on its own start-up for
  // good, which says nothing of Windows or of the tool.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  ASSERT_FALSE(workers.empty()) << "no drawing worker was seen";
  for (int i = 0; i < 100 && !workers_in(where, tool).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(workers_in(where, tool), std::vector<pid_t>{}) << "the worker outlived the tool";
}

// A document stopped at a bound ends the process that draws SVGs; the next
// SVG of the run starts another, and converts.
TEST(CliSvgLoading, AnSvgStoppedAtABoundDoesNotStopTheNext) {
  temp_dir dir;
  // A million rectangles: more memory than a drawing may have, with every
  // librsvg (the Windows build's refuses entity bombs as it parses them).
  std::string bomb = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">";
  for (int i = 0; i < 1000000; ++i) bomb += "<rect width=\"1\" height=\"1\"/>";
  bomb += "</svg>";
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
