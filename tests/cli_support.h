#pragma once
// Running the real binary in the end-to-end tests, and looking at what it
// leaves behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run_process.h"

namespace iconmill::test {

// The binary under test: the one built beside these tests, or another given
// in ICONMILL_EXE and started through ICONMILL_LAUNCHER (for the Windows
// build: its .exe, through wine).
extern const std::string binary;
extern const std::string launcher;
extern const bool windows_build;
// Built with AddressSanitizer, as the tool under test then is: its runtime
// takes memory and time of its own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// The command line that runs the tool on `args`.
std::vector<std::string> command(std::vector<std::string> args);
process_result run_iconmill(const std::vector<std::string>& args, const run_options& options = {});

// A valid RGBA PNG of side x side pixels of busy colours.
std::vector<uint8_t> sample_png(uint32_t side = 40);

// Creates the parent directories as needed.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Every path under `dir`, relative, directories with a trailing '/'.
std::set<std::string> listing(const std::filesystem::path& dir);

// Whether the file at `path` is an icon with an entry of every size, each of
// which reads at its size: what every icon holds (icon_structure.h, which
// gives a DIB entry's header and exactly its pixels' and mask's bytes), and
// its PNG entry decoded whole by libspng, checksums and all. The failure
// says what is wrong. (Pillow and icotool decode every entry of the icons
// that tests/independent_readers.py makes.)
::testing::AssertionResult is_icon_with_every_size(const std::string& path);

// The tool under test is this system's own executable, started directly: the
// loader's traces and preloaded libraries reach it.
bool native_linux_binary();

// Runs the tool on `args` in `dir` through env(1), with the loader's
// environment `vars` ("LD_PRELOAD=...", "LD_DEBUG=files", ...).
process_result run_with_environment(const std::filesystem::path& dir,
                                    const std::vector<std::string>& vars,
                                    const std::vector<std::string>& args);

// How many times the library `soname` was loaded by dlopen, counted in the
// loader's traces (LD_DEBUG=files, one file per process) in `traces`.
size_t library_loads(const std::filesystem::path& traces, const std::string& soname);

}  // namespace iconmill::test
