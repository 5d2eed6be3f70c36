// PSD and PSB end to end: documents that ImageMagick writes convert to the
// icon of a PNG of the same picture, as icoutils' icotool reads both back;
// a document saved without a composite is refused with its reason, and the
// files after it still convert.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

namespace fs = std::filesystem;

// Each entry of an icon as icotool extracts it (a PNG file), by its index.
std::map<int, std::string> extracted(const std::string& ico) {
  temp_dir out;
  const process_result r = run_process("/usr/bin/icotool", {"-x", "-o", out.path().string(), ico});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<int, std::string> by_index;
  const std::string stem = fs::path(ico).filename().stem().string();
  for (const auto& f : fs::directory_iterator(out.path())) {
    const std::string name = f.path().filename().string();
    by_index[std::stoi(name.substr(name.find('_', stem.size()) + 1))] = read_file(f.path());
  }
  return by_index;
}

void make_with_convert(const temp_dir& dir, const std::vector<std::string>& args) {
  const process_result r = run_process("/usr/bin/convert", args, {.cwd = dir.path().string()});
  ASSERT_EQ(r.exit_status, 0) << "ImageMagick's convert: " << r.err;
}

TEST(CliPsd, DocumentsConvertAsThePngOfTheirPicture) {
  temp_dir dir;
  write_bytes(dir / "picture.png", make_png(make_pattern(37, 23, false)));
  make_with_convert(dir, {"picture.png", "-depth", "8", "rle.psd"});
  make_with_convert(dir, {"picture.png", "-depth", "16", "-compress", "None", "raw16.psd"});
  make_with_convert(dir, {"picture.png", "-depth", "8", "psb:large.psb"});
  const std::vector<std::string> names = {"picture.png", "rle.psd", "raw16.psd", "large.psb"};
  const process_result r = run_iconmill(names, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const std::map<int, std::string> want = extracted(dir / "picture.png.ico");
  EXPECT_EQ(want.size(), 6u);
  for (const char* name : {"rle.psd", "raw16.psd", "large.psb"}) {
    EXPECT_EQ(extracted(dir / (std::string(name) + ".ico")), want) << name;
  }
}

TEST(CliPsd, NoCompositeIsRefusedAndTheNextFileConverts) {
  temp_dir dir;
  fs::copy_file(fs::path(MALFORMED_DIR) / "psd-no-composite.psd", dir / "layers.psd");
  write_bytes(dir / "next.png", make_png(make_pattern(37, 23, true)));
  const process_result r = run_iconmill({"layers.psd", "next.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: layers.psd: unsupported image: PSD: saved without \"Maximize "
            "Compatibility\", so it holds no composite image; save it again with that on, or "
            "export it as PNG\n");
  EXPECT_FALSE(fs::exists(dir / "layers.psd.ico"));
  EXPECT_TRUE(is_icon_with_every_size(dir / "next.png.ico"));
}

}  // namespace
}  // namespace iconmill::test
