// Micro-benchmarks of the conversion's stages, to see where the time goes:
// PNG decoding from memory, scaling to the icon sizes, encoding the icon.
// The whole-process comparison with other tools is bench/bench.py's job.
//
//   micro_bench [benchmark flags] [IMAGE ...]
//
// Each IMAGE (any format the tool reads) is measured besides a generated
// 1024x1024 gradient with alpha.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/ico/encode_ico.h"
#include "image/scale/scale.h"
#include "image/sys/file_io.h"
#include "png_to_ico_multi.h"

namespace {

using namespace iconmill;

// Decodes into nothing: what decoding costs without keeping the picture.
class null_sink final : public icon_sink {
 public:
  error begin(uint32_t, uint32_t) override { return {}; }
  void row(const uint8_t* rgba) override { benchmark::DoNotOptimize(rgba); }
  std::span<const uint32_t> sizes() const override { return {}; }
  void put_square(size_t, rgba_picture&&) override {}
};

void decode_only(benchmark::State& state, std::vector<uint8_t> file) {
  for (auto _ : state) {
    null_sink sink;
    if (error e = decode_image(file, sink)) state.SkipWithError(error_text(e).c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void scale_only(benchmark::State& state, const rgba_picture& picture) {
  for (auto _ : state) benchmark::DoNotOptimize(scale_to_squares(picture, sizes));
  state.SetItemsProcessed(int64_t(state.iterations()) * picture.width * picture.height);
}

void encode_only(benchmark::State& state, const rgba_picture& picture) {
  const std::vector<rgba_picture> squares = scale_to_squares(picture, sizes);
  for (auto _ : state) benchmark::DoNotOptimize(encode_ico(squares, windows_icon));
}

void decode_scale_encode(benchmark::State& state, std::vector<uint8_t> file) {
  for (auto _ : state) {
    square_scaler scaler(sizes);
    if (error e = decode_image(file, scaler)) state.SkipWithError(error_text(e).c_str());
    benchmark::DoNotOptimize(encode_ico(scaler.finish(), windows_icon));
  }
}

void register_input(const std::string& name, const std::vector<uint8_t>& file) {
  rgba_picture picture;
  if (error e = decode_image(file, picture)) {
    std::fprintf(stderr, "micro_bench: %s: %s\n", name.c_str(), error_text(e).c_str());
    return;
  }
  benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode_only, file);
  benchmark::RegisterBenchmark(("scale/" + name).c_str(), scale_only, picture);
  benchmark::RegisterBenchmark(("encode/" + name).c_str(), encode_only, picture);
  benchmark::RegisterBenchmark(("all/" + name).c_str(), decode_scale_encode, file);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_input("gradient-1024",
                 iconmill::test::make_png(iconmill::test::make_pattern(1024, 1024, true)));
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> file;
    if (iconmill::error e = iconmill::read_file(argv[i], file)) {
      std::fprintf(stderr, "micro_bench: %s: %s\n", argv[i], iconmill::error_text(e).c_str());
      return 1;
    }
    const std::string path = argv[i];
    register_input(path.substr(path.find_last_of('/') + 1), file);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
