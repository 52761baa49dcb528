// ALP float blocks: bits per value, encode and decode speed on decimal-like doubles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "codecs/numeric/alp.h"
#include "codecs/registry.h"

namespace {

// Each generated column and each encoded block holds this many rows, so bits_per_value is the
// block size in bits divided by 65536.
constexpr size_t kRows = 65536;

std::vector<double> make_values(int shape) {
  // Seeding with the shape number gives each shape its own fixed sequence, so every run compresses
  // the same values.
  std::mt19937_64 rng(1234 + shape);
  std::vector<double> v(kRows);
  double level = 20.0;
  for (size_t i = 0; i < kRows; ++i) {
    switch (shape) {
      case 0:  // prices with two decimals
        v[i] = static_cast<double>(rng() % 100000) / 100.0;
        break;
      case 1:  // a sensor drifting in steps of a thousandth
        // Each step adds a whole number of thousandths from -10 to +10; for example rng() % 21 ==
        // 3 adds -0.007. The stored value is rounded back to three decimals because the running
        // sum picks up binary rounding error.
        level += static_cast<double>(static_cast<int>(rng() % 21) - 10) / 1000.0;
        v[i] = std::round(level * 1000.0) / 1000.0;
        break;
      default:  // whole numbers stored as doubles
        v[i] = static_cast<double>(rng() % 5000000);
        break;
    }
  }
  return v;
}

// Labels follow make_values: 0 and 1 by name, and any other shape number is reported as whole.
const char* shape_name(int shape) { return shape == 0 ? "price_2dp" : shape == 1 ? "sensor_3dp" : "whole"; }

void BM_AlpEncode(benchmark::State& state) {
  const auto values = make_values(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto block = vesk::alp::compress(values, false);
    // The size counts only when both the outer result and the inner block are present; otherwise 0
    // is recorded instead of failing the case.
    bytes = block && *block ? (*block)->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  // bytes holds the size from the last iteration, and every iteration compresses the same input.
  state.counters["bits_per_value"] = 8.0 * static_cast<double>(bytes) / kRows;
  state.SetLabel(shape_name(static_cast<int>(state.range(0))));
}

void BM_AlpDecode(benchmark::State& state) {
  const auto values = make_values(static_cast<int>(state.range(0)));
  auto block = vesk::alp::compress(values, false);
  // Decoding needs a block, so a declined or failed compress skips the case before anything is
  // dereferenced.
  if (!block || !*block) {
    state.SkipWithError("declined");
    return;
  }
  for (auto _ : state) {
    // The block is decoded with uint64_t as the element type and no row limit; the output is not
    // compared with the input.
    auto out = vesk::decode_block<uint64_t>(**block, vesk::kNoRowLimit);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["bits_per_value"] = 8.0 * static_cast<double>((*block)->size()) / kRows;
  state.SetLabel(shape_name(static_cast<int>(state.range(0))));
}

}  // namespace

// DenseRange(0, 2) passes shapes 0, 1 and 2 as state.range(0).
BENCHMARK(BM_AlpEncode)->DenseRange(0, 2);
BENCHMARK(BM_AlpDecode)->DenseRange(0, 2);
