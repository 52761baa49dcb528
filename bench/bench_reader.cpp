// The reader end to end: decompress_container over a container built from ids, timestamps,
// doubles and strings; and a memory-mapped file of ten columns read whole or projected to one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/numeric/alp.h"
#include "codecs/registry.h"
#include "codecs/string/string_compressor.h"
#include "container/reader.h"

namespace {

using namespace vesk;

// 2^20 = 1,048,576 rows per column, which gives 16 blocks of kSegment rows for each numeric
// column.
constexpr size_t kRows = 1 << 20;
constexpr size_t kSegment = 65536;

// A stateless hash of an index, so each value depends only on its argument and no generator state
// is shared between columns.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Appends encoded blocks to data and records an entry for each; finish then appends a footer built
// from the entries and descriptors.
struct Builder {
  Bytes data;
  std::vector<BlockEntry> entries;
  // Bounds: numeric blocks as the value range, string blocks 0 and all ones (reads as -1).
  void add(uint16_t id, DType dtype, const Bytes& block, size_t rows, u128 lo = 0, u128 hi = ~u128(0)) {
    // The offset is taken before the append, so it points at the block's first byte; blocks sit in
    // data in the order they were added.
    BlockEntry e;
    e.offset = data.size();
    e.column_id = id;
    e.dtype = dtype;
    e.row_count = static_cast<uint32_t>(rows);
    e.z_min = lo;
    e.z_max = hi;
    // Every entry records SimdLz4 as its strategy, whatever codec produced the block.
    e.strategy = Strategy::SimdLz4;
    entries.push_back(e);
    data.insert(data.end(), block.begin(), block.end());
  }
  void numeric(uint16_t id, DType dtype, const std::vector<uint64_t>& v, Strategy s, Profile p = Profile::Speed) {
    // One block per 65536 rows; a length that is not a multiple of kSegment leaves a shorter last
    // block.
    for (size_t start = 0; start < v.size(); start += kSegment) {
      std::span<const uint64_t> seg(v.data() + start, std::min(kSegment, v.size() - start));
      // The segment's own minimum and maximum become the entry's bounds.
      add(id, dtype, *encode_block<uint64_t>(seg, strategy_id(s), p), seg.size(),
          *std::min_element(seg.begin(), seg.end()), *std::max_element(seg.begin(), seg.end()));
    }
  }
  void doubles(uint16_t id, const std::vector<double>& v) {
    for (size_t start = 0; start < v.size(); start += kSegment) {
      std::span<const double> seg(v.data() + start, std::min(kSegment, v.size() - start));
      auto block = alp::compress(seg, false);
      // Doubles are given bounds 0 and ~uint64_t(0) rather than values computed from the data.
      add(id, DType::Float64, **block, seg.size(), 0, ~uint64_t(0));
    }
  }
  void strings(uint16_t id, const std::vector<std::string>& v) {
    std::vector<std::string_view> views(v.begin(), v.end());
    // The whole string column goes into a single block.
    add(id, DType::Utf8, *string_compressor::compress(views, Profile::Speed), v.size());
  }
  Bytes finish(const std::vector<ColumnDescriptor>& columns) {
    // data is copied, so finish leaves the builder unchanged and could be called again.
    Bytes out = data;
    auto footer = write_footer(entries, columns);
    out.insert(out.end(), footer->begin(), footer->end());
    return out;
  }
};

// ids, timestamps with jitter, prices and short categorical strings: 1 Mi rows.
const Bytes& mixed_container() {
  static const Bytes bytes = [] {
    std::vector<uint64_t> ids(kRows), ts(kRows);
    std::vector<double> prices(kRows);
    std::vector<std::string> words(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      ids[i] = i;
      // Milliseconds rising by 1000 per row with 0 to 6 of jitter, so the series is still strictly
      // increasing.
      ts[i] = 1700000000000ull + i * 1000 + mix(i) % 7;
      // Two-decimal prices from 0.00 to 999.99.
      prices[i] = static_cast<double>(mix(i * 3) % 100000) / 100.0;
      // 500 distinct labels, from "category-0" to "category-499".
      words[i] = "category-" + std::to_string(mix(i * 5) % 500);
    }
    Builder b;
    b.numeric(0, DType::Int64, ids, Strategy::DeltaDelta);
    b.numeric(1, DType::TimestampMillis, ts, Strategy::DeltaDelta);
    b.doubles(2, prices);
    b.strings(3, words);
    // The descriptor column ids 0 to 3 match the ids passed to the builder calls above.
    return b.finish({{"id", DType::Int64, {}, 0, {}},
                     {"ts", DType::TimestampMillis, {}, 1, {}},
                     {"price", DType::Float64, {}, 2, {}},
                     {"word", DType::Utf8, {}, 3, {}}});
  }();
  return bytes;
}

void BM_ReaderDecompressContainer(benchmark::State& state) {
  const Bytes& bytes = mixed_container();
  for (auto _ : state) {
    auto batch = read_container(bytes);
    if (!batch) state.SkipWithError(batch.error().display().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["container_MB"] = static_cast<double>(bytes.size()) / 1e6;
  // Decoded bytes: three 8-byte columns plus the string data and offsets.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * (3 * 8 + 4 + 12)));
}
BENCHMARK(BM_ReaderDecompressContainer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderExcludedByPredicate(benchmark::State& state) {
  const Bytes& bytes = mixed_container();
  // The bound is 2^100, while every id is below 2^20, so no row satisfies the predicate.
  Predicate p = GreaterThan{"id", static_cast<i128>(1) << 100};
  for (auto _ : state) {
    auto batch = read_container(bytes, {.predicate = &p});
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_ReaderExcludedByPredicate)->Unit(benchmark::kMicrosecond);

// Ten Int64 columns of 1 Mi noisy values each, in a file.
const std::string& ten_column_file() {
  // Built once per process in the temp directory and named with the pid, so concurrent runs use
  // different files; the file is removed at exit.
  static const std::string path = [] {
    Builder b;
    std::vector<ColumnDescriptor> columns;
    for (uint16_t c = 0; c < 10; ++c) {
      std::vector<uint64_t> v(kRows);
      // Values from 0 to 2^20 - 1, so each column needs up to 20 bits per value.
      for (size_t i = 0; i < kRows; ++i) v[i] = mix(i * 10 + c) % (1u << 20);
      b.numeric(c, DType::Int64, v, Strategy::BitSlab);
      columns.push_back({"c" + std::to_string(c), DType::Int64, {}, c, {}});
    }
    const Bytes bytes = b.finish(columns);
    auto p = (std::filesystem::temp_directory_path() / ("vesk_bench_reader_" + std::to_string(::getpid()) + ".vesk"))
                 .string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The exit handler cannot capture, so it gets the path again through ten_column_file().
    std::atexit([] { std::filesystem::remove(ten_column_file()); });
    return p;
  }();
  return path;
}

// Page-cache footprint of one read: the file's pages are dropped from the cache, the read runs,
// and the pages now resident are counted (includes the kernel's readahead).
double resident_mb_after(const std::string& path, const std::optional<std::vector<std::string>>& columns) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  // A value of -1 in the counter means the file could not be opened.
  if (fd < 0) return -1;
  const auto size = static_cast<size_t>(std::filesystem::file_size(path));
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  (void)read_container_file(path, {.columns = columns});
  // The file was flushed, its cached pages were dropped with POSIX_FADV_DONTNEED and the read's
  // result was discarded; the mapping exists only so mincore can report which pages that read
  // brought back.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  // One byte per page, rounded up: a 10,000-byte file with 4096-byte pages needs 3.
  std::vector<unsigned char> resident((size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page));
  ::mincore(map, size, resident.data());
  size_t pages = 0;
  // Only the low bit of each byte reports whether that page is resident.
  for (unsigned char r : resident) pages += r & 1;
  ::munmap(map, size);
  ::close(fd);
  return static_cast<double>(pages) * static_cast<double>(page) / 1e6;
}

void BM_ReaderFileWhole(benchmark::State& state) {
  const std::string& path = ten_column_file();
  for (auto _ : state) {
    auto batch = read_container_file(path);
    if (!batch) state.SkipWithError(batch.error().display().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * 10));
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  // Measured once, after the timed loop.
  state.counters["paged_in_MB"] = resident_mb_after(path, std::nullopt);
}
BENCHMARK(BM_ReaderFileWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderFileOneOfTen(benchmark::State& state) {
  const std::string& path = ten_column_file();
  // Projection to c7 alone; compare its paged_in_MB with the whole-file case.
  const std::vector<std::string> one{"c7"};
  for (auto _ : state) {
    auto batch = read_container_file(path, {.columns = one});
    if (!batch) state.SkipWithError(batch.error().display().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  state.counters["paged_in_MB"] = resident_mb_after(path, one);
}
BENCHMARK(BM_ReaderFileOneOfTen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// One column of the mixed container at a time, to see where decoding time goes.
void BM_ReaderProjectedColumn(benchmark::State& state) {
  // Indexed by state.range(0), which is 0 to 3 from DenseRange, in column order.
  static const char* const kNames[] = {"id", "ts", "price", "word"};
  const Bytes& bytes = mixed_container();
  const std::vector<std::string> one{kNames[state.range(0)]};
  state.SetLabel(one[0]);
  for (auto _ : state) {
    auto batch = read_container(bytes, {.columns = one});
    if (!batch) state.SkipWithError(batch.error().display().c_str());
    benchmark::DoNotOptimize(batch);
  }
  // Items count the rows of the one projected column per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ReaderProjectedColumn)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
