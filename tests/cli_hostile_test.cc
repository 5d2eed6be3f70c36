// The real binary against what a hostile or unlucky world sends: a folder of
// malformed files, writes that fail (a full disk, a read-only file system),
// interrupts, very long runs and argument lists, and names that try to
// steer the output elsewhere.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "temp_dir.h"

extern char** environ;

namespace iconmill::test {
namespace {

namespace fs = std::filesystem;

// ---- The folder of malformed files ------------------------------------------

struct malformed_case {
  std::string file;
  std::string reason;  // after "iconmill: FILE: "
  // The Windows build does not read the file's format itself, or lists
  // other formats in its refusal: its reason is its own.
  bool linux_only = false;
};

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.file; }

std::vector<malformed_case> malformed_cases() {
  std::vector<malformed_case> cases;
  std::ifstream table(std::string(MALFORMED_DIR) + "/messages.tsv");
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const size_t second = line.find('\t', tab + 1);
    cases.push_back({line.substr(0, tab), line.substr(tab + 1, second - tab - 1),
                     second != std::string::npos && line.substr(second + 1) == "linux-only"});
  }
  return cases;
}

class CliMalformed : public ::testing::TestWithParam<malformed_case> {};

// Refused with its own reason, exit status 1, nothing on standard output,
// and nothing written: neither an icon nor a temporary file, and an earlier
// icon left as it was. The bombs among them must be refused before their
// pictures are allocated: the whole process stays under 64 MiB.
TEST_P(CliMalformed, IsRefusedWithItsReasonAndNothingIsWritten) {
  const malformed_case& c = GetParam();
  for (bool earlier_icon : {false, true}) {
    SCOPED_TRACE(earlier_icon ? "with an earlier icon" : "alone");
    temp_dir dir;
    fs::copy_file(fs::path(MALFORMED_DIR) / c.file, dir.path() / c.file);
    std::set<std::string> expected = {c.file};
    if (earlier_icon) {
      write_file(dir / (c.file + ".ico"), "earlier icon");
      expected.insert(c.file + ".ico");
    }
    const process_result r = run_iconmill({c.file}, {.cwd = dir.path().string()});
    EXPECT_EQ(r.exit_status, 1);
    if (windows_build && c.linux_only) {
      EXPECT_TRUE(r.err.starts_with("iconmill: " + c.file + ": ")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "iconmill: " + c.file + ": " + c.reason + "\n");
      // Under an emulator the memory is the emulator's.
      if (!sanitized && native_linux_binary()) {
        EXPECT_LT(r.peak_rss_kib, 64 * 1024);
      }
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path()), expected);
    if (earlier_icon) {
      EXPECT_EQ(read_file(dir / (c.file + ".ico")), "earlier icon");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Folder, CliMalformed, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& p) {
                           std::string name = p.param.file;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(CliMalformedFolder, EveryFileHasItsReason) {
  std::set<std::string> files, listed;
  for (const auto& e : fs::directory_iterator(MALFORMED_DIR)) files.insert(e.path().filename());
  files.erase("messages.tsv");
  files.erase("make_malformed.py");
  for (const malformed_case& c : malformed_cases()) listed.insert(c.file);
  EXPECT_EQ(files, listed);
}

// A PNG whose only fault is the Adler-32 at the end of its zlib stream (its
// chunks' CRCs right) converts, to the icon of the intact file: the chunks'
// CRCs are what catch damage, the checksum is not compared.
TEST(CliHostile, PngWithAWrongAdler32ConvertsAsTheIntactFile) {
  const std::vector<uint8_t> intact = make_png(make_pattern(40, 24, true));
  // Rebuilt chunk by chunk, the last byte of the last IDAT's data flipped.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
  for (size_t at = 8; at + 12 <= intact.size();) {
    const size_t length = size_t{intact[at]} << 24 | size_t{intact[at + 1]} << 16 |
                          size_t{intact[at + 2]} << 8 | intact[at + 3];
    chunks.emplace_back(
        std::string(intact.begin() + at + 4, intact.begin() + at + 8),
        std::vector<uint8_t>(intact.begin() + at + 8, intact.begin() + at + 8 + length));
    at += length + 12;
  }
  size_t last_idat = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].first == "IDAT") last_idat = i;
  }
  ASSERT_EQ(chunks.back().first, "IEND");
  ASSERT_FALSE(chunks[last_idat].second.empty());
  chunks[last_idat].second.back() ^= 0x01;
  std::vector<uint8_t> wrong(intact.begin(), intact.begin() + 8);
  for (const auto& [type, data] : chunks) append_png_chunk(wrong, type, data);

  temp_dir dir;
  write_file(dir / "intact.png", intact);
  write_file(dir / "wrong-adler32.png", wrong);
  const process_result r =
      run_iconmill({"intact.png", "wrong-adler32.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_icon_with_every_size(dir / "wrong-adler32.png.ico"));
  EXPECT_TRUE(read_file(dir / "wrong-adler32.png.ico") == read_file(dir / "intact.png.ico"));
}

// A GIF's logical screen costs no data: a few dozen bytes may announce
// 8000 x 8000 pixels around a 4 x 4 frame. A valid file, converted; only
// the frame is held, the transparent rest is made a row at a time.
TEST(CliHostile, GifScreenFarLargerThanItsFrameTakesLittleMemory) {
  gif_frame frame;
  frame.left = 3000;
  frame.top = 5000;
  frame.width = 4;
  frame.height = 4;
  frame.indices.assign(16, 1);
  const std::vector<uint8_t> gif =
      make_gif(gif_spec{8000, 8000, {{0, 0, 0}, {255, 0, 0}}, {frame}});
  ASSERT_LT(gif.size(), 100u);
  temp_dir dir;
  write_file(dir / "screen.gif", gif);
  const process_result r = run_iconmill({"screen.gif"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(is_icon_with_every_size(dir / "screen.gif.ico"));
  if (native_linux_binary() && !sanitized) {
    EXPECT_LT(r.peak_rss_kib, 64 * 1024);
  }
}

// ---- Writes that fail -------------------------------------------------------

// A small tmpfs mounted on a fresh directory for as long as the object
// lives. Mounting needs privileges that not every machine grants: then
// `error` says why and the test is skipped.
class small_file_system {
 public:
  small_file_system(const std::string& path, const char* size) : path_(path) {
    fs::create_directory(path_);
    const std::string options = std::string("size=") + size;
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~small_file_system() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;

  bool remount_read_only() {
    return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
  }

  std::string error;

 private:
  std::string path_;
  bool mounted_ = false;
};

struct write_fault_case {
  const char* name;
  const char* size;  // of the file system
  bool read_only;    // remounted read-only once the input is in place
  std::string reason;
};

void PrintTo(const write_fault_case& c, std::ostream* os) { *os << c.name; }

class CliWriteFault : public ::testing::TestWithParam<write_fault_case> {};

TEST_P(CliWriteFault, KeepsTheEarlierIconByteForByteAndNoTemporaryFile) {
  if (windows_build) GTEST_SKIP() << "the file systems are mounted for the Linux build";
  const write_fault_case& c = GetParam();
  temp_dir dir;
  const std::string mount_point = dir / "disk";
  small_file_system disk(mount_point, c.size);
  if (!disk.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error;
  // The icon's small entries alone, uncompressed, take 96 KB: more than the
  // 64 KB file system holds.
  write_file(mount_point + "/x.png", sample_png(200));
  std::string earlier(5000, '\0');
  for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = char(i * 31 % 256);
  write_file(mount_point + "/x.png.ico", earlier);
  if (c.read_only) {
    ASSERT_TRUE(disk.remount_read_only()) << std::strerror(errno);
  }
  const process_result r = run_iconmill({"x.png"}, {.cwd = mount_point});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "iconmill: x.png: " + c.reason + "\n");
  EXPECT_TRUE(read_file(mount_point + "/x.png.ico") == earlier) << "the earlier icon changed";
  EXPECT_EQ(listing(mount_point), (std::set<std::string>{"x.png", "x.png.ico"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliWriteFault,
    ::testing::Values(write_fault_case{"DiskFullPartWay", "64k", false,
                                       "cannot write the icon: x.png.ico: No space left on device"},
                      write_fault_case{"ReadOnlyFileSystem", "1m", true,
                                       "cannot write the icon: x.png.ico: Read-only file system"}),
    [](const auto& p) { return std::string(p.param.name); });

// The icon goes beside its input, so a directory that is missing, or a file
// where a directory should be, stops the run at the input: nothing is
// written anywhere.
TEST(CliWriteFault, MissingDirectoryOrFileInItsPlaceIsReportedAtTheInput) {
  temp_dir dir;
  write_file(dir / "file", "a file, not a directory");
  const process_result r =
      run_iconmill({"missing/x.png", "file/x.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  if (!windows_build) {
    EXPECT_EQ(r.err,
              "iconmill: missing/x.png: cannot open the file: No such file or directory\n"
              "iconmill: file/x.png: cannot open the file: Not a directory\n");
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"file"}));
}

// ---- Long runs --------------------------------------------------------------

// Small inputs of every format, to be linked under many names.
std::vector<std::pair<std::string, std::vector<uint8_t>>> small_inputs() {
  gif_frame frame;
  frame.width = 20;
  frame.height = 16;
  for (int i = 0; i < 20 * 16; ++i) frame.indices.push_back(uint8_t(i % 3));
  const gif_spec gif{20, 16, {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}}, {frame}};
  return {{"png", sample_png(24)},
          {"jpg", make_jpeg(make_pattern(40, 30, false), 85, false)},
          {"gif", make_gif(gif)},
          {"webp", make_webp(make_pattern(24, 24, true), true)}};
}

// `count` hard links in `dir` to the small inputs, the formats taking turns;
// their names are `name(i)` + the format's extension.
std::vector<std::string> link_inputs(const temp_dir& dir, size_t count,
                                     const std::function<std::string(size_t)>& name) {
  const auto inputs = small_inputs();
  for (const auto& [ext, bytes] : inputs) write_file(dir / ("source." + ext), bytes);
  std::vector<std::string> args;
  for (size_t i = 0; i < count; ++i) {
    const std::string& ext = inputs[i % inputs.size()].first;
    args.push_back(name(i) + "." + ext);
    fs::create_hard_link(dir / ("source." + ext), dir / args.back());
  }
  return args;
}

size_t icons_in(const temp_dir& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".ico";
  return n;
}

// One run over 10,000 files keeps the memory of a run over 100 and never
// holds more than four descriptors: the standard three and the input or the
// icon being written (the input is closed before the icon is opened). The
// descriptor limit would stop a run that leaked one per file within a few
// files. In the sanitized build UndefinedBehaviorSanitizer's check of a
// virtual call probes the vtable's memory through a pipe of its own, opened
// and closed in the same moment, so a look at /proc may find two more.
TEST(CliLoad, TenThousandFilesInConstantMemoryAndDescriptors) {
  if (windows_build) GTEST_SKIP() << "descriptors are counted in /proc";
  temp_dir dir;
  const std::vector<std::string> args =
      link_inputs(dir, 10000, [](size_t i) { return "f" + std::to_string(100000 + i); });
  const run_options options{
      .cwd = dir.path().string(), .open_files_limit = 16, .watch_descriptors = true};
  // The peak resident set counts the executable's pages as well, and how
  // many of them are resident varies by a megabyte or more from run to run:
  // the largest of three short runs is the baseline.
  process_result few;
  for (int i = 0; i < 3; ++i) {
    process_result r = run_iconmill({args.begin(), args.begin() + 100}, options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    if (r.peak_rss_kib > few.peak_rss_kib) few = std::move(r);
  }
  const process_result all = run_iconmill(args, options);
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(icons_in(dir), args.size());
  for (size_t i = 0; i < args.size(); i += 997)
    EXPECT_TRUE(is_icon_with_every_size(dir / (args[i] + ".ico")));
  const int runtime_descriptors = sanitized ? 2 : 0;
  EXPECT_GE(all.most_descriptors, 3);
  EXPECT_LE(all.most_descriptors, 4 + runtime_descriptors);
  EXPECT_LE(all.last_descriptors, 4 + runtime_descriptors);
  std::cout << "[ measured ] 100 files: " << few.peak_rss_kib
            << " KiB; 10000 files: " << all.peak_rss_kib << " KiB, at most " << all.most_descriptors
            << " descriptors open, " << all.last_descriptors << " at the last look\n";
  RecordProperty("peak_kib_100", std::to_string(few.peak_rss_kib));
  RecordProperty("peak_kib_10000", std::to_string(all.peak_rss_kib));
  RecordProperty("most_descriptors", std::to_string(all.most_descriptors));
  if (!sanitized) {
    // 3 MiB over 10,000 files: a leak of 300 bytes a file exceeds it. The
    // executable's own pages, resident or not, make up the rest of the
    // spread between runs (the codec archives linked in are several MiB).
    EXPECT_LE(all.peak_rss_kib, few.peak_rss_kib + 3072);
  }
}

// An argument list a few KiB short of what the system lets a program be
// started with: long names, each its own file.
TEST(CliLoad, ArgumentListNearTheSystemLimit) {
  if (windows_build) GTEST_SKIP() << "the limit is the Linux kernel's";
  const long arg_max = sysconf(_SC_ARG_MAX);
  ASSERT_GT(arg_max, 0);
  // What execve() counts: every string with its terminator and a pointer to
  // it, for the arguments and the environment alike.
  size_t used = binary.size() + 1 + 2 * sizeof(char*);
  for (char** e = environ; *e; ++e) used += std::strlen(*e) + 1 + sizeof(char*);
  const size_t budget = size_t(arg_max) - used - 4096;
  const std::string stem(200, 'n');
  const size_t per_arg = stem.size() + 6 + 5 + 1 + sizeof(char*);  // stem, number, ".webp"
  temp_dir dir;
  const std::vector<std::string> args = link_inputs(
      dir, budget / per_arg, [&](size_t i) { return stem + std::to_string(100000 + i); });
  size_t total = 0;
  for (const std::string& a : args) total += a.size() + 1 + sizeof(char*);
  ASSERT_GE(total, budget * 97 / 100);
  const process_result r = run_iconmill(args, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0) << "a status of 127 is a failed exec: the list was too long";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(icons_in(dir), args.size());
  std::cout << "[ measured ] " << args.size() << " arguments, " << total << " of " << arg_max
            << " bytes; peak " << r.peak_rss_kib << " KiB\n";
}

// ---- Where the output goes --------------------------------------------------

// Whatever the names, each argument's only effect on the file system is
// the file argument + ".ico": names that look like options, hold newlines,
// spaces, shell or format syntax are names; links at the output path are
// replaced, never written through; a linked input's icon stays beside the
// link.
TEST(CliPaths, NoArgumentWritesAnywhereButItsOwnIconPath) {
  if (windows_build) GTEST_SKIP() << "names with newlines and links are POSIX matters";
  temp_dir root;
  const fs::path work = root.path() / "work", outside = root.path() / "outside";
  fs::create_directories(work);
  fs::create_directories(outside);
  write_file((outside / "real.png").string(), sample_png());
  write_file((outside / "victim").string(), "must stay");
  const std::vector<std::string> names = {"line\nbreak.png",
                                          "-",
                                          "--",
                                          "-o",
                                          "--output=../outside/x",
                                          " lead.png",
                                          "trail.png ",
                                          "tab\there.png",
                                          "$(touch pwned).png",
                                          "`id`.png",
                                          "*.png",
                                          "back\\slash.png",
                                          "semi;colon.png",
                                          "%s%n%x.png",
                                          "quote'\".png",
                                          "..png",
                                          ".hidden"};
  for (const std::string& n : names) write_file((work / n).string(), sample_png());
  fs::create_symlink("../outside/real.png", work / "link.png");
  write_file((work / "aimed.png").string(), sample_png());
  fs::create_symlink("../outside/victim", work / "aimed.png.ico");
  fs::create_symlink("../outside/not-there", work / "dangling.png.ico");
  write_file((work / "dangling.png").string(), sample_png());

  std::vector<std::string> args = names;
  args.insert(args.end(), {"link.png", "aimed.png", "dangling.png"});
  const std::set<std::string> before = listing(root.path());
  const process_result r = run_iconmill(args, {.cwd = work.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::set<std::string> expected = before;
  for (const std::string& a : args) expected.insert("work/" + a + ".ico");
  EXPECT_EQ(listing(root.path()), expected);
  for (const std::string& a : args) {
    EXPECT_FALSE(fs::is_symlink(work / (a + ".ico"))) << a;
    EXPECT_TRUE(is_icon_with_every_size((work / (a + ".ico")).string())) << a;
  }
  EXPECT_EQ(read_file((outside / "victim").string()), "must stay");
  EXPECT_FALSE(fs::exists(outside / "not-there"));
}

// A failure is one line on standard error whatever the name: control
// characters (newlines, terminal escapes) are shown as \xHH.
TEST(CliPaths, ControlCharactersInAReportedNameAreEscaped) {
  if (windows_build) GTEST_SKIP() << "Windows refuses such names before opening them";
  temp_dir dir;
  const process_result r =
      run_iconmill({"no\nsuch\x1b[31mfile\x7f.png", "t\tab.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: no\\x0asuch\\x1b[31mfile\\x7f.png: cannot open the file: No such file or "
            "directory\n"
            "iconmill: t\\x09ab.png: cannot open the file: No such file or directory\n");
}

}  // namespace
}  // namespace iconmill::test
