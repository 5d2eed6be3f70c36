// JPEG XL and JPEG 2000 end to end: files made by cjxl and opj_compress
// convert; each library is loaded only when its format arrives; a missing
// one is named with its package and the other files convert.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

// Makes `out` from a PNG of the test pattern with cjxl (.jxl) or
// opj_compress (.jp2, .j2k).
bool make_with_tool(const temp_dir& dir, const std::string& out) {
  // Any name not ending in .jxl goes to opj_compress, so .jp2 and .j2k are both made by it, each
  // from the extension of its output name.
  const bool jxl = out.ends_with(".jxl");
  const std::string tool = jxl ? "/usr/bin/cjxl" : "/usr/bin/opj_compress";
  if (access(tool.c_str(), X_OK) != 0) {
    // A missing encoder fails the test and names the package that holds it. It does not skip, and
    // the false result tells the caller to stop.
    ADD_FAILURE() << tool << " is missing: install Debian's package "
                  << (jxl ? "libjxl-tools" : "libopenjp2-tools");
    return false;
  }
  // The source PNG is named after its output, so that several outputs made in one directory never
  // share a source.
  const std::string png = dir / (out + ".source.png");
  write_bytes(png, make_png(make_pattern(37, 23, true)));
  const process_result r = jxl ? run_process(tool, {png, dir / out})
                               : run_process(tool, {"-i", png, "-o", dir / out, "-n", "3"});
  // The source is removed so that the directory listings checked later hold only the files the
  // tests expect.
  std::filesystem::remove(png);
  // The failure carries the tool's standard error, then its standard output.
  if (r.exit_status != 0) ADD_FAILURE() << tool << " failed: " << r.err << r.out;
  return r.exit_status == 0;
}

TEST(CliJxlJp2, FilesOfTheLibrariesOwnEncodersConvertLoadingEachLibraryOnce) {
  // The LD_DEBUG traces are written by the loader only when this system's own binary is started
  // directly.
  if (!native_linux_binary()) GTEST_SKIP() << "reads the Linux loader's trace";
  temp_dir dir, traces;
  // Two .jxl files, and two files of openjpeg's formats, let a count of one show that a library is
  // loaded once for the run, not once per file.
  for (const char* name : {"a.jxl", "c.jp2", "d.j2k", "e.jxl"}) {
    // make_with_tool has already recorded the failure, so the test just ends.
    if (!make_with_tool(dir, name)) return;
  }
  write_file(dir / "b.png", sample_png());
  // A run of only a PNG must load neither library, since each is loaded only when its format
  // arrives.
  const process_result png_only = run_with_environment(
      dir.path(), {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (traces / "png")}, {"b.png"});
  EXPECT_EQ(png_only.exit_status, 0);
  EXPECT_EQ(library_loads(traces.path(), "libjxl.so.0.7"), 0u);
  EXPECT_EQ(library_loads(traces.path(), "libopenjp2.so.7"), 0u);
  // The first run's traces are removed so the second count is not mixed with them. The directory
  // is made again because the loader writes its trace files into it.
  std::filesystem::remove_all(traces.path());
  std::filesystem::create_directory(traces.path());
  // b.png sits between the two .jxl files, so their library must stay loaded across a file of
  // another format.
  const process_result r =
      run_with_environment(dir.path(), {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (traces / "all")},
                           {"a.jxl", "b.png", "c.jp2", "d.j2k", "e.jxl"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Converting every file must leave standard error empty.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(library_loads(traces.path(), "libjxl.so.0.7"), 1u);
  EXPECT_EQ(library_loads(traces.path(), "libopenjp2.so.7"), 1u);
  for (const char* icon : {"a.jxl.ico", "b.png.ico", "c.jp2.ico", "d.j2k.ico", "e.jxl.ico"}) {
    EXPECT_TRUE(is_icon_with_every_size(dir / icon)) << icon;
  }
}

TEST(CliJxlJp2, MissingLibrariesAreNamedAndRastersStillConvert) {
  // LD_PRELOAD reaches only the native binary when it is started directly.
  if (!native_linux_binary()) GTEST_SKIP() << "preloads a library into the native binary";
  // A preloaded library would come ahead of the sanitizer runtime in the load order.
  if (sanitized) GTEST_SKIP() << "the sanitizer runtime must be the first library loaded";
  temp_dir dir;
  for (const char* name : {"a.jxl", "c.jp2"}) {
    if (!make_with_tool(dir, name)) return;
  }
  write_file(dir / "b.png", sample_png());
  // HIDDEN_LIBRARIES lists both sonames. The expected messages show each dlopen failing on that
  // name with "-is-not-installed" appended.
  const process_result r = run_with_environment(
      dir.path(), {"LD_PRELOAD=" HIDE_LIBRARY, "HIDDEN_LIBRARIES=libjxl.so.0.7 libopenjp2.so.7"},
      {"a.jxl", "b.png", "c.jp2"});
  // The exit status is 1 when any file fails, even though b.png converts.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: a.jxl: cannot load the library for this format: JPEG XL is decoded with "
            "libjxl: install Debian's package libjxl0.7 (libjxl.so.0.7-is-not-installed: cannot "
            "open shared object file: No such file or directory)\n"
            "iconmill: c.jp2: cannot load the library for this format: JPEG 2000 is decoded with "
            "openjpeg: install Debian's package libopenjp2-7 (libopenjp2.so.7-is-not-installed: "
            "cannot open shared object file: No such file or directory)\n");
  // No icon is written for a refused file. b.png still converts even though it follows the refused
  // a.jxl.
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"a.jxl", "b.png", "b.png.ico", "c.jp2"}));
}

// The Windows build hands JPEG XL to Windows' codec, which Wine has not, and
// refuses JPEG 2000, for which Windows has none; the other files convert.
TEST(CliJxlJp2, WindowsNamesJxlsExtensionAndRefusesJpeg2000) {
  if (!windows_build) GTEST_SKIP() << "the Windows build's";
  temp_dir dir;
  // If a.jxl cannot be made, c.jp2 is not attempted.
  if (!make_with_tool(dir, "a.jxl") || !make_with_tool(dir, "c.jp2")) return;
  write_file(dir / "b.png", sample_png());
  // The tool is run with run_iconmill, so the configured launcher starts it.
  const process_result r = run_iconmill({"a.jxl", "b.png", "c.jp2"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: a.jxl: unsupported image: JPEG XL is read with Windows' own codec, the JPEG "
            "XL Image Extension: install it from the Microsoft Store\n"
            "iconmill: c.jp2: unsupported image: JPEG 2000 is not read on Windows, which has no "
            "codec for it\n");
  // The listing shows that only the PNG produced an icon.
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"a.jxl", "b.png", "b.png.ico", "c.jp2"}));
}

}  // namespace
}  // namespace iconmill::test
