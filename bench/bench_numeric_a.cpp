// Throughput and size of the bit-slab and delta-delta codecs on 65536-row segments of typical
// column shapes. Items are values; bits_per_value is the block size over the row count.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/numeric/bit_slab.h"
#include "codecs/numeric/delta.h"

namespace {

using namespace vesk;

// The row count for every shape and for the width sweep.
constexpr size_t kRows = 65536;

// A named generator; register_all walks kShapes and registers encode and decode cases for each
// one.
struct Shape {
  const char* name;
  std::vector<uint64_t> (*make)();
};

std::vector<uint64_t> sorted_ids() {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> v(kRows);
  uint64_t id = 1'000'000;
  // Strictly increasing, with gaps of 1 to 8 starting after 1,000,000; gaps of 3 then 7 give
  // 1,000,003 and 1,000,010.
  for (auto& x : v) x = id += 1 + rng() % 8;
  return v;
}
std::vector<uint64_t> timestamps() {
  std::vector<uint64_t> v(kRows);
  uint64_t t = 1'700'000'000'000'000'000ull;
  // A constant step of 1e9, so every first difference is equal and every second difference is 0.
  for (auto& x : v) x = t += 1'000'000'000ull;
  return v;
}
std::vector<uint64_t> small_range() {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> v(kRows);
  for (auto& x : v) x = rng() % 1001;
  return v;
}
std::vector<uint64_t> low_cardinality() {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> v(kRows);
  // Twelve distinct values: 5,000,000 plus 0 to 11 times 7919.
  for (auto& x : v) x = 5'000'000 + (rng() % 12) * 7919;
  return v;
}
std::vector<uint64_t> random64() {
  std::mt19937_64 rng(4);
  std::vector<uint64_t> v(kRows);
  for (auto& x : v) x = rng();
  return v;
}

const Shape kShapes[] = {{"sorted_ids", sorted_ids},
                         {"timestamps", timestamps},
                         {"small_range", small_range},
                         {"low_cardinality", low_cardinality},
                         {"random64", random64}};

using Compress = Result<Bytes> (*)(std::span<const uint64_t>);

// size keeps the block size from the last iteration for the counter; every iteration compresses
// the same values.
void encode(benchmark::State& state, Compress compress, const std::vector<uint64_t>& values) {
  size_t size = 0;
  for (auto _ : state) {
    auto block = compress(values);
    benchmark::DoNotOptimize(block);
    size = block->size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.counters["bits_per_value"] = 8.0 * static_cast<double>(size) / static_cast<double>(values.size());
}

// T is not used in the body; the element type that is decoded comes from the decompress function
// passed in.
template <class T, class Decompress>
void decode(benchmark::State& state, Decompress decompress, const Bytes& block, size_t rows) {
  for (auto _ : state) {
    auto values = decompress(ByteSpan(block), kNoRowLimit);
    benchmark::DoNotOptimize(values->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["bits_per_value"] = 8.0 * static_cast<double>(block.size()) / static_cast<double>(rows);
}

int register_all() {
  for (const Shape& shape : kShapes) {
    // Shared pointers keep the values and the blocks alive inside the registered lambdas after
    // register_all returns.
    auto values = std::make_shared<std::vector<uint64_t>>(shape.make());
    const std::string name = shape.name;
    // The decode32 member holds the uint32_t instantiation of each codec's decompress, which is
    // run on the same 64-bit-encoded block.
    struct Codec {
      const char* name;
      Compress compress;
      Result<std::vector<uint64_t>> (*decode64)(ByteSpan, uint64_t);
      Result<std::vector<uint32_t>> (*decode32)(ByteSpan, uint64_t);
    };
    const Codec codecs[] = {
        {"BitSlab", bit_slab::compress<uint64_t>, bit_slab::decompress<uint64_t>, bit_slab::decompress<uint32_t>},
        {"Delta", delta::compress<uint64_t>, delta::decompress<uint64_t>, delta::decompress<uint32_t>},
    };
    for (const Codec& c : codecs) {
      // Delta is registered only for shapes that pass delta::fits; BitSlab is registered for every
      // shape.
      if (std::string(c.name) == "Delta" && !delta::fits<uint64_t>(*values)) continue;
      // Each block is encoded once at registration, so the decode cases time decoding alone.
      auto block = std::make_shared<Bytes>(*c.compress(*values));
      const std::string prefix = std::string("NumericA/") + c.name;
      benchmark::RegisterBenchmark((prefix + "/encode/" + name).c_str(),
                                   [values, f = c.compress](benchmark::State& s) { encode(s, f, *values); });
      benchmark::RegisterBenchmark(
          (prefix + "/decode_u64/" + name).c_str(),
          [block, f = c.decode64](benchmark::State& s) { decode<uint64_t>(s, f, *block, kRows); });
      benchmark::RegisterBenchmark(
          (prefix + "/decode_u32/" + name).c_str(),
          [block, f = c.decode32](benchmark::State& s) { decode<uint32_t>(s, f, *block, kRows); });
    }
  }
  // Bit-slab decode by slab width, on offsets spread evenly over the width.
  for (unsigned width : {1u, 2u, 4u, 7u, 8u, 12u, 16u, 24u, 32u, 48u, 64u}) {
    std::mt19937_64 rng(width);
    std::vector<uint64_t> values(kRows);
    // Width 4 gives a span of 14, so values fall in 0 to 14; width 64 uses every 64-bit value.
    const uint64_t span = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 2;
    for (auto& x : values) x = span == ~uint64_t(0) ? rng() : rng() % (span + 1);
    // Setting 0 and span in the first two rows makes each block reach both ends of its range,
    // whatever the generator drew.
    values[0] = 0;
    values[1] = span;
    auto block = std::make_shared<Bytes>(*bit_slab::compress<uint64_t>(values));
    benchmark::RegisterBenchmark(
        ("NumericA/BitSlab/decode_u64_width/" + std::to_string(width)).c_str(),
        [block](benchmark::State& s) { decode<uint64_t>(s, bit_slab::decompress<uint64_t>, *block, kRows); });
  }
  return 0;
}

// Runs register_all during static initialisation, so every case is registered before the benchmark
// library lists them.
const int registered = register_all();

}  // namespace
