// Run-length, dictionary and LZ4 codecs, the classifier and the segmenter on 65536-row
// segments of typical column shapes (64-bit values).
#include <benchmark/benchmark.h>

#include <random>

#include "codecs/classifier.h"
#include "codecs/numeric/dictionary.h"
#include "codecs/numeric/lz4.h"
#include "codecs/numeric/rle.h"

using namespace vesk;

namespace {

constexpr size_t kRows = 65536;

// The column shapes shared by every case here; VESK_SHAPES registers one case per shape.
enum class Shape { SortedIds, Timestamps, SmallRange, LowCardinality, Runs, Random };

// The default seed is the same for every call, so a shape yields identical values in each
// benchmark and run.
std::vector<uint64_t> make_values(Shape shape, size_t n, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  switch (shape) {
    case Shape::SortedIds: {
      // Increasing ids with irregular gaps.
      uint64_t id = 1'000'000;
      for (auto& x : v) x = id += 1 + rng() % 8;
      break;
    }
    case Shape::Timestamps:
      // Evenly spaced by 1,000,000 from a fixed base, with no randomness.
      for (size_t i = 0; i < n; ++i) v[i] = 1'700'000'000'000'000ULL + i * 1'000'000ULL;
      break;
    case Shape::SmallRange:
      for (auto& x : v) x = rng() % 1000;
      break;
    case Shape::LowCardinality: {
      uint64_t pool[16];
      for (auto& p : pool) p = rng();
      // 16 random 64-bit values are drawn first, then each row picks one of them, so there are at
      // most 16 distinct values despite the full width.
      for (auto& x : v) x = pool[rng() % 16];
      break;
    }
    case Shape::Runs: {
      // Status-like codes that hold for a while (runs of 1 to 512 rows).
      size_t i = 0;
      // Each run draws a value below 20 and a length of 1 to 512; the i < n test cuts the final
      // run short at the end of the column.
      while (i < n) {
        uint64_t value = rng() % 20;
        size_t len = 1 + rng() % 512;
        for (size_t k = 0; k < len && i < n; ++k) v[i++] = value;
      }
      break;
    }
    case Shape::Random:
      for (auto& x : v) x = rng();
      break;
  }
  return v;
}

template <class Encode>
void encode_bench(benchmark::State& state, Shape shape, Encode encode) {
  const auto values = make_values(shape, kRows);
  size_t bytes = 0;
  for (auto _ : state) {
    // Every iteration encodes the same values through a non-owning span.
    auto block = encode(std::span<const uint64_t>(values));
    // A failed encode ends the case with an error instead of reporting a size for a missing block.
    if (!block) {
      state.SkipWithError("encode failed");
      return;
    }
    bytes = block->size();
    benchmark::DoNotOptimize(block->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["bits_per_value"] = 8.0 * static_cast<double>(bytes) / kRows;
}

template <class Encode, class Decode>
void decode_bench(benchmark::State& state, Shape shape, Encode encode, Decode decode) {
  const auto values = make_values(shape, kRows);
  // Encoded once before timing, so only decoding is measured.
  auto block = encode(std::span<const uint64_t>(values));
  if (!block) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    auto out = decode(ByteSpan(*block), kNoRowLimit);
    // A decode that fails or returns a row count other than 65536 stops the case.
    if (!out || out->size() != kRows) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["bits_per_value"] = 8.0 * static_cast<double>(block->size()) / kRows;
}

void BM_RleEncode(benchmark::State& state, Shape shape) { encode_bench(state, shape, rle::compress<uint64_t>); }
void BM_RleDecode(benchmark::State& state, Shape shape) {
  decode_bench(state, shape, rle::compress<uint64_t>, rle::decompress<uint64_t>);
}
void BM_DictEncode(benchmark::State& state, Shape shape) { encode_bench(state, shape, dict::compress<uint64_t>); }
void BM_DictDecode(benchmark::State& state, Shape shape) {
  decode_bench(state, shape, dict::compress<uint64_t>, dict::decompress<uint64_t>);
}
void BM_Lz4Encode(benchmark::State& state, Shape shape) { encode_bench(state, shape, lz4::compress<uint64_t>); }
void BM_Lz4Decode(benchmark::State& state, Shape shape) {
  decode_bench(state, shape, lz4::compress<uint64_t>, lz4::decompress<uint64_t>);
}

// One classification of a whole 65536-row segment, and of one 1024-row probe window.
void BM_Classify(benchmark::State& state, Shape shape) {
  const auto values = make_values(shape, kRows);
  // n is the prefix length, 1024 or 65536 from the Arg calls, and only that many leading rows are
  // classified.
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(classifier::classify<uint64_t>(std::span(values).first(n)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Planning a 16-segment column.
void BM_PlanSegments(benchmark::State& state, Shape shape) {
  // 16 * 65536 = 1,048,576 rows in one column.
  const auto values = make_values(shape, 16 * kRows);
  size_t segments = 0;
  for (auto _ : state) {
    auto plan = classifier::plan_segments<uint64_t>(values, 0);
    // segments records how many pieces the plan from the last iteration holds.
    segments = plan.size();
    benchmark::DoNotOptimize(plan.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.counters["segments"] = static_cast<double>(segments);
}

// Expands to one BENCHMARK_CAPTURE per shape and appends any chained calls given in __VA_ARGS__,
// such as ->Arg(1024), to each one.
#define VESK_SHAPES(BM, ...)                                                 \
  BENCHMARK_CAPTURE(BM, sorted_ids, Shape::SortedIds) __VA_ARGS__;           \
  BENCHMARK_CAPTURE(BM, timestamps, Shape::Timestamps) __VA_ARGS__;          \
  BENCHMARK_CAPTURE(BM, small_range, Shape::SmallRange) __VA_ARGS__;         \
  BENCHMARK_CAPTURE(BM, low_cardinality, Shape::LowCardinality) __VA_ARGS__; \
  BENCHMARK_CAPTURE(BM, runs, Shape::Runs) __VA_ARGS__;                      \
  BENCHMARK_CAPTURE(BM, random64, Shape::Random) __VA_ARGS__

VESK_SHAPES(BM_RleEncode);
VESK_SHAPES(BM_RleDecode);
// A dictionary holds at most 65535 values: only the shapes with few distinct values fit.
BENCHMARK_CAPTURE(BM_DictEncode, small_range, Shape::SmallRange);
// Shapes with up to 64 bits of spread (sorted_ids, timestamps, random64) have tens of thousands of
// distinct values in 65536 rows and are left out.
BENCHMARK_CAPTURE(BM_DictEncode, low_cardinality, Shape::LowCardinality);
BENCHMARK_CAPTURE(BM_DictEncode, runs, Shape::Runs);
BENCHMARK_CAPTURE(BM_DictDecode, small_range, Shape::SmallRange);
BENCHMARK_CAPTURE(BM_DictDecode, low_cardinality, Shape::LowCardinality);
BENCHMARK_CAPTURE(BM_DictDecode, runs, Shape::Runs);
VESK_SHAPES(BM_Lz4Encode);
VESK_SHAPES(BM_Lz4Decode);
// Each shape is classified at n = 1024 and at n = 65536.
VESK_SHAPES(BM_Classify, ->Arg(1024)->Arg(65536));
VESK_SHAPES(BM_PlanSegments);

}  // namespace
