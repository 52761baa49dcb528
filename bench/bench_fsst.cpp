// FSST against LZ4 and Zstandard on synthetic string columns: training time, compression and
// decompression speed (MB/s of uncompressed string bytes, one thread) and compression ratio.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/string/fsst.h"

namespace {

using vesk::Bytes;
namespace fsst = vesk::fsst;

// Small deterministic generator (splitmix64), so columns are identical on every platform.
class Rng {
 public:
  // The seed is the whole state, so equal seeds give equal sequences; each column generator below
  // uses its own fixed seed from 1 to 4.
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Each call advances the state by a fixed constant and scrambles a copy with shift-xor and
  // multiply steps; only the returned value is scrambled, and s_ changes only by the addition.
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Modulo reduction of the next output; n must not be 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // A uniform pick among the N entries, with N taken from the array type at compile time.
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[below(N)];
  }

 private:
  uint64_t s_;
};

// These small fixed vocabularies make every generated column repeat the same substrings many times
// over.
constexpr std::array<std::string_view, 24> kFirst = {
    "James",  "Mary",      "Robert",  "Patricia", "John",        "Jennifer", "Michael", "Linda",
    "David",  "Elizabeth", "William", "Barbara",  "Richard",     "Susan",    "Joseph",  "Jessica",
    "Thomas", "Sarah",     "Charles", "Karen",    "Christopher", "Lisa",     "Daniel",  "Nancy"};
constexpr std::array<std::string_view, 24> kLast = {
    "Smith",     "Johnson",  "Williams",  "Brown",  "Jones",    "Garcia", "Miller",   "Davis",
    "Rodriguez", "Martinez", "Hernandez", "Lopez",  "Gonzalez", "Wilson", "Anderson", "Thomas",
    "Taylor",    "Moore",    "Jackson",   "Martin", "Lee",      "Perez",  "Thompson", "White"};
constexpr std::array<std::string_view, 12> kHosts = {
    "www.example.com",  "shop.example.org",   "news.daily-herald.co.uk", "api.github.com",
    "docs.python.org",  "en.wikipedia.org",   "www.amazon.de",           "maps.google.com",
    "cdn.jsdelivr.net", "blog.rust-lang.org", "stackoverflow.com",       "www.bbc.co.uk"};
constexpr std::array<std::string_view, 16> kWords = {
    "products", "category",  "search",  "article", "users", "profile",  "images",   "download",
    "wiki",     "questions", "release", "2024",    "index", "settings", "checkout", "items"};
constexpr std::array<std::string_view, 8> kMailDomains = {"gmail.com",   "yahoo.com", "hotmail.com", "outlook.com",
                                                          "example.org", "proton.me", "web.de",      "icloud.com"};

// Returns n random decimal digits; an n of 0 or less gives an empty string.
std::string digits(Rng& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + r.below(10)));
  return s;
}

// Lowers ASCII A to Z only; every other byte is copied unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each URL has a scheme (http in one draw out of four), a host, 1 to 3 path words, a 3 to 7 digit
// number and, in one draw out of three, an id and ref query. For example, below(3) == 2 gives
// depth 3 and below(5) == 0 gives 3 digits.
std::vector<std::string> make_urls(size_t n) {
  Rng r(1);
  std::vector<std::string> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = r.below(4) == 0 ? "http://" : "https://";
    s += r.pick(kHosts);
    int depth = 1 + static_cast<int>(r.below(3));
    for (int d = 0; d < depth; ++d) {
      s += '/';
      s += r.pick(kWords);
    }
    s += '/';
    s += digits(r, 3 + static_cast<int>(r.below(5)));
    if (r.below(3) == 0) {
      s += "?id=";
      s += digits(r, 6);
      s += "&ref=";
      s += r.pick(kWords);
    }
    v.push_back(std::move(s));
  }
  return v;
}

// A first name, a middle initial in one draw out of four (for example "Mary K. Lee"), then a last
// name.
std::vector<std::string> make_names(size_t n) {
  Rng r(2);
  std::vector<std::string> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s(r.pick(kFirst));
    if (r.below(4) == 0) {
      s += ' ';
      s += static_cast<char>('A' + r.below(26));
      s += '.';
    }
    s += ' ';
    s += r.pick(kLast);
    v.push_back(std::move(s));
  }
  return v;
}

