#pragma once
// The formats the tool reads, one row each: how a file is told by its first
// bytes, which decoder reads it, whether it is read as it is decoded or
// whole, the library loaded for it alone, and what each build uses. The
// dispatcher (decode_image.cc), the refusal that lists what is read, and
// the tests that hold the README's and the man page's tables to it all read
// this one table; a new format is a folder of its own and a row here. A
// format that is known but read by no build has a row too, with no decoder
// and the words it is refused with.

#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io.h"
#include "image/sys/library_words.h"

namespace iconmill {

enum class image_format {
  unknown,
  png,
  jpeg,
  gif,
  webp,
  ico,
  bmp,
  tiff,
  avif,
  heif,
  svg,
  pdf,
  qoi,
  pnm,
  tga,
  icns,
  psd,
  jxl,
  jp2,
  // Known and not read: their rows refuse them by name.
  xcf,
  illustrator,
  eps,
  postscript,
  pcx,
  cr3,
  crw,
  raf,
  orf,
  rw2,
};

// How a row's recogniser tells its format, which decides when it is asked:
// every row with a signature first, then those whose header merely holds
// together (TGA has no signature), then those told by their text (SVG), so
// that neither of the last two takes a file of a format with a signature.
enum class told_by { signature, header, text };

// The builds, as a mask of the ones that read a format with its row's
// decoder.
enum build_mask : unsigned { linux_build = 1, windows_build = 2, every_build = 3 };

#if defined(_WIN32)
inline constexpr build_mask this_build = windows_build;
#else
inline constexpr build_mask this_build = linux_build;
#endif

struct format_row {
  image_format id = image_format::unknown;
  const char* name = nullptr;  // "ICO": as the refusal, the README and the man page name it
  const char* also = nullptr;  // another name of the same format ("CUR"), or null
  // Whether a file's first bytes (at most format_sniff_bytes) are this
  // format's. No two rows take the same bytes, but for those asked later
  // (see told_by), which take only what the earlier ones leave.
  bool (*recognise)(std::span<const uint8_t> start) = nullptr;
  told_by told = told_by::signature;
  const char* reader = nullptr;  // what decodes it: "our own decoder", "libjpeg-turbo"
  const library_words* on_demand =
      nullptr;          // loaded when the format first arrives; null if linked in
  unsigned builds = 0;  // the builds that read it with `reader` (build_mask)
  // On a build outside `builds`: the system codec that Windows reads it
  // with, named as the user installs it ("the HEIF Image Extensions"), or
  // null where that build refuses it.
  const char* system_codec = nullptr;
  // On Windows, for such a format: what reads it where Windows has no codec
  // for it ("libheif inside libvips"), or null; decode_without_codec below.
  const char* without_codec = nullptr;
  // This build's decoder of a whole file in memory; null where this build
  // is outside `builds` and hands the file to the system's codecs instead.
  // A decoder that finds the file is not its format after all fails with
  // unknown_format and no detail.
  error (*decode)(std::span<const uint8_t> bytes, icon_sink& out) = nullptr;
  // For a format read as it is decoded: the same for a file being read, of
  // which `start` (at most format_start_bytes) has been read already.
  error (*decode_file)(input_file& file, std::span<const uint8_t> start, icon_sink& out) = nullptr;
  // For a format decoded in a worker: where the whole file is best read for
  // `decode`, the worker's own memory (decoding_worker.h), which `decode`
  // then needs no copy into; the caller's buffer where this is null or
  // gives less room than the file needs.
  std::span<uint8_t> (*file_room)() = nullptr;
  // The Windows build's decoder of a whole file where the system has no
  // codec for it (see without_codec); null elsewhere.
  error (*decode_without_codec)(std::span<const uint8_t> bytes, icon_sink& out) = nullptr;
  // For a format that no build reads (its builds are 0, it has no decoder):
  // what a file of it is refused with, the whole of the reason given,
  // "a GIMP image (XCF): not read; export it as PNG". The Windows build still
  // offers the file to its system's codecs first.
  const char* refusal = nullptr;
};

// Every row, in the order the refusal lists them, those with a `refusal`
// last.
std::span<const format_row> formats();

// How many first bytes recognising may look at: an ISO-BMFF file's brands
// may stand anywhere in its ftyp box.
inline constexpr size_t format_sniff_bytes = 4096;
// How many are read before a format read as it is decoded is chosen: enough
// for every signature of such a format (a BMP's reaches its DIB header's
// size, at byte 14).
inline constexpr size_t format_start_bytes = 18;

// The row whose format `start` is, or null.
const format_row* find_format(std::span<const uint8_t> start);

// The format of `start`, or unknown.
image_format identify_format(std::span<const uint8_t> start);

// "PNG, JPEG, ... and HEIC are read": the names of the rows that this build
// reads with their own decoders, for the refusal of a file that is none of
// them.
std::string formats_read_text();

// The refusal of a file of `row` on a build that hands it to the system's
// codecs (its decoder is null, so its system_codec is set), where they have
// none for it.
error system_codec_missing(const format_row& row);

}  // namespace iconmill
