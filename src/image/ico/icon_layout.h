#pragma once
// What every icon we write holds: its sizes, in directory order, and how
// each entry is stored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace iconmill {

// The icon sizes, in the order they stand in every icon's directory. Tests,
// the fuzz target and the benchmark take them from here; the independent
// checks of our icons (tests/independent_readers.py, the Windows checker
// tests/windows/icon_check.cc) keep their own copy on purpose, so that a
// change here is one they notice.
inline constexpr std::array<uint32_t, 6> sizes = {256, 16, 32, 48, 64, 128};

// Entries of this size and larger are stored as PNG, smaller ones as 32-bit
// DIBs with an AND mask: Windows' own guidance, since readers that predate
// PNG entries (Windows XP, some resource tools) still take the bitmaps.
inline constexpr uint32_t png_entry_min_size = 256;

// What an icon holds, as one value: its square sizes in directory order,
// and the size from which an entry is stored as PNG rather than as a DIB.
// The conversion (make_icon()) hands the sizes to the scaler, which the
// decoder asks for them (icon_sink::sizes()) to put squares of its own, and
// the whole layout to the ICO writer.
struct icon_layout {
  std::span<const uint32_t> square_sizes;
  uint32_t png_from = png_entry_min_size;
};

// Every icon the tool writes.
inline constexpr icon_layout windows_icon{sizes, png_entry_min_size};

// The bytes of an icon's header and directory: 6, then 16 per entry.
inline constexpr size_t icon_directory_bytes(size_t entries) { return 6 + 16 * entries; }

}  // namespace iconmill
