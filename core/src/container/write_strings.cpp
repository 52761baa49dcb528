// String columns (one string block each, with the writer's dictionary cache) and cross-column
// groups of small similar string columns.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "arrow/dtype_arrow.h"
#include "arrow/string_arrays.h"
#include "codecs/string/string_compressor.h"
#include "container/writer_parts.h"
#include "format/checksum.h"

namespace vesk::writer_detail {

namespace {

// Cross-group selection bounds.
constexpr uint64_t kMaxGroupedColumnBytes = 33554432;
// A bucket is tried only when its members' value bytes add up to between 64 KiB and 128 MiB. No
// single member may exceed the 32 MiB bound above.
constexpr uint64_t kMinGroupBytes = 65536;
constexpr uint64_t kMaxGroupBytes = 134217728;
// text_class reads at most this many leading rows. cross_group_pays compresses at most kTrialRows
// leading strings of each member.
constexpr size_t kClassSampleRows = 32;
constexpr size_t kTrialRows = 512;

// ---- string columns --------------------------------------------------------------------------

Status check_row_count(const arrow::Array& array) {
  // BlockRecord::row_count is 32-bit, so the length is checked here before callers cast it down.
  if (static_cast<uint64_t>(array.length()) > UINT32_MAX)
    return fail(CoreError::internal("column of " + std::to_string(array.length()) +
                                    " rows exceeds the 4294967295 rows a block can record"));
  return {};
}

// String blocks carry no value range, so z_min..z_max spans everything. Strategy is fixed at
// SimdLz4 whatever codec the payload used. cross_group_column overwrites the checksum, because its
// shadows have empty payloads.
BlockRecord string_record(Bytes payload, uint32_t rows, uint16_t column_id, DType dtype) {
  BlockRecord rec;
  rec.payload = std::move(payload);
  rec.z_min = 0;
  rec.z_max = kFullRange;
  rec.row_count = rows;
  rec.checksum = crc32(rec.payload);
  rec.column_id = column_id;
  rec.strategy = Strategy::SimdLz4;
  rec.dtype = dtype;
  return rec;
}

}  // namespace

// The descriptor is left empty for flat_column to fill. Only string columns can return a trained
// dictionary.
Result<ColumnResult> string_column(const std::string& name, const arrow::Array& array, uint16_t column_id, DType dtype,
                                   const WriterConfig& config, const std::map<std::string, Bytes>* cache) {
  VESK_RETURN_IF_ERROR(check_row_count(array));
  VESK_ASSIGN_OR_RETURN(auto strings, string_compressor::strings_of(array));
  ColumnResult out;
  Bytes block;
  // A non-null cache means compress_batch chose to use the dictionary snapshot. A column with a
  // cached dictionary is compressed with it. A column without one is compressed normally and also
  // trains a dictionary, which compress_batch stores only if the whole batch succeeds.
  if (cache) {
    if (auto it = cache->find(name); it != cache->end()) {
      VESK_ASSIGN_OR_RETURN(block, string_compressor::compress_with_dictionary(strings, it->second, 5, true));
    } else {
      VESK_ASSIGN_OR_RETURN(block, string_compressor::compress(strings, config.profile, config.selection));
      out.trained = string_compressor::train_dictionary(strings, string_compressor::kCachedDictionaryCapacity);
    }
  } else {
    // Without a cache, nothing is trained.
    VESK_ASSIGN_OR_RETURN(block, string_compressor::compress(strings, config.profile, config.selection));
  }
  // A string column is always one group holding one record, whose row count is the number of
  // strings.
  out.groups.push_back({string_record(std::move(block), static_cast<uint32_t>(strings.size()), column_id, dtype)});
  return out;
}

namespace {

// ---- cross groups ----------------------------------------------------------------------------

std::string_view string_at(const arrow::Array& array, int64_t i) {
  // Callers pass only arrays that is_byte_string accepted, so the default branch serves
  // LARGE_BINARY.
  switch (array.type_id()) {
    case arrow::Type::STRING:
      return static_cast<const arrow::StringArray&>(array).GetView(i);
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeStringArray&>(array).GetView(i);
    case arrow::Type::BINARY:
      return static_cast<const arrow::BinaryArray&>(array).GetView(i);
    default:
      return static_cast<const arrow::LargeBinaryArray&>(array).GetView(i);
  }
}

bool is_byte_string(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::BINARY ||
         id == arrow::Type::LARGE_BINARY;
}

struct Candidate {
  int column;
  arrow::Type::type type;
  uint64_t total_bytes;
  double bytes_per_row;
  int text_class;
};

// Returns 2 for binary types or when any sampled byte is 0x80 or above. Otherwise it returns 1
// when sampled rows average at least 32 bytes, else 0. Example: 32 ASCII rows totalling 640 bytes
// average 20, giving class 0. The caller skips empty arrays, so m is never zero.
int text_class(const arrow::Array& array) {
  if (array.type_id() == arrow::Type::BINARY || array.type_id() == arrow::Type::LARGE_BINARY) return 2;
  const int64_t m = std::min<int64_t>(array.length(), kClassSampleRows);
  uint64_t bytes = 0;
  for (int64_t i = 0; i < m; ++i) {
    const auto s = string_at(array, i);
    for (char c : s)
      if (static_cast<uint8_t>(c) >= 0x80) return 2;
    bytes += s.size();
  }
  return static_cast<double>(bytes) / static_cast<double>(m) >= 32.0 ? 1 : 0;
}

// The trial always uses the Speed profile, whatever profile the batch is written with.
bool group_pays(const std::vector<std::span<const std::string_view>>& members) {
  return writer_detail::cross_group_pays(
      members, [](std::span<const std::string_view> s) { return string_compressor::compress(s, Profile::Speed); },
      [](std::span<const std::pair<uint16_t, string_compressor::Strings>> c) {
        return string_compressor::compress_columns(c, Profile::Speed);
      });
}

}  // namespace

// Candidates are bucketed by Arrow type, a power-of-two width band and text class. Buckets with at
// least two members and an acceptable total are split into runs. Each run is kept only if a joint
// trial compression beats separate ones.
Result<CrossGroups> select_cross_groups(const arrow::RecordBatch& batch) {
  CrossGroups out;
  std::vector<Candidate> candidates;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& array = *batch.column(c);
    // Empty columns are skipped, which keeps the per-row averages below from dividing by zero.
    if (!is_byte_string(array.type_id()) || array.length() == 0) continue;
    const auto& buffers = array.data()->buffers;
    // buffers[2] is the value data of a byte-string array. If it is absent, the column counts as 0
    // bytes.
    const uint64_t total = buffers.size() > 2 && buffers[2] ? static_cast<uint64_t>(buffers[2]->size()) : 0;
    if (total > kMaxGroupedColumnBytes) continue;
    candidates.push_back({c, array.type_id(), total, static_cast<double>(total) / static_cast<double>(array.length()),
                          text_class(array)});
  }
  if (candidates.size() < 2) return out;