// Pattern PREFIX-REGION-six digits-two letters, for example "HW-APAC-004213-QX", so each code is
// 15 to 19 bytes long.
std::vector<std::string> make_product_codes(size_t n) {
  Rng r(3);
  constexpr std::array<std::string_view, 6> kPrefix = {"SKU", "PRD", "ACC", "HW", "SW", "SRV"};
  constexpr std::array<std::string_view, 5> kRegion = {"EU", "US", "APAC", "LATAM", "MEA"};
  std::vector<std::string> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s(r.pick(kPrefix));
    s += '-';
    s += r.pick(kRegion);
    s += '-';
    s += digits(r, 6);
    s += '-';
    s += static_cast<char>('A' + r.below(26));
    s += static_cast<char>('A' + r.below(26));
    v.push_back(std::move(s));
  }
  return v;
}

std::vector<std::string> make_emails(size_t n) {
  Rng r(4);
  std::vector<std::string> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = lower(r.pick(kFirst));
    s += r.below(2) ? '.' : '_';
    s += lower(r.pick(kLast));
    if (r.below(2)) s += digits(r, 2);
    s += '@';
    s += r.pick(kMailDomains);
    v.push_back(std::move(s));
  }
  return v;
}

// Every column has this row count, but the byte sizes differ with string length.
constexpr size_t kRows = 100000;

// One generated column in each form the benchmarks use. views refer to the strings in strings, so
// strings must not change after the views are built.
struct Column {
  std::vector<std::string> strings;
  std::vector<std::string_view> views;
  // All strings back to back without separators; its size is the byte base for throughput and the
  // numerator of every ratio.
  std::string concatenated;
  std::vector<std::string_view> sample;  // the training sample the string codec would take
};

// All four columns are built together by a function-local static on the first call from any
// benchmark, and later calls return the cached column; which must be 0 to 3.
const Column& column(int which) {
  static std::array<Column, 4> columns = [] {
    std::array<Column, 4> cs;
    cs[0].strings = make_urls(kRows);
    cs[1].strings = make_names(kRows);
    cs[2].strings = make_product_codes(kRows);
    cs[3].strings = make_emails(kRows);
    for (Column& c : cs) {
      for (const std::string& s : c.strings) {
        // views and concatenated are filled in the same order, so view i covers the i-th run of
        // bytes in concatenated.
        c.views.push_back(s);
        c.concatenated += s;
      }
      // Stride n / 4096, at most 4096 strings, stop once the sample exceeds 16383 bytes.
      size_t n = c.views.size();
      // For n = 100000 the stride is 24, so about 4167 positions are reachable, but the loop stops
      // at 4096 strings or earlier at the byte cap.
      size_t stride = n < 4096 ? 1 : n / 4096;
      size_t bytes = 0;
      for (size_t i = 0; i < n && c.sample.size() < 4096; i += stride) {
        c.sample.push_back(c.views[i]);
        bytes += c.views[i].size();
        // The string that crosses 16383 bytes is still kept. Product codes of 15 to 19 bytes hit
        // the cap after about 860 to 1090 strings, well before 4096.
        if (bytes > 16383) break;
      }
    }
    return cs;
  }();
  return columns[which];
}

const char* column_name(int which) {
  // Same order as the columns built in column().
  static const char* names[] = {"urls", "names", "product_codes", "emails"};
  return names[which];
}

// Throughput is counted in uncompressed string bytes per iteration, so the FSST and the LZ4 and
// Zstandard cases report MB/s on the same base.
void set_bytes(benchmark::State& state, const Column& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.concatenated.size()));
  state.SetLabel(column_name(static_cast<int>(state.range(0))));
}

// Only training is timed; the sample is identical on each iteration.
void BM_FsstTrain(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto table = fsst::SymbolTable::train(c.sample);
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel(column_name(static_cast<int>(state.range(0))));
}

void BM_FsstCompress(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  auto table = fsst::SymbolTable::train(c.sample);
  // The buffer is sized by max_compressed_size for the whole column because every string is
  // compressed back to back into this one buffer.
  Bytes out(fsst::max_compressed_size(c.concatenated.size()));
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    // compress_into returns the number of bytes it wrote, so total is both the write position for
    // the next string and, after the loop, the compressed size.
    for (std::string_view s : c.views) total += table.compress_into(s, out.data() + total);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, c);
  // The ratio uses total from the last iteration; for example, 2,000,000 input bytes into 800,000
  // code bytes gives 2.5.
  state.counters["ratio"] = static_cast<double>(c.concatenated.size()) / static_cast<double>(total);
  // FSST codes behind LZ4, as the string layout stores them.
  std::vector<char> lz(static_cast<size_t>(LZ4_compressBound(static_cast<int>(total))));
  // Compressed once after timing, only to measure size; lz_len is the denominator of the second
  // ratio.
  int lz_len = LZ4_compress_default(reinterpret_cast<const char*>(out.data()), lz.data(), static_cast<int>(total),
                                    static_cast<int>(lz.size()));
  state.counters["ratio_with_lz4"] = static_cast<double>(c.concatenated.size()) / lz_len;
}

