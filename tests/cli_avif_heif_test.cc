// AVIF and HEIF end to end: files made by avifenc and heif-enc convert; each
// library is loaded only when its format arrives, and once; a missing one is
// named with its package; and nothing the codecs print about a broken stream
// reaches the terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

// Makes `out` from a PNG of the test pattern with avifenc or heif-enc (by the
// name's extension); false, with a failure naming the package, when the tool
// is missing or fails.
bool make_with_tool(const temp_dir& dir, const std::string& out, bool alpha = true) {
  const bool avif = out.ends_with(".avif");
  const std::string tool = avif ? "/usr/bin/avifenc" : "/usr/bin/heif-enc";
  if (access(tool.c_str(), X_OK) != 0) {
    ADD_FAILURE() << tool << " is missing: install Debian's package "
                  << (avif ? "libavif-bin" : "libheif-examples");
    return false;
  }
  const std::string png = dir / (out + ".source.png");
  write_bytes(png, make_png(make_pattern(37, 23, alpha)));
  const process_result r =
      avif ? run_process(tool, {png, dir / out}) : run_process(tool, {png, "-o", dir / out});
  std::filesystem::remove(png);
  if (r.exit_status != 0) ADD_FAILURE() << tool << " failed: " << r.err << r.out;
  return r.exit_status == 0;
}

// The Windows build hands AVIF and HEIF to Windows' own codecs. Where there
// are none (Wine has none), an AVIF is read by libheif inside libvips, in the
// worker, and a HEIF is refused with the extension to install; the other
// files convert.
TEST(CliAvifHeif, WindowsWithoutTheirCodecsReadsAvifAndNamesHeifsExtension) {
  if (!windows_build) GTEST_SKIP() << "the Windows build's";
  temp_dir dir;
  if (!make_with_tool(dir, "alpha.avif", true) || !make_with_tool(dir, "opaque.avif") ||
      !make_with_tool(dir, "x.heic")) {
    return;
  }
  write_bytes(dir / "x.png", make_png(make_pattern(37, 23, true)));
  const process_result r =
      run_iconmill({"alpha.avif", "x.heic", "opaque.avif", "x.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: x.heic: unsupported image: HEIF is read with Windows' own codec, the HEIF "
            "Image Extensions: install it from the Microsoft Store\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.heic.ico"));
  for (const char* icon : {"alpha.avif.ico", "opaque.avif.ico", "x.png.ico"}) {
    EXPECT_TRUE(is_icon_with_every_size(dir / icon)) << icon;
  }
}

TEST(CliAvifHeif, FilesOfTheLibrariesOwnEncodersConvert) {
  if (windows_build) GTEST_SKIP() << "the Linux build's decoders";
  temp_dir dir;
  const std::vector<std::string> names = {"alpha.avif", "opaque.avif", "alpha.heic", "opaque.heic"};
  for (const std::string& name : names) {
    if (!make_with_tool(dir, name, name.starts_with("alpha"))) return;
  }
  const process_result r = run_iconmill(names, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  for (const std::string& name : names) {
    EXPECT_TRUE(is_icon_with_every_size(dir / (name + ".ico"))) << name;
  }
}

// Rasters never pay for libavif or libheif and their codecs: each is loaded
// at the first file of its format, and once for all of them.
TEST(CliAvifHeif, EachLibraryIsLoadedOnlyWhenItsFormatArrives) {
  if (!native_linux_binary()) GTEST_SKIP() << "the Linux loader's trace of a native binary";
  temp_dir dir, traces;
  write_file(dir / "a.png", sample_png());
  for (const char* name : {"b.avif", "c.heic", "d.avif", "e.heic"}) {
    if (!make_with_tool(dir, name)) return;
  }
  const process_result png_only = run_with_environment(
      dir.path(), {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (traces / "png")}, {"a.png"});
  EXPECT_EQ(png_only.exit_status, 0);
  EXPECT_EQ(library_loads(traces.path(), "libavif.so.15"), 0u);
  EXPECT_EQ(library_loads(traces.path(), "libheif.so.1"), 0u);
  std::filesystem::remove_all(traces.path());
  std::filesystem::create_directory(traces.path());
  const process_result mixed =
      run_with_environment(dir.path(), {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (traces / "mixed")},
                           {"a.png", "b.avif", "c.heic", "d.avif", "e.heic"});
  EXPECT_EQ(mixed.exit_status, 0) << mixed.err;
  EXPECT_EQ(library_loads(traces.path(), "libavif.so.15"), 1u);
  EXPECT_EQ(library_loads(traces.path(), "libheif.so.1"), 1u);
  for (const char* icon : {"a.png.ico", "b.avif.ico", "c.heic.ico", "d.avif.ico", "e.heic.ico"}) {
    EXPECT_TRUE(is_icon_with_every_size(dir / icon)) << icon;
  }
}

// Without libavif or libheif every file of its format fails with a message
// that says what to install; the PNG among them converts.
TEST(CliAvifHeif, MissingLibrariesAreNamedAndRastersStillConvert) {
  if (!native_linux_binary()) GTEST_SKIP() << "preloads a library into the native binary";
  if (sanitized) GTEST_SKIP() << "the sanitizer runtime must be the first library loaded";
  temp_dir dir;
  for (const char* name : {"a.avif", "c.heic", "d.avif"}) {
    if (!make_with_tool(dir, name)) return;
  }
  write_file(dir / "b.png", sample_png());
  const process_result r = run_with_environment(dir.path(),
                                                {"LD_PRELOAD=" HIDE_LIBRARY,
                                                 "HIDDEN_LIBRARIES=libavif.so.15 "
                                                 "libheif.so.1"},
                                                {"a.avif", "b.png", "c.heic", "d.avif"});
  const std::string no_avif =
      ": cannot load the library for this format: AVIF is decoded with libavif: install Debian's "
      "package libavif15 (libavif.so.15-is-not-installed: cannot open shared object file: No "
      "such file or directory)\n";
  const std::string no_heif =
      ": cannot load the library for this format: HEIF is decoded with libheif: install Debian's "
      "package libheif1 (libheif.so.1-is-not-installed: cannot open shared object file: No such "
      "file or directory)\n";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "iconmill: a.avif" + no_avif + "iconmill: c.heic" + no_heif +
                       "iconmill: d.avif" + no_avif);
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"a.avif", "b.png", "b.png.ico", "c.heic", "d.avif"}));
}