  std::map<std::tuple<int, int32_t, int>, std::vector<const Candidate*>> buckets;
  for (const auto& cand : candidates) {
    // band = floor(log2(max(bytes_per_row, 1))). Example: 20 bytes per row gives log2 ≈ 4.32, band
    // 4, which holds every width from 16 to just under 32. Anything below 2 bytes falls in band 0.
    const auto band = static_cast<int32_t>(std::floor(std::log(std::max(cand.bytes_per_row, 1.0)) / std::numbers::ln2));
    buckets[{static_cast<int>(cand.type), band, cand.text_class}].push_back(&cand);
  }

  // Trial runs: buckets of the right size, split into runs the group format can hold.
  std::vector<std::vector<int>> runs;
  // Members keep candidate order, which is batch order, so each run lists its columns in batch
  // order.
  for (const auto& [key, members] : buckets) {
    if (members.size() < 2) continue;
    uint64_t total = 0;
    for (const auto* m : members) total += m->total_bytes;
    if (total < kMinGroupBytes || total > kMaxGroupBytes) continue;
    size_t next = 0;
    // Runs take consecutive members in the lengths split_cross_group returns.
    for (size_t len : string_compressor::split_cross_group(members.size())) {
      std::vector<int> run;
      run.reserve(len);
      for (size_t i = 0; i < len; ++i) run.push_back(members[next + i]->column);
      next += len;
      runs.push_back(std::move(run));
    }
  }
  // Strings are built serially before the parallel trials, so out.strings is not modified while
  // tasks read it with at(). cross_group_column reuses these views later.
  for (const auto& run : runs)
    for (int c : run) {
      VESK_ASSIGN_OR_RETURN(out.strings[c], string_compressor::strings_of(*batch.column(c)));
    }
  // char rather than bool keeps each task's flag in its own byte.
  std::vector<char> pays(runs.size(), 0);
  tbb::parallel_for(size_t{0}, runs.size(), [&](size_t r) {
    std::vector<std::span<const std::string_view>> members;
    for (int c : runs[r]) members.emplace_back(out.strings.at(c));
    pays[r] = group_pays(members);
  });
  // Runs that do not pay are dropped, and their columns take the ordinary per-column path.
  for (size_t r = 0; r < runs.size(); ++r)
    if (pays[r]) out.groups.push_back(std::move(runs[r]));
  // Groups in the order of their first member, so the container does not depend on map order.
  std::sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return out;
}

