// Searched layout selection: the layouts that can suit a block are estimated with their real
// encoders (counting only) on a sample spread over the whole block, the string dictionary is
// judged on the exact distinct count, and when two estimates come close both are written and
// the smaller block is kept. Integer arrays inside the layouts take the smallest numeric
// blocks as well.
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>

#include "codecs/distinct_estimate.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

namespace {

constexpr size_t kMaxUngroupedRows = 1000000;
constexpr size_t kRowsPerLargeGroup = 500000;
constexpr uint64_t kGroupBytes = uint64_t(32) << 20;
// The sample the layouts are estimated on: at least this many runs of consecutive strings
// spread evenly over the block (runs keep neighbours together, which front coding and the general-purpose
// compressors depend on).
constexpr size_t kSampleRuns = 16;
constexpr size_t kSampleRunRows = 256;
constexpr uint64_t kSampleShare = 32;
constexpr uint64_t kMinSampleBytes = 256 << 10;
constexpr uint64_t kMaxSampleBytes = 1 << 20;
// Estimates closer than this are settled by writing both layouts.
constexpr double kCloseCall = 0.03;
// A dictionary of at most n / kClearDictionary distinct strings beats every other layout.
constexpr size_t kClearDictionary = 64;
// Past n / kMaxDictionaryShare distinct strings the dictionary is no candidate; counting stops.
constexpr size_t kMaxDictionaryShare = 4;
// Zstandard settings of the byte sections under Archive: on FSST codes of text, level 6 with
// matches of at least 4 bytes comes out smaller than level 9 in well under half its time.
constexpr int kArchiveLevel = 6;
constexpr int kArchiveMinMatch = 4;

// The number of distinct strings estimated from a spread sample, telling strings apart by a
// 64-bit hash, which sorts far faster than the strings themselves.
double estimated_distinct_strings(Strings sample) {
  std::vector<uint64_t> keys(sample.size());
  for (size_t i = 0; i < sample.size(); ++i) keys[i] = std::hash<std::string_view>{}(sample[i]);
  return estimated_distinct(keys);
}

struct Sample {
  std::vector<std::string_view> strings;
  bool whole = false;  // the sample is the block itself
};

Sample spread_sample(Strings strings, uint64_t total) {
  Sample s;
  const size_t n = strings.size();
  // General-purpose compressors behave on a sample as on the block only when the sample is not
  // too small: about 1/32 of the block, between 256 KiB and 1 MiB, in runs of 256 strings.
  const uint64_t target = std::clamp<uint64_t>(total / kSampleShare, kMinSampleBytes, kMaxSampleBytes);
  const uint64_t run_bytes = std::max<uint64_t>(1, total / n * kSampleRunRows);
  const size_t runs = std::max<size_t>(kSampleRuns, static_cast<size_t>(target / run_bytes));
  if (n <= runs * kSampleRunRows * 2) {
    s.strings.assign(strings.begin(), strings.end());
    s.whole = true;
    return s;
  }
  s.strings.reserve(runs * kSampleRunRows);
  const size_t gap = n / runs;
  for (size_t r = 0; r < runs; ++r) {
    const size_t start = r * gap + (gap - kSampleRunRows) / 2;
    s.strings.insert(s.strings.end(), strings.begin() + static_cast<ptrdiff_t>(start),
                     strings.begin() + static_cast<ptrdiff_t>(start + kSampleRunRows));
  }
  return s;
}

struct Estimate {
  StringLayout id;
  double size;  // estimated block length for the whole block
};

}  // namespace