// A file is read straight into the memory of the worker that its first
// bytes name, and stays there until that worker's next file: each icon of a
// run is the one its file makes alone, also for an AVIF whose major brand
// says HEIC (its first bytes name HEIF, its brands AVIF, whose worker
// decodes it from the HEIF worker's memory) between two HEIFs and an AVIF.
TEST(CliAvifHeif, EachFileOfARunMakesTheIconItMakesAlone) {
  if (windows_build) GTEST_SKIP() << "the Linux build's decoders";
  temp_dir dir;
  for (const char* name : {"a.heic", "b.avif", "d.heic"}) {
    if (!make_with_tool(dir, name, name[0] != 'd')) return;
  }
  std::string avif = read_file(dir / "b.avif");
  ASSERT_EQ(avif.substr(4, 8), "ftypavif");
  avif.replace(8, 4, "heic");
  write_file(dir / "c.avif", avif);
  const std::vector<std::string> names = {"a.heic", "c.avif", "d.heic", "b.avif"};
  std::vector<std::string> alone;
  for (const std::string& name : names) {
    const process_result r = run_iconmill({name}, {.cwd = dir.path().string()});
    EXPECT_EQ(r.exit_status, 0) << name << ": " << r.err;
    alone.push_back(read_file(dir / (name + ".ico")));
    std::filesystem::remove(dir / (name + ".ico"));
  }
  EXPECT_EQ(alone[1], alone[3]) << "the major brand changes nothing of the picture";
  const process_result r = run_iconmill(names, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_file(dir / (names[i] + ".ico")), alone[i]) << names[i];
  }
}

// A decoder that crashes or hoards memory in its worker fails its file with
// the worker's words; the files after it convert, those of its own format in
// a new worker.
TEST(CliAvifHeif, ADecoderThatCrashesOrHoardsFailsOnlyItsFile) {
  if (!native_linux_binary()) GTEST_SKIP() << "preloads a library into the native binary";
  if (sanitized) GTEST_SKIP() << "the sanitizer runtime must be the first library loaded";
  struct misbehaviour {
    const char* how;
    const char* avif;  // after "iconmill: a.avif: "
    const char* heif;
  };
  const misbehaviour cases[] = {
      {"crash", "damaged image: AVIF: libavif stopped on signal 11 (Segmentation fault)",
       "damaged image: HEIF: libheif stopped on signal 11 (Segmentation fault)"},
      {"hoard",
       "picture too large: AVIF: decoding it needs more than 1024 MiB of memory (the most one "
       "AVIF may take)",
       "picture too large: HEIF: decoding it needs more than 1024 MiB of memory (the most one "
       "HEIF may take)"},
  };
  for (const misbehaviour& c : cases) {
    for (const char* format : {"avif", "heic"}) {
      SCOPED_TRACE(std::string(c.how) + " " + format);
      temp_dir dir;
      const std::string first = std::string("a.") + format, second = std::string("c.") + format;
      if (!make_with_tool(dir, first) || !make_with_tool(dir, second)) return;
      write_file(dir / "b.png", sample_png());
      const process_result r = run_with_environment(
          dir.path(),
          {"LD_PRELOAD=" HIDE_LIBRARY, "HIDDEN_LIBRARIES=libavif.so.15 libheif.so.1",
           "STAND_IN=" MISBEHAVING_DECODER, std::string("MISBEHAVIOUR=") + c.how,
           "MISBEHAVE_ONCE=" + (dir / "misbehaved")},
          {first, "b.png", second});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "iconmill: " + first + ": " +
                           (std::string(format) == "avif" ? c.avif : c.heif) + "\n");
      EXPECT_TRUE(is_icon_with_every_size(dir / "b.png.ico"));
      EXPECT_TRUE(is_icon_with_every_size(dir / (second + ".ico")));
      EXPECT_FALSE(std::filesystem::exists(dir / (first + ".ico")));
    }
  }
}

