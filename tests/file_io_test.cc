#include "image/sys/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace iconmill {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;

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
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  std::vector<uint8_t> out;
  EXPECT_FALSE(read_file(dir / "data", out));
  EXPECT_EQ(out, bytes_of("abc"));
  EXPECT_FALSE(read_file(dir / "empty", out));
  EXPECT_TRUE(out.empty());

  struct refused {
    std::string name;
    error_code code;
    std::string detail;
  };
  for (const refused& r : {refused{"missing", error_code::open_failed, "No such file or directory"},
                           refused{"folder", error_code::not_a_regular_file, "it is a directory"},
                           refused{"fifo", error_code::not_a_regular_file, "it is a FIFO"},
                           refused{"data/below", error_code::open_failed, "Not a directory"}}) {
    const error e = read_file(dir / r.name, out);
    EXPECT_EQ(e.code, r.code) << r.name;
    EXPECT_EQ(e.detail, r.detail) << r.name;
  }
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileReplacing, ReplacesWholeFilesWithOrdinaryPermissions) {
  temp_dir dir;
  std::ofstream(dir / "x.ico") << "a much longer earlier file";
  ASSERT_FALSE(write_file_replacing(dir / "x.ico", bytes_of("new")));
  EXPECT_EQ(contents(dir / "x.ico"), "new");
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir / "x.ico").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace iconmill
