// What choosing a string layout costs next to writing it: compress() (selection included)
// against writing the chosen layout directly, on string columns of different character.
#include <benchmark/benchmark.h>

#include <random>

#include "codecs/string/string_compressor.h"

namespace sc = vesk::string_compressor;

namespace {

// Builds a 200,000-row column in one of three shapes: URLs (0), names (1), or sorted codes for any
// other value. Seeding with 99 + shape gives every run of a shape the same strings, so both
// benchmarks below measure identical input.
std::vector<std::string> make_column(int shape) {
  std::mt19937_64 rng(99 + shape);
  static const char* first[] = {"James",   "Mary",  "Robert", "Patricia",  "John",    "Jennifer",
                                "Michael", "Linda", "David",  "Elizabeth", "William", "Barbara",
                                "Richard", "Susan", "Joseph", "Jessica"};
  static const char* last[] = {"Smith",     "Johnson",  "Williams",  "Brown", "Jones",    "Garcia", "Miller",  "Davis",
                               "Rodriguez", "Martinez", "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson"};
  static const char* hosts[] = {"shop.example.com", "cdn.example.net", "api.example.org", "blog.example.io"};
  static const char* paths[] = {"/products/", "/images/large/", "/v2/orders/", "/search?q=", "/posts/2024/"};
  std::vector<std::string> out(200000);
  for (size_t i = 0; i < out.size(); ++i) {
    switch (shape) {
      case 0:  // URLs: many distinct values with recurring fragments
        out[i] = std::string("https://") + hosts[rng() % 4] + paths[rng() % 5] + std::to_string(rng() % 10000000);
        break;
      case 1:  // person names: a few hundred distinct values
        // Sixteen first names times fifteen last names gives at most 240 distinct values.
        out[i] = std::string(first[rng() % 16]) + " " + last[rng() % 15];
        break;
      default:  // product codes, sorted
        char buf[32];
        // Both fields grow with i and have fixed width below a million rows, so the column is in
        // lexicographic order. For example, i = 12345 gives "SKU-0002-012345", and the group
        // number changes every 5,000 rows.
        std::snprintf(buf, sizeof buf, "SKU-%04d-%06zu", static_cast<int>(i / 5000), i);
        out[i] = buf;
        break;
    }
  }
  return out;
}

const char* shape_name(int shape) { return shape == 0 ? "urls" : shape == 1 ? "names" : "sorted_codes"; }

// The layout compress() picked, written again without any selection work.
vesk::Result<vesk::Bytes> chosen_layout(uint8_t sub, std::span<const std::string_view> v, vesk::Profile p) {
  // Maps the sub-strategy code read from a compressed block back to its encoder. Codes 7, 8 and 16
  // all lead to the plain layout, and any code not listed is rebuilt with FSST.
  switch (sub) {
    case 0:
      return sc::encode_dictionary(v, p);
    case 13:
      return sc::encode_front_coded(v, p);
    case 7:
    case 8:
    case 16:
      return sc::encode_plain(v, p);
    default: {
      // The symbol table is trained on at most the first 4,096 values, and that training counts
      // inside the timed call.
      std::vector<std::string_view> sample(v.begin(), v.begin() + std::min<size_t>(v.size(), 4096));
      auto table = vesk::fsst::SymbolTable::train(sample);
      return sc::encode_fsst(v, table, p);
    }
  }
}

void BM_StringCompress(benchmark::State& state) {
  const auto column = make_column(static_cast<int>(state.range(0)));
  const auto profile = static_cast<vesk::Profile>(state.range(1));
  std::vector<std::string_view> views(column.begin(), column.end());
  size_t raw = 0;
  for (auto& s : column) raw += s.size();
  size_t out = 0;
  uint8_t sub = 0;
  for (auto _ : state) {
    auto block = sc::compress(views, profile);
    out = block->size();
    // Byte 1 of the block is read as the chosen sub-strategy code; only the last iteration's block
    // feeds the counters.
    sub = (*block)[1];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
  state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(out);
  state.counters["sub_strategy"] = sub;
  state.SetLabel(shape_name(static_cast<int>(state.range(0))));
}

void BM_ChosenLayoutOnly(benchmark::State& state) {
  const auto column = make_column(static_cast<int>(state.range(0)));
  const auto profile = static_cast<vesk::Profile>(state.range(1));
  std::vector<std::string_view> views(column.begin(), column.end());
  size_t raw = 0;
  for (auto& s : column) raw += s.size();
  // One untimed compress() call learns which layout selection picks for this column and profile,
  // so the loop times only writing that layout.
  const uint8_t sub = (*sc::compress(views, profile))[1];
  for (auto _ : state) {
    auto block = chosen_layout(sub, views, profile);
    benchmark::DoNotOptimize(block->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
  state.counters["sub_strategy"] = sub;
  state.SetLabel(shape_name(static_cast<int>(state.range(0))));
}

}  // namespace

// Six runs each: shapes 0 to 2 crossed with profile values 0 and 2. The time gap between the two
// benchmarks at the same arguments is the cost of selection.
BENCHMARK(BM_StringCompress)->ArgsProduct({{0, 1, 2}, {0, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChosenLayoutOnly)->ArgsProduct({{0, 1, 2}, {0, 2}})->Unit(benchmark::kMillisecond);