// Two files that fuzzing found, kept as found: one on which libheif fails
// an assertion and aborts (before its decoding ran in a worker, that ended
// the whole run), and a grid that libheif takes gigabytes and half a minute
// over. What libheif makes of them changes with its Debian updates, so only
// what the tool promises is held: each fails alone, on one line, and the
// files after it convert.
TEST(CliAvifHeif, FilesThatRanAwayInLibheifFailAlone) {
  if (windows_build) GTEST_SKIP() << "Windows reads HEIF with its own codec";
  temp_dir dir;
  const std::vector<std::string> found = {"heif-libheif-assertion.heic", "heif-grid-runaway.heic"};
  for (const std::string& name : found) {
    std::filesystem::copy_file(std::filesystem::path(FUZZ_FOUND_DIR) / name, dir / name);
  }
  write_file(dir / "b.png", sample_png());
  write_file(dir / "d.png", sample_png());
  const process_result r =
      run_iconmill({found[0], "b.png", found[1], "d.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  const std::string first = "iconmill: " + found[0] + ": ";
  const std::string second = "iconmill: " + found[1] + ": ";
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_TRUE(r.err.starts_with(first)) << r.err;
  EXPECT_NE(r.err.find("\n" + second), std::string::npos) << r.err;
  EXPECT_TRUE(is_icon_with_every_size(dir / "b.png.ico"));
  EXPECT_TRUE(is_icon_with_every_size(dir / "d.png.ico"));
  for (const std::string& name : found)
    EXPECT_FALSE(std::filesystem::exists(dir / (name + ".ico")));
}

// A damaged stream, found by fuzzing, on which libde265 predicts from pixels
// it never wrote. What it reads there must not be what the file before it
// left in the worker's memory: the icon is the one the file makes alone.
TEST(CliAvifHeif, ADamagedStreamMakesTheSameIconAfterAnotherFile) {
  if (windows_build) GTEST_SKIP() << "Windows reads HEIF with its own codec";
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator fills memory in its own way";
  temp_dir dir;
  const std::string damaged = "heif-unwritten-pixels.heic";
  std::filesystem::copy_file(std::filesystem::path(FUZZ_FOUND_DIR) / damaged, dir / damaged);
  if (!make_with_tool(dir, "a.heic")) return;
  const process_result alone = run_iconmill({damaged}, {.cwd = dir.path().string()});
  ASSERT_EQ(alone.exit_status, 0) << alone.err;
  const std::string icon = read_file(dir / (damaged + ".ico"));
  std::filesystem::remove(dir / (damaged + ".ico"));
  const process_result after = run_iconmill({"a.heic", damaged}, {.cwd = dir.path().string()});
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(read_file(dir / (damaged + ".ico")), icon);
}

// A file whose stream the codec refuses, found by trying each byte of a box
// in turn: the box's first byte at which `breaks` holds, or none.
template <class Breaks>
bool break_box(std::vector<uint8_t>& file, const std::string& box, Breaks breaks) {
  const auto at = std::search(file.begin(), file.end(), box.begin(), box.end());
  if (at == file.end()) return false;
  const size_t start = size_t(at - file.begin()) + 4;
  for (size_t i = start; i < std::min(file.size(), start + 200); ++i) {
    const uint8_t kept = file[i];
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
      file[i] = value;
      if (breaks(file)) return true;
    }
    file[i] = kept;
  }
  return false;
}

// dav1d and libde265 print their complaints about a broken stream to
// standard error, as avifdec and heif-convert show; the tool's run shows only
// its own line.
TEST(CliAvifHeif, WhatTheCodecsPrintDoesNotReachTheTerminal) {
  if (windows_build) GTEST_SKIP() << "the Linux build's decoders";
  temp_dir dir;
  struct stream_case {
    const char* name;
    const char* box;      // where the stream's bytes are broken
    const char* decoder;  // the library's own tool, which lets the codec print
    const char* printed;  // what the codec prints
  };
  for (const stream_case& c :
       {stream_case{"broken.avif", "mdat", "/usr/bin/avifdec", "OBU"},
        stream_case{"broken.heic", "hvcC", "/usr/bin/heif-convert", "SPS error"}}) {
    SCOPED_TRACE(c.name);
    if (!make_with_tool(dir, c.name)) return;
    std::vector<uint8_t> file;
    {
      const std::string text = read_file(dir / c.name);
      file.assign(text.begin(), text.end());
    }
    const bool found = break_box(file, c.box, [&](const std::vector<uint8_t>& bytes) {
      write_bytes(dir / c.name, bytes);
      const process_result r = run_process(c.decoder, {dir / c.name, dir / "out.png"});
      return (r.err + r.out).find(c.printed) != std::string::npos;
    });
    ASSERT_TRUE(found) << "no byte of the " << c.box << " box makes the codec print " << c.printed;
    const process_result r = run_iconmill({c.name}, {.cwd = dir.path().string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with("iconmill: " + std::string(c.name) + ": damaged image: "))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace iconmill::test
