#pragma once
// Whether libtiff may read a file unmapped, through its read procedure and
// buffers of its own, as the TIFF reader does so as not to hold the file:
// only where that reads just as from a map of the whole file, libtiff's
// other way, giving the same pixels and the same words for every file. A
// file that fails these checks is read mapped, held whole in memory.
//
// libtiff 4.5's two ways part where the first directory does not lie
// plainly within the file (their words differ), where a value stored
// outside its entry is long enough to be read a part at a time, where an
// uncompressed strip or tile is not as long as its pixels (unmapped,
// libtiff reads exactly the pixels' bytes straight into the caller's
// buffer, whatever the strip's byte count says), and where a bit-reversed
// strip is longer than libtiff may allocate (mapped, it copies such a strip;
// unmapped, it reads every strip into a buffer with no limit), and for tiles
// read through the RGBA interface (whose first tile libtiff judges by the
// size of its raw buffer, rounded up to 1 KiB unmapped).

#include <tiffio.h>

#include <cstdint>

#include "image/sys/file_io_source.h"
#include "image/tiff/layout.h"

namespace iconmill::tiff {

// For the header and the first directory, before libtiff opens `in`.
bool directory_reads_alike(const input_source& in);

// For the strips or tiles of the directory `tif` is at, which lie within
// the file (check_striles()), read through the RGBA interface or not. Unmapped, each handle holds a
// copy of the largest strip or tile it reads: `raw_held` is set to that largest one. Where
// `handles` handles at once would hold more than the file itself, which is what reading it mapped
// holds, the file is read mapped instead.
bool striles_read_alike(TIFF* tif, const layout& l, bool through_rgba, uint64_t file_size,
                        uint64_t handles, uint64_t& raw_held);

}  // namespace iconmill::tiff