// All members share one block. The primary record holds it and the others are empty shadows, which
// assemble points at the primary's offset.
Result<ColumnResult> cross_group_column(const arrow::RecordBatch& batch, const std::vector<int>& members,
                                        const CrossGroups& selection, const WriterConfig& config) {
  std::vector<std::pair<uint16_t, string_compressor::Strings>> columns;
  for (int c : members) {
    // Every member's row count must fit 32 bits, not only the first member's.
    VESK_RETURN_IF_ERROR(check_row_count(*batch.column(c)));
    columns.emplace_back(static_cast<uint16_t>(c), selection.strings.at(c));
  }
  VESK_ASSIGN_OR_RETURN(Bytes block, string_compressor::compress_columns(columns, config.profile, config.selection));
  // The checksum is taken before the block moves into the primary, and every record of the group
  // carries it.
  const uint32_t checksum = crc32(block);
  ColumnResult out;
  BlockGroup group;
  for (size_t i = 0; i < members.size(); ++i) {
    const int c = members[i];
    const DType dtype = dtype_for_arrow(*batch.column(c)->type());
    // The first member carries the shared block; `block` is not read after it moved.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    BlockRecord rec = string_record(i == 0 ? std::move(block) : Bytes{},
                                    static_cast<uint32_t>(batch.column(c)->length()), static_cast<uint16_t>(c), dtype);
    rec.checksum = checksum;
    group.push_back(std::move(rec));
  }
  out.groups.push_back(std::move(group));
  return out;
}

// Example: if members compress separately to 10000 bytes in total, the joint block must be under
// 9500 bytes to pay.
bool cross_group_pays(std::span<const std::span<const std::string_view>> members, const SampleCompressor& single,
                      const JointCompressor& joint) {
  uint64_t separate = 0;
  std::vector<std::pair<uint16_t, string_compressor::Strings>> samples;
  for (size_t i = 0; i < members.size(); ++i) {
    // A member shorter than 512 rows is sampled whole.
    const auto sample = members[i].first(std::min(members[i].size(), kTrialRows));
    auto block = single(sample);
    if (!block) return false;
    separate += block->size();
    // Joint samples are tagged by position in `members`, not by batch column.
    samples.emplace_back(static_cast<uint16_t>(i), sample);
  }
  auto block = joint(samples);
  if (!block) return false;
  return static_cast<double>(block->size()) < 0.95 * static_cast<double>(separate);
}

}  // namespace vesk::writer_detail
