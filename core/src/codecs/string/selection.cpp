// The fixed layout rules of the string codec (row groups, the front-coding trial, the distinct
// ratio, the FSST and trained-dictionary probes) and cross-column groups.
#include <tbb/task_arena.h>

#include <algorithm>
#include <unordered_set>

#include "codecs/byte_codecs.h"
#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

namespace {

constexpr size_t kMaxUngroupedRows = 1000000;
constexpr size_t kRowsPerLargeGroup = 500000;

// Compressed length under the profile's probe codec; only the length is kept.
Result<uint64_t> probe_size(ByteSpan raw, Profile profile) {
  // Archive is measured with Zstandard level 9 and Brotli with Zstandard level 3, not Brotli
  // itself. Every other profile is measured with LZ4.
  switch (profile) {
    case Profile::Archive: {
      auto z = byte_codecs::zstd_compress(raw, 9);
      if (!z) return fail(CoreError::internal("zstd probe: " + z.error()));
      return z->size();
    }
    case Profile::Brotli: {
      auto z = byte_codecs::zstd_compress(raw, 3);
      if (!z) return fail(CoreError::internal("zstd proxy probe: " + z.error()));
      return z->size();
    }
    default:
      return lz4::compress_prepended(raw).size();
  }
}

double distinct_ratio(Strings strings) {
  const size_t n = strings.size();
  auto count_distinct = [&](auto&& visit) {
    std::unordered_set<std::string_view> seen;
    visit([&](std::string_view s) { seen.insert(s); });
    return seen.size();
  };
  // Up to 4096 strings the ratio is exact. Above that, the first 1024 strings and then every
  // step-th string are counted: for n = 8192, the step is 8, 896 strided strings are added, and
  // 1920 strings are sampled.
  if (n <= 4096) {
    size_t k = count_distinct([&](auto add) {
      for (auto s : strings) add(s);
    });
    return static_cast<double>(k) / static_cast<double>(n);
  }
  const size_t step = n / 1024;
  size_t k = count_distinct([&](auto add) {
    for (size_t i = 0; i < 1024; ++i) add(strings[i]);
    for (size_t i = 1024; i < n; i += step) add(strings[i]);
  });
  const size_t sampled = (n - 1024) / step + 1024;
  const double estimate = static_cast<double>(k) / static_cast<double>(sampled);
  // A sampled ratio far from the 0.3 dictionary threshold used in compress_specified is trusted.
  // One between 0.2 and 0.4 is recounted exactly, since sampling error could flip that decision.
  if (estimate < 0.2 || estimate > 0.4) return estimate;
  size_t exact = count_distinct([&](auto add) {
    for (auto s : strings) add(s);
  });
  return static_cast<double>(exact) / static_cast<double>(n);
}

Result<Bytes> compress_specified(Strings strings, Profile profile) {
  const size_t n = strings.size();
  if (n == 0) return empty_block();
  auto again = [profile](Strings group) { return compress_specified(group, profile); };
  // Groups of at most 500,000 rows are each compressed again by the same rules; because none
  // exceeds a million rows, the recursion ends after one level.
  if (n > kMaxUngroupedRows) return encode_grouped(strings, kRowsPerLargeGroup, again);
  const uint64_t total = total_bytes(strings);

  if (profile == Profile::Brotli && n >= 1025 && total > 1048576) {
    const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
    // The target group size is the column bytes per worker, clamped to 256 KiB–1 MiB, and counts
    // of 1 or 2 both become 2. For example, 2 MiB on 8 workers gives a 256 KiB target and 8
    // groups, each with at least 256 rows.
    const uint64_t target = std::clamp<uint64_t>(total / workers, 262144, 1048576);
    uint64_t count = (total + target - 1) / target;
    if (count < 3) count = 2;
    const size_t rows = std::max<size_t>((n + count - 1) / count, 256);
    return encode_grouped(strings, rows, again);
  }

  // Sorted data with long shared prefixes: front coding, when a trial on the head beats the
  // plain probe by more than 5%.
  if (front_coding_suits(strings)) {
    // Front coding is tried on at most the first 16,384 rows. When those rows are the whole
    // column, the trial block is returned as it is instead of being encoded twice.
    Strings head = strings.first(std::min<size_t>(n, 16384));
    VESK_ASSIGN_OR_RETURN(Bytes trial, encode_front_coded(head, profile));
    VESK_ASSIGN_OR_RETURN(const uint64_t probe, probe_size(concatenate(head, total_bytes(head)), profile));
    if (0.95 * static_cast<double>(probe) > static_cast<double>(trial.size())) {
      if (head.size() == n) return trial;
      return encode_front_coded(strings, profile);
    }
  }

  // Columns at or below a distinct ratio of 0.3 take the dictionary. Columns under 64 KiB take the
  // plain layout without training an FSST table.
  if (distinct_ratio(strings) <= 0.3) return encode_dictionary(strings, profile);
  if (total < 65536) return encode_plain(strings, profile);

  const fsst::SymbolTable table = train_fsst_table(strings);

  // The first 1024 rows are probed three ways: a is the raw probe length, b is the probe length of
  // the FSST codes, and c is the unprobed code length.
  Strings probe_rows = strings.first(std::min<size_t>(n, 1024));
  const uint64_t raw_len = total_bytes(probe_rows);
  const Bytes raw = concatenate(probe_rows, raw_len);
  const fsst::CompressedStrings coded = table.compress_many(probe_rows, false);
  VESK_ASSIGN_OR_RETURN(const uint64_t a, probe_size(raw, profile));
  VESK_ASSIGN_OR_RETURN(const uint64_t b, probe_size(coded.codes, profile));
  const uint64_t c = coded.codes.size();
  // FSST counts as weak when it shrinks the raw bytes less than 1.25 times, for example 1000 bytes
  // to 850 bytes of codes.
  const bool fsst_weak = c != 0 && static_cast<double>(raw_len) / static_cast<double>(c) < 1.25;

  std::optional<Bytes> dictionary;
  std::optional<uint64_t> d_raw, d_fsst;
  // A trained dictionary is considered only under Archive for columns of at least 512 KiB. d_raw
  // or d_fsst stays empty when its packing fails, which rules that option out.
  if (profile == Profile::Archive && total >= 524288) {
    dictionary = train_dictionary(strings, kBlockDictionaryCapacity);
    if (dictionary) {
      if (auto z = zstd_dict_pack(raw, *dictionary, 9, false)) d_raw = z->size();
      if (auto z = zstd_dict_pack(coded.codes, *dictionary, 9, false)) d_fsst = z->size();
    }
  }
  const double da = static_cast<double>(a), db = static_cast<double>(b);
  // FSST wins only when its probe is more than 5% smaller than the raw probe. A trained dictionary
  // then wins only when it beats the chosen probe by more than 3%.
  if (db < 0.95 * da) {
    if (fsst_weak) {
      if (dictionary && d_raw)
        return 0.97 * da > static_cast<double>(*d_raw) ? compress_with_dictionary(strings, *dictionary, 9, false)
                                                       : encode_plain(strings, profile);
      return encode_plain(strings, profile);
    }
    if (dictionary && d_fsst)
      return 0.97 * db > static_cast<double>(*d_fsst) ? encode_fsst_with_dictionary(strings, table, *dictionary)
                                                      : encode_fsst(strings, table, profile);
    return encode_fsst(strings, table, profile);
  }
  if (dictionary && d_raw && 0.97 * da > static_cast<double>(*d_raw))
    return compress_with_dictionary(strings, *dictionary, 9, false);
  return encode_plain(strings, profile);
}

}  // namespace

Result<Bytes> compress(Strings strings, Profile profile, Selection selection) {
  // Any selection other than Searched follows the fixed rules, as the two-argument overload does.
  if (selection == Selection::Searched) return compress_searched(strings, profile);
  return compress_specified(strings, profile);
}

Result<Bytes> compress(Strings strings, Profile profile) { return compress_specified(strings, profile); }

}  // namespace vesk::string_compressor
