// compress_batch throughput on a synthetic table (ids, timestamps, prices, low-cardinality
// strings, URLs) under each profile. Bytes processed are the Arrow input buffers.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <random>

#include "container/writer.h"

namespace {

using namespace vesk;

// The generated batch together with the summed size of every Arrow buffer behind it; that size is
// the byte count for throughput and ratio.
struct Table {
  std::shared_ptr<arrow::RecordBatch> batch;
  int64_t input_bytes = 0;
};

// Wraps a vector as a fixed-width Arrow array without a validity buffer, so it has no nulls and
// its length equals the vector size.
template <class T>
std::shared_ptr<arrow::Array> numeric(std::shared_ptr<arrow::DataType> type, std::vector<T> values) {
  const auto n = static_cast<int64_t>(values.size());
  return arrow::MakeArray(
      arrow::ArrayData::Make(std::move(type), n, {nullptr, arrow::Buffer::FromVector(std::move(values))}));
}

// Built once on first use and shared by every benchmark here, so data generation is never timed;
// the fixed seed 42 gives each run the same rows.
const Table& table() {
  static const Table t = [] {
    constexpr size_t n = 1'000'000;
    std::mt19937_64 rng(42);
    std::vector<int64_t> ids(n), ts(n);
    std::vector<double> prices(n);
    arrow::StringBuilder cities, urls;
    const char* names[] = {"berlin", "paris", "oslo", "rome", "lima", "kyoto", "cairo", "quito"};
    const char* paths[] = {"products", "search", "cart", "account", "help"};
    for (size_t i = 0; i < n; ++i) {
      ids[i] = static_cast<int64_t>(i) + 1'000'000;
      // Timestamps step 250 ms per row plus 0 to 99 ms of jitter, so they stay strictly
      // increasing. Row 1 lies between base+250 and base+349, above row 0's highest value of
      // base+99.
      ts[i] = 1'700'000'000'000 + static_cast<int64_t>(i) * 250 + static_cast<int64_t>(rng() % 100);
      // Prices run from 1.00 to 999.99 in steps of 0.01.
      prices[i] = static_cast<double>(100 + rng() % 99900) / 100.0;
      (void)cities.Append(names[rng() % 8]);
      (void)urls.Append("https://shop.example.com/" + std::string(paths[rng() % 5]) + "/" +
                        std::to_string(rng() % 200000) + "?utm_source=" + std::to_string(rng() % 20));
    }
    auto schema =
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MILLI)),
                       arrow::field("price", arrow::float64()), arrow::field("city", arrow::utf8()),
                       arrow::field("url", arrow::utf8())});
    arrow::ArrayVector arrays = {numeric(arrow::int64(), std::move(ids)),
                                 numeric(arrow::timestamp(arrow::TimeUnit::MILLI), std::move(ts)),
                                 numeric(arrow::float64(), std::move(prices)), *cities.Finish(), *urls.Finish()};
    Table out;
    // Null buffers, such as the absent validity of the numeric columns, add nothing.
    for (const auto& a : arrays)
      for (const auto& b : a->data()->buffers)
        if (b) out.input_bytes += b->size();
    out.batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(n), arrays);
    return out;
  }();
  return t;
}

void BM_WriterCompressBatch(benchmark::State& state) {
  const Table& t = table();
  WriterConfig config;
  config.profile = static_cast<Profile>(state.range(0));
  size_t out_bytes = 0;
  for (auto _ : state) {
    auto r = compress_batch(config, *t.batch);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    out_bytes = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(state.iterations() * t.input_bytes);
  // Output size comes from the last iteration; for example, 40 MB of input written as 10 MB gives
  // a ratio of 4.
  state.counters["ratio"] = static_cast<double>(t.input_bytes) / static_cast<double>(out_bytes);
  state.SetLabel(std::string(profile_variant_name(config.profile)));
}
// Runs profile values 0 through 3 and measures wall-clock time instead of main-thread CPU time.
BENCHMARK(BM_WriterCompressBatch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stateful path: after the first call every string column reuses its cached dictionary.
void BM_WriterCachedArchive(benchmark::State& state) {
  const Table& t = table();
  WriterConfig config;
  config.profile = Profile::Archive;
  // The untimed first call means each timed iteration follows an earlier batch written with the
  // same config; if that call fails, the run is marked skipped.
  if (!compress_batch(config, *t.batch)) state.SkipWithError("first batch failed");
  for (auto _ : state) {
    auto r = compress_batch(config, *t.batch);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * t.input_bytes);
}
BENCHMARK(BM_WriterCachedArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