Result<Bytes> compress_searched(Strings strings, Profile profile) {
  const size_t n = strings.size();
  if (n == 0) return empty_block();
  auto again = [profile](Strings group) { return compress_searched(group, profile); };
  const uint64_t total = total_bytes(strings);
  if (n > kMaxUngroupedRows || total > 2 * kGroupBytes) {
    // Groups of about kGroupBytes (with many rows, at least kRowsPerLargeGroup of them): larger
    // groups give the general-purpose compressors more context, and there are still enough to
    // keep the workers busy and every byte section far below what LZ4 can take in one call.
    uint64_t groups = std::max<uint64_t>(1, (total + kGroupBytes - 1) / kGroupBytes);
    // A multiple of the workers, so the last round of groups does not leave workers idle.
    const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
    if (groups > 1) groups = (groups + workers - 1) / workers * workers;
    const size_t rows = std::max<size_t>(n > kMaxUngroupedRows ? kRowsPerLargeGroup : 1, (n + groups - 1) / groups);
    // A column that fits one group is one block (grouping it again would never end).
    if (rows < n) return encode_grouped(strings, rows, again);
  }
  if (profile == Profile::Brotli && n >= 1025 && total > 1048576) {
    // Brotli is slow: groups let the workers share a large column.
    const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
    const uint64_t target = std::clamp<uint64_t>(total / workers, 262144, 1048576);
    uint64_t count = (total + target - 1) / target;
    if (count < 3) count = 2;
    return encode_grouped(strings, std::max<size_t>((n + count - 1) / count, 256), again);
  }

  LayoutOptions options;
  options.profile = profile;
  options.selection = Selection::Searched;
  options.zstd_level = kArchiveLevel;
  options.zstd_min_match = kArchiveMinMatch;

  const Sample sample = spread_sample(strings, total);
  std::optional<Bytes> best;
  auto keep = [&](Bytes block) {
    if (!best || block.size() < best->size()) best = std::move(block);
  };
  // The exact distinct count, stopped as soon as the dictionary can no longer be a candidate;
  // skipped when the sample already shows far too many distinct strings.
  const size_t limit = n / kMaxDictionaryShare;
  if (sample.whole || estimated_distinct_strings(sample.strings) <= 2.0 * static_cast<double>(limit)) {
    if (auto dictionary = build_string_dictionary(strings, limit)) {
      BlockSink sink = BlockSink::writing();
      VESK_RETURN_IF_ERROR(write_dictionary_of(*dictionary, options, sink));
      if (dictionary->entries.size() <= n / kClearDictionary) return std::move(sink).finish();
      keep(std::move(sink).finish());
    }
  }

  const double scale = static_cast<double>(n) / static_cast<double>(sample.strings.size());
  std::optional<fsst::SymbolTable> table;
  if (total >= 4096) {
    table = train_fsst_table(strings);
  }
  options.table = table ? &*table : nullptr;

  std::vector<StringLayout> ids{plain_layout(profile)};
  if (table) ids.push_back(fsst_layout(profile));
  if (front_coding_suits(strings)) ids.push_back(StringLayout::FrontCoded);

  if (sample.whole) {
    // The block is small enough to be written every way.
    for (StringLayout id : ids) {
      VESK_ASSIGN_OR_RETURN(Bytes block, encode_layout(id, strings, options));
      keep(std::move(block));
    }
    return std::move(*best);
  }

  std::vector<Estimate> estimates;
  for (StringLayout id : ids) {
    VESK_ASSIGN_OR_RETURN(const uint64_t size, estimate_layout(id, sample.strings, options));
    estimates.push_back({id, static_cast<double>(size) * scale});
  }
  std::sort(estimates.begin(), estimates.end(), [](const Estimate& a, const Estimate& b) { return a.size < b.size; });
  // The dictionary is exact: it stands unless an estimate beats it clearly.
  if (best && static_cast<double>(best->size()) <= estimates[0].size * (1 + kCloseCall)) {
    if (static_cast<double>(best->size()) <= estimates[0].size * (1 - kCloseCall)) return std::move(*best);
  }
  for (const Estimate& e : estimates) {
    if (e.size > estimates[0].size * (1 + kCloseCall)) break;
    VESK_ASSIGN_OR_RETURN(Bytes block, encode_layout(e.id, strings, options));
    keep(std::move(block));
  }
  return std::move(*best);
}

}  // namespace vesk::string_compressor