void BM_FsstCompressMany(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  auto table = fsst::SymbolTable::train(c.sample);
  for (auto _ : state) {
    // compress_many returns codes plus offsets; allow_parallel false keeps this case
    // single-threaded like the rest of the file.
    auto out = table.compress_many(c.views, /*allow_parallel=*/false);
    benchmark::DoNotOptimize(out.codes.data());
  }
  set_bytes(state, c);
}

void BM_FsstDecompress(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  auto table = fsst::SymbolTable::train(c.sample);
  auto compressed = table.compress_many(c.views, false);
  // Room for the exact decoded size plus kSlack and 8 more bytes, because each decompress call is
  // given only out.size() - pos as its space.
  Bytes out(c.concatenated.size() + fsst::kSlack + 8);
  for (auto _ : state) {
    size_t pos = 0;
    // Each pair of consecutive offsets bounds one string's codes, and the loop stops one entry
    // short so offsets[i + 1] stays in range.
    for (size_t i = 0; i + 1 < compressed.offsets.size(); ++i) {
      vesk::ByteSpan codes(compressed.codes.data() + compressed.offsets[i],
                           compressed.offsets[i + 1] - compressed.offsets[i]);
      // The returned count advances pos, so decoded strings land back to back in the same layout
      // as concatenated.
      auto n = table.decompress(codes, out.data() + pos, out.size() - pos);
      if (!n) state.SkipWithError("decompress failed");
      pos += *n;
    }
    benchmark::DoNotOptimize(out.data());
    // Only the total length is checked, not the content.
    if (pos != c.concatenated.size()) state.SkipWithError("wrong length");
  }
  set_bytes(state, c);
}

void BM_FsstDecompressMany(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  auto table = fsst::SymbolTable::train(c.sample);
  auto compressed = table.compress_many(c.views, false);
  for (auto _ : state) {
    // The same codes and offsets as in the per-string loop, decoded in a single call.
    auto out = table.decompress_many(compressed.codes, compressed.offsets, /*allow_parallel=*/false);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, c);
}

// The reference case treats the whole concatenated column as one buffer, with no string
// boundaries.
void BM_FsstRefLz4Compress(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  const int src = static_cast<int>(c.concatenated.size());
  // LZ4_compressBound gives the worst-case output size, so compression into out always has room.
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(src)));
  int len = 0;
  for (auto _ : state) {
    len = LZ4_compress_default(c.concatenated.data(), out.data(), src, static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, c);
  state.counters["ratio"] = static_cast<double>(src) / len;
}

void BM_FsstRefLz4Decompress(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  const int src = static_cast<int>(c.concatenated.size());
  std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(src)));
  int len = LZ4_compress_default(c.concatenated.data(), packed.data(), src, static_cast<int>(packed.size()));
  std::vector<char> out(c.concatenated.size());
  for (auto _ : state) {
    // LZ4_decompress_safe writes at most src bytes, the original size, into out.
    int n = LZ4_decompress_safe(packed.data(), out.data(), len, src);
    benchmark::DoNotOptimize(n);
  }
  set_bytes(state, c);
}

void BM_FsstRefZstdCompress(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  std::vector<char> out(ZSTD_compressBound(c.concatenated.size()));
  // One context is reused across iterations, so no compression state is allocated inside the timed
  // loop.
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  size_t len = 0;
  for (auto _ : state) {
    // Level 3, the same level the decompression case uses to build its input.
    len = ZSTD_compressCCtx(ctx, out.data(), out.size(), c.concatenated.data(), c.concatenated.size(), 3);
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(ctx);
  set_bytes(state, c);
  state.counters["ratio"] = static_cast<double>(c.concatenated.size()) / static_cast<double>(len);
}

void BM_FsstRefZstdDecompress(benchmark::State& state) {
  const Column& c = column(static_cast<int>(state.range(0)));
  std::vector<char> packed(ZSTD_compressBound(c.concatenated.size()));
  // Compressed once at level 3 before timing; only decompression is measured.
  size_t len = ZSTD_compress(packed.data(), packed.size(), c.concatenated.data(), c.concatenated.size(), 3);
  std::vector<char> out(c.concatenated.size());
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  for (auto _ : state) {
    size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), packed.data(), len);
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeDCtx(ctx);
  set_bytes(state, c);
}

}  // namespace

// Each case runs over columns 0 to 3: urls, names, product_codes and emails.
BENCHMARK(BM_FsstTrain)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstCompress)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstCompressMany)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstDecompress)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstDecompressMany)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstRefLz4Compress)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstRefLz4Decompress)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstRefZstdCompress)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FsstRefZstdDecompress)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
