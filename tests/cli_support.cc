/*
 * Resolves the binary under test and its launcher from the environment at static initialization,
 * and builds command lines that run it through run_process: directly behind the launcher, or
 * through env with loader variables. Helpers write, read and list files so tests can inspect what
 * the tool leaves. Icons are checked by a structural pass, then by decoding each PNG entry whole
 * with libspng. dlopen loads are counted from the loader's trace files. command, run_iconmill,
 * run_with_environment and native_linux_binary all read the three constants defined below.
 */
#include "cli_support.h"

#include <spng.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include "icon_structure.h"
#include "image/byte_reader.h"
#include "image/ico/icon_layout.h"
#include "image/png/encode_png.h"

namespace iconmill::test {

namespace {

// A variable that is set but empty counts as unset, so ICONMILL_EXE= still selects the binary
// built beside the tests.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

// These constants are defined in order within this file, so windows_build is initialized only
// after binary.
const std::string binary = env_or("ICONMILL_EXE", ICONMILL_BINARY);
const std::string launcher = env_or("ICONMILL_LAUNCHER", "");
// A Windows build is recognised only by the ".exe" suffix of the binary's path.
const bool windows_build = binary.ends_with(".exe");

// The command line that runs the tool on `args`.
std::vector<std::string> command(std::vector<std::string> args) {
  // The binary goes in first, then the launcher ahead of it. Launcher "L", binary "B" and args
  // {"a"} give {"L", "B", "a"}.
  args.insert(args.begin(), binary);
  if (!launcher.empty()) args.insert(args.begin(), launcher);
  return args;
}

process_result run_iconmill(const std::vector<std::string>& args, const run_options& options) {
  std::vector<std::string> argv = command(args);
  // run_process takes the program and its arguments separately. The program is copied out before
  // the front element is erased.
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return run_process(program, argv, options);
}

std::vector<uint8_t> sample_png(uint32_t side) {
  // size_t{side} makes the multiplication happen in size_t, not in uint32_t.
  rgba_picture p{side, side, pixel_buffer(size_t{side} * side * 4)};
  // Every channel, alpha included, cycles through the residues mod 251. For example, byte 36 is
  // 252 % 251 = 1.
  for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(i * 7 % 251);
  return encode_png(p);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed, and so flushed, at the end of the statement.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Directories are marked with a trailing '/', so an empty directory still shows up and is told
    // apart from a file.
    names.insert(std::filesystem::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  }
  return names;
}

::testing::AssertionResult is_icon_with_every_size(const std::string& path) {
  const std::string file = read_file(path);
  const std::span<const uint8_t> ico(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  // A structural fault ends the check before any entry's offset is read.
  if (const std::string fault = icon_structure_fault(ico); !fault.empty()) {
    return ::testing::AssertionFailure() << path << ": " << fault;
  }
  for (size_t i = 0; i < windows_icon.square_sizes.size(); ++i) {
    const uint32_t side = windows_icon.square_sizes[i];
    // Only sizes from png_from up are decoded here. The smaller entries are checked by the
    // structural pass alone.
    if (side < windows_icon.png_from) continue;
    const uint8_t* entry = ico.data() + icon_directory_bytes(i);
    // In an ICO directory entry, bytes 8 to 11 hold the image's size and bytes 12 to 15 its
    // offset, both little-endian.
    const std::span<const uint8_t> png = ico.subspan(read_le32(entry + 12), read_le32(entry + 8));
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr{};
    size_t bytes = 0;
    std::vector<uint8_t> pixels;
    // Each step runs only while err is still zero, so the first error is the one reported.
    int err = spng_set_png_buffer(ctx, png.data(), png.size());
    if (!err) err = spng_get_ihdr(ctx, &ihdr);
    if (!err) err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &bytes);
    if (!err) {
      pixels.resize(bytes);
      err = spng_decode_image(ctx, pixels.data(), bytes, SPNG_FMT_RGBA8, 0);
    }
    // Reading on to IEND also checks the chunks that follow the image data.
    if (!err) err = spng_decode_chunks(ctx);  // the chunks after the image, to IEND
    // The context is freed on both the failing and the passing path.
    spng_ctx_free(ctx);
    if (err) {
      return ::testing::AssertionFailure()
             << path << ": entry " << i << " (" << side << " px): libspng: " << spng_strerror(err);
    }
    // RGBA8 takes four bytes a pixel, so a 256 px entry must decode to 256 * 256 * 4 = 262144
    // bytes.
    if (ihdr.width != side || ihdr.height != side || bytes != size_t{side} * side * 4) {
      return ::testing::AssertionFailure() << path << ": entry " << i << " decodes to "
                                           << ihdr.width << "x" << ihdr.height << ", not " << side;
    }
  }
  return ::testing::AssertionSuccess();
}

process_result run_with_environment(const std::filesystem::path& dir,
                                    const std::vector<std::string>& vars,
                                    const std::vector<std::string>& args) {
  // The arguments become env VAR=value... binary args. The launcher is left out, so this reaches
  // only a native binary.
  std::vector<std::string> all = vars;
  all.push_back(binary);
  all.insert(all.end(), args.begin(), args.end());
  return run_process("/usr/bin/env", all, {.cwd = dir.string()});
}

bool native_linux_binary() { return !windows_build && launcher.empty(); }

size_t library_loads(const std::filesystem::path& traces, const std::string& soname) {
  size_t loads = 0;
  // This matches the trace line the loader writes for a library that dlopen maps into the main
  // namespace [0]. Libraries loaded at startup are logged as "needed by" instead, so they are not
  // counted.
  const std::string mapped = "file=" + soname + " [0];  dynamically loaded by ";
  for (const auto& entry : std::filesystem::directory_iterator(traces)) {
    const std::string trace = read_file(entry.path().string());
    // Each search starts one character past the last match. Matches are added up over every trace
    // file in the directory.
    for (size_t at = trace.find(mapped); at != std::string::npos; at = trace.find(mapped, at + 1)) {
      ++loads;
    }
  }
  return loads;
}

}  // namespace iconmill::test
