#pragma once
// A decoder of a library we do not trust with a hostile file, run in a
// bounded worker (bounded_child.h) of its own. The file goes to the worker
// through their shared memory; the worker runs the decoder and sends back
// either the picture's rows or, when the caller's icon_sink asks for sizes,
// the finished squares, scaled there by the same square_scaler the tool
// uses (scale.h), so that the icon is byte for byte what decoding in this
// process would give and the picture itself never crosses.
//
// Fuzzing builds (FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) call the decoder
// in this process instead, so that the fuzzer sees the code around the
// library and a crash stops it where it happened.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/bounded_child.h"
#include "image/sys/worker_report.h"

namespace iconmill {

// A decoder as the worker runs it: the whole file in memory, rows out.
using row_decoder = error (*)(std::span<const uint8_t> bytes, row_sink& out);

// One request of a decoding task, served in the worker with `decode`.
void serve_decoding(row_decoder decode, uint8_t* shared);

template <row_decoder decode>
void serve_decoding(uint8_t* shared) {
  serve_decoding(decode, shared);
}

// What a format's worker does and within which bounds. A constant of
// namespace scope for each format: {{"avif", serve_decoding<decode>},
// decode, limits, words}. On Windows the worker program lists each task
// by its name (src/worker-win32.cc).
struct decoding_task {
  worker_task task;
  row_decoder decode;
  child_limits limits;
  worker_words words;
};

// The picture of `bytes` decoded by the task's worker, started at the
// task's first file and kept for the run: the squares of out.sizes() where
// it asks for sizes, its rows otherwise. A worker that crashes or oversteps
// its bounds fails this file with worker_failure(); the next starts anew.
error decode_in_worker(const decoding_task& task, std::span<const uint8_t> bytes, icon_sink& out);
// Where the task's worker reads its file from, the file_offset region of
// its shared memory (room for max_input_bytes), for the caller to read a
// file straight into, saving a copy: decode_in_worker() finds the bytes in
// place. Empty where the file does not go through shared memory (fuzzing
// builds) or it could not be mapped. The bytes stay there until the task's
// next request.
std::span<uint8_t> worker_file_room(const decoding_task& task);
// The rows alone, for a caller whose sink takes nothing else (a picture
// inside another container).
error decode_rows_in_worker(const decoding_task& task, std::span<const uint8_t> bytes,
                            row_sink& out);

}  // namespace iconmill
