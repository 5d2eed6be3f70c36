/*
 * Tests the file layer. read_file loads whole regular files and refuses others with an error code
 * and a system detail. input_file, read_exact_at and input_source read at offsets, from a file or
 * from memory, and report when the file shrinks while in use. write_file_replacing reports
 * failures with the path, leaves no stray files behind, and creates files with the umask's
 * permissions.
 */
#include "image/sys/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "image/sys/file_io_source.h"
#include "temp_dir.h"

namespace iconmill {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;

// Byte vectors built from strings, so outputs can be compared with plain text literals.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReadFile, ReadsRegularFilesAndRefusesTheRest) {
  temp_dir dir;
  std::ofstream(dir / "data") << "abc";
  std::ofstream(dir / "empty");
  fs::create_directory(dir / "folder");
  // A FIFO shows that special files are refused as well as directories.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  std::vector<uint8_t> out;
  EXPECT_FALSE(read_file(dir / "data", out));
  EXPECT_EQ(out, bytes_of("abc"));
  // The same `out` is reused, so this checks that an empty file leaves it empty rather than
  // appending to "abc".
  EXPECT_FALSE(read_file(dir / "empty", out));
  EXPECT_TRUE(out.empty());

  struct refused {
    std::string name;
    error_code code;
    std::string detail;
  };
  // "data/below" treats a regular file as a directory: the code is no_such_file, but the detail is
  // the system's "Not a directory".
  for (const refused& r :
       {refused{"missing", error_code::no_such_file, "No such file or directory"},
        refused{"folder", error_code::not_a_regular_file, "it is a directory"},
        refused{"fifo", error_code::not_a_regular_file, "it is a FIFO"},
        refused{"data/below", error_code::no_such_file, "Not a directory"}}) {
    const error e = read_file(dir / r.name, out);
    EXPECT_EQ(e.code, r.code) << r.name;
    EXPECT_EQ(e.detail, r.detail) << r.name;
  }
}

// Reads at an offset, anywhere in the file, past its end, and after the
// file has shrunk under it; input_source reads a file and the same bytes in
// memory alike.
TEST(ReadAt, ReadsWhereAskedAndSaysWhenTheFileShrank) {
  temp_dir dir;
  std::ofstream(dir / "data") << "0123456789";
  input_file file;
  ASSERT_FALSE(file.open(dir / "data"));
  struct at_case {
    uint64_t offset;
    size_t length;
    std::string got;  // by read_some_at, which may stop short only at the end
  };
  for (const at_case& c : {at_case{0, 4, "0123"}, at_case{7, 3, "789"}, at_case{7, 8, "789"},
                           at_case{10, 1, ""}, at_case{1000, 1, ""}, at_case{3, 0, ""}}) {
    std::string buffer(c.length, '.');
    // Preset to 99 so that an unset count shows up. For example, offset 7 with length 8 gives 3
    // bytes, "789"; offsets 10 and 1000 give 0 bytes without an error.
    size_t got = 99;
    EXPECT_FALSE(file.read_some_at(
        c.offset, {reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()}, got));
    EXPECT_EQ(buffer.substr(0, got), c.got) << c.offset << "+" << c.length;
  }

  const std::vector<uint8_t> bytes = bytes_of("0123456789");
  const input_source from_file(file), in_memory(bytes);
  EXPECT_EQ(from_file.size(), 10u);
  for (const input_source* source : {&from_file, &in_memory}) {
    std::vector<uint8_t> buffer;
    const uint8_t* view = nullptr;
    ASSERT_FALSE(source->view(2, 5, buffer, view));
    EXPECT_EQ(std::string(view, view + 5), "23456");
    std::vector<uint8_t> copy(3);
    ASSERT_FALSE(source->read(7, copy));
    EXPECT_EQ(copy, bytes_of("789"));
  }

  // The file is now "012345". Reading 4 bytes at offset 4 needs bytes up to 7, so it fails; at
  // offset 2 it needs only bytes 2 to 5, so it succeeds.
  fs::resize_file(dir / "data", 6);
  std::vector<uint8_t> buffer(4);
  const error e = read_exact_at(file, 4, buffer);
  EXPECT_EQ(e.code, error_code::read_failed);
  EXPECT_EQ(e.detail, "the file shrank while it was read");
  EXPECT_EQ(from_file.read(4, buffer).detail, "the file shrank while it was read");
  std::vector<uint8_t> view_buffer;
  const uint8_t* view = nullptr;
  EXPECT_EQ(from_file.view(0, 8, view_buffer, view).detail, "the file shrank while it was read");
  EXPECT_FALSE(read_exact_at(file, 2, buffer));
  EXPECT_EQ(buffer, bytes_of("2345"));
}

TEST(WriteFileReplacing, FailuresNameThePathAndLeaveNothingBehind) {
  temp_dir dir;
  std::ofstream(dir / "plain") << "x";
  for (const auto& [name, why] : {std::pair{"missing/x.ico", "No such file or directory"},
                                  std::pair{"plain/x.ico", "Not a directory"}}) {
    const error e = write_file_replacing(dir / name, bytes_of("icon"));
    EXPECT_EQ(e.code, error_code::write_failed);
    EXPECT_EQ(e.detail, dir / name + ": " + why);
  }
  // Only "plain" remains, so neither failed write left a partial or temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileReplacing, ReplacesWholeFilesWithOrdinaryPermissions) {
  temp_dir dir;
  // The earlier file is longer, so a replacement that did not truncate would leave its tail after
  // "new".
  std::ofstream(dir / "x.ico") << "a much longer earlier file";
  ASSERT_FALSE(write_file_replacing(dir / "x.ico", bytes_of("new")));
  EXPECT_EQ(contents(dir / "x.ico"), "new");
  // The umask can only be read by setting it, so it is set to 0 and restored; with a mask of 022
  // the expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir / "x.ico").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace iconmill
