#include "container/writer.h"

#include <arrow/api.h>
#include <arrow/util/bit_run_reader.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <tuple>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"
#include "arrow/storable.h"
#include "arrow/string_arrays.h"
#include "codecs/classifier.h"
#include "codecs/numeric/alp.h"
#include "codecs/numeric/search.h"
#include "codecs/string/string_compressor.h"
#include "compressors/block_codec.h"
#include "format/atlas.h"
#include "format/checksum.h"

namespace vesk {

namespace {

constexpr u128 kFullRange = ~u128{0};
constexpr size_t kDecimalChunkRows = 65536;
constexpr size_t kTimestampProbeRows = 1024;

// Cross-group selection bounds.
constexpr uint64_t kMaxGroupedColumnBytes = 33554432;
constexpr uint64_t kMinGroupBytes = 65536;
constexpr uint64_t kMaxGroupBytes = 134217728;
constexpr size_t kClassSampleRows = 32;
constexpr size_t kTrialRows = 512;

// One block as held before the container is assembled; a shadow (empty payload) shares the
// offset of its group's primary.
struct BlockRecord {
  Bytes payload;
  u128 z_min = 0;
  u128 z_max = 0;
  uint32_t row_count = 0;
  uint32_t checksum = 0;
  uint16_t column_id = 0;
  Strategy strategy = Strategy::SimdLz4;
  DType dtype = DType::UInt64;
  bool u64_only = false;
};
using BlockGroup = std::vector<BlockRecord>;

struct ColumnResult {
  ColumnDescriptor descriptor;
  std::vector<BlockGroup> groups;
  // A cache dictionary trained from this column, to be added after the batch succeeds.
  std::optional<Bytes> trained;
  // Validity of the column's nodes that hold nulls; "validity" members index this list until
  // the leaves are numbered.
  std::vector<std::shared_ptr<arrow::Array>> validity;
};

enum class Kind { Boolean, SmallInt, Timestamp, General, Decimal, String, Nested, Refused };

Kind kind_of(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL:
      return Kind::Boolean;
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
      return Kind::SmallInt;
    case arrow::Type::TIMESTAMP:
      return Kind::Timestamp;
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
      return Kind::General;
    case arrow::Type::DECIMAL128:
      return Kind::Decimal;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
      return Kind::String;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::MAP:
      return Kind::Nested;
    default:
      return Kind::Refused;
  }
}

CoreError unsupported(const arrow::DataType& type) {
  return CoreError::internal("unsupported Arrow data type for VeskWriter: " + type.ToString());
}

// The first error among results collected in order, or nothing.
template <class T>
const CoreError* first_error(const std::vector<Result<T>>& results) {
  for (const auto& r : results)
    if (!r) return &r.error();
  return nullptr;
}

// ---- values straight from the Arrow buffers ------------------------------------------------

// A column's values as the unsigned type of its width: a view of the Arrow buffer when it is
// aligned for T, otherwise (rarely) a copy.
template <class T>
struct NativeValues {
  std::span<const T> span;
  std::vector<T> owned;
};

template <class T>
Result<NativeValues<T>> native_values(const arrow::Array& array) {
  NativeValues<T> out;
  const auto n = static_cast<size_t>(array.length());
  if (n == 0) return out;
  const auto& data = *array.data();
  const auto& buffer = data.buffers.size() > 1 ? data.buffers[1] : nullptr;
  const size_t needed = (static_cast<size_t>(array.offset()) + n) * sizeof(T);
  if (!buffer || static_cast<size_t>(buffer->size()) < needed)
    return fail(CoreError::internal("value buffer of column shorter than its " + std::to_string(n) + " rows"));
  const uint8_t* p = buffer->data() + static_cast<size_t>(array.offset()) * sizeof(T);
  if (reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
    out.span = {reinterpret_cast<const T*>(p), n};
  } else {
    out.owned.resize(n);
    std::memcpy(out.owned.data(), p, n * sizeof(T));
    out.span = out.owned;
  }
  return out;
}

// Each byte of a bitmap expanded to eight 0/1 bytes, least significant bit first.
constexpr auto kBitExpansion = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 8; ++k) table[b] |= static_cast<uint64_t>((b >> k) & 1) << (8 * k);
  return table;
}();

// Bits [offset, offset + n) of a bitmap as 0/1 bytes.
void unpack_bits(const uint8_t* bits, size_t offset, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i < n && (offset + i) % 8 != 0; ++i) out[i] = (bits[(offset + i) >> 3] >> ((offset + i) & 7)) & 1;
  const uint8_t* bytes = bits + ((offset + i) >> 3);
  for (; i + 8 <= n; i += 8) std::memcpy(out + i, &kBitExpansion[*bytes++], 8);
  for (; i < n; ++i) out[i] = (bits[(offset + i) >> 3] >> ((offset + i) & 7)) & 1;
}

// Boolean values as 0/1 bytes; a null row is 0 whatever its value bit says.
Result<NativeValues<uint8_t>> boolean_values(const arrow::Array& array) {
  NativeValues<uint8_t> out;
  const auto n = static_cast<size_t>(array.length());
  if (n == 0) return out;
  const auto& data = *array.data();
  const size_t needed_bytes = (static_cast<size_t>(array.offset()) + n + 7) / 8;
  if (data.buffers.size() < 2 || !data.buffers[1] || static_cast<size_t>(data.buffers[1]->size()) < needed_bytes)
    return fail(CoreError::internal("value bitmap of column shorter than its " + std::to_string(n) + " rows"));
  out.owned.resize(n);
  unpack_bits(data.buffers[1]->data(), static_cast<size_t>(array.offset()), n, out.owned.data());
  if (array.null_count() > 0 && data.buffers[0]) {
    std::vector<uint8_t> valid(n);
    unpack_bits(data.buffers[0]->data(), static_cast<size_t>(array.offset()), n, valid.data());
    for (size_t i = 0; i < n; ++i) out.owned[i] &= valid[i];
  }
  out.span = out.owned;
  return out;
}

// ---- numeric columns -------------------------------------------------------------------------

template <class T>
std::pair<T, T> min_max(std::span<const T> values) {
  if (values.empty()) return {T{0}, T{0}};
  T lo = values[0], hi = values[0];
  for (T v : values) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return {lo, hi};
}

// The smallest block measured for a segment: among the integer codecs on the raw values and,
// for floats, ALP with the smallest delta or bit-slab block for its mantissas.
template <class T>
Result<std::pair<Bytes, Strategy>> searched_segment(std::span<const T> values, DType dtype, Profile profile) {
  std::optional<Bytes> alp_block;
  if constexpr (std::same_as<T, uint64_t> || std::same_as<T, uint32_t>) {
    if (dtype == DType::Float64 || dtype == DType::Float32) {
      const bool single = dtype == DType::Float32;
      std::vector<double> widened;
      std::span<const double> doubles;
      if constexpr (std::same_as<T, uint64_t>) {
        doubles = {reinterpret_cast<const double*>(values.data()), values.size()};
      } else {
        widened.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) widened[i] = alp::widen_float32_bits(values[i]);
        doubles = widened;
      }
      auto inner = [&](std::span<const uint64_t> mantissas) -> Result<Bytes> {
        constexpr auto mask =
            numeric_search::mask_of(Strategy::DeltaDelta) | numeric_search::mask_of(Strategy::BitSlab);
        VESK_ASSIGN_OR_RETURN(auto choice, numeric_search::encode<uint64_t>(mantissas, profile, mask));
        return std::move(choice.block);
      };
      VESK_ASSIGN_OR_RETURN(alp_block, alp::compress(doubles, single, inner));
    }
  }
  VESK_ASSIGN_OR_RETURN(auto raw, numeric_search::encode<T>(values, profile));
  // ALP blocks are recorded under SimdLz4.
  if (alp_block && alp_block->size() <= raw.block.size()) return std::pair{std::move(*alp_block), Strategy::SimdLz4};
  return std::pair{std::move(raw.block), raw.strategy};
}

template <class T>
Result<BlockRecord> encode_segment(std::span<const T> values, uint16_t strategy, DType dtype, uint16_t column_id,
                                   const WriterConfig& config) {
  BlockRecord rec;
  bool done = false;
  if (config.selection == Selection::Searched && !config.strategy) {
    VESK_ASSIGN_OR_RETURN(std::tie(rec.payload, rec.strategy), searched_segment<T>(values, dtype, config.profile));
    done = true;
  }
  // Floats are offered to ALP first; its blocks are recorded under SimdLz4.
  if constexpr (std::same_as<T, uint64_t>) {
    if (!done && dtype == DType::Float64) {
      std::span<const double> doubles(reinterpret_cast<const double*>(values.data()), values.size());
      VESK_ASSIGN_OR_RETURN(auto block, alp::compress(doubles, false));
      if (block) {
        rec.payload = std::move(*block);
        done = true;
      }
    }
  } else if constexpr (std::same_as<T, uint32_t>) {
    if (!done && dtype == DType::Float32) {
      std::vector<double> doubles(values.size());
      for (size_t i = 0; i < values.size(); ++i) doubles[i] = alp::widen_float32_bits(values[i]);
      VESK_ASSIGN_OR_RETURN(auto block, alp::compress(doubles, true));
      if (block) {
        rec.payload = std::move(*block);
        done = true;
      }
    }
  }
  if (done) {
    if (config.selection != Selection::Searched || config.strategy) rec.strategy = Strategy::SimdLz4;
  } else {
    VESK_ASSIGN_OR_RETURN(rec.payload, encode_block<T>(values, strategy, config.profile));
    rec.strategy = strategy_from_id(strategy).value_or(Strategy::Rle);
  }
  const auto [lo, hi] = min_max(values);
  rec.z_min = lo;
  rec.z_max = hi;
  rec.row_count = static_cast<uint32_t>(values.size());
  rec.checksum = crc32(rec.payload);
  rec.column_id = column_id;
  rec.dtype = dtype;
  rec.u64_only = config.u64_only;
  return rec;
}

// Plans the column into segments and encodes each as one task; blocks keep plan order.
template <class T>
Result<BlockGroup> encode_numeric(std::span<const T> values, uint16_t forced, DType dtype, uint16_t column_id,
                                  const WriterConfig& config) {
  auto plan = classifier::plan_segments<T>(values, forced);
  // A column of no values still gets one empty block: a leaf without entries cannot be read.
  if (plan.empty()) plan.push_back({0, 0, forced != 0 ? forced : strategy_id(Strategy::Rle)});
  std::vector<Result<BlockRecord>> slots(plan.size());
  tbb::parallel_for(size_t{0}, plan.size(), [&](size_t i) {
    const auto& seg = plan[i];
    slots[i] =
        encode_segment<T>(values.subspan(seg.start, seg.end - seg.start), seg.strategy, dtype, column_id, config);
  });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  BlockGroup group;
  group.reserve(slots.size());
  for (auto& s : slots) group.push_back(std::move(*s));
  return group;
}

template <class T>
Result<BlockGroup> numeric_column(const NativeValues<T>& values, uint16_t forced, DType dtype, uint16_t column_id,
                                  const WriterConfig& config) {
  return encode_numeric<T>(values.span, forced, dtype, column_id, config);
}

template <class T>
Result<BlockGroup> plain_numeric(const arrow::Array& array, uint16_t forced, DType dtype, uint16_t column_id,
                                 const WriterConfig& config) {
  VESK_ASSIGN_OR_RETURN(auto values, native_values<T>(array));
  return numeric_column<T>(values, forced, dtype, column_id, config);
}

Result<BlockGroup> numeric_blocks(const arrow::Array& array, Kind kind, DType dtype, uint16_t column_id,
                                  const WriterConfig& config) {
  uint16_t forced = config.strategy ? strategy_id(*config.strategy) : 0;
  if (config.selection == Selection::Searched && !config.strategy) {
    // Every segment is measured, so the segments are the largest ones; the strategy in the plan
    // is a placeholder the search replaces.
    const uint16_t placeholder = strategy_id(Strategy::BitSlab);
    switch (kind) {
      case Kind::Boolean: {
        VESK_ASSIGN_OR_RETURN(auto values, boolean_values(array));
        return numeric_column<uint8_t>(values, placeholder, dtype, column_id, config);
      }
      case Kind::SmallInt:
        if (arrow::bit_width(array.type_id()) == 8)
          return plain_numeric<uint8_t>(array, placeholder, dtype, column_id, config);
        return plain_numeric<uint16_t>(array, placeholder, dtype, column_id, config);
      case Kind::Timestamp:
        return plain_numeric<uint64_t>(array, placeholder, dtype, column_id, config);
      case Kind::General:
        if (arrow::bit_width(array.type_id()) == 32)
          return plain_numeric<uint32_t>(array, placeholder, dtype, column_id, config);
        return plain_numeric<uint64_t>(array, placeholder, dtype, column_id, config);
      default:
        return fail(unsupported(*array.type()));
    }
  }
  switch (kind) {
    case Kind::Boolean: {
      if (!config.strategy) forced = strategy_id(Strategy::Rle);
      VESK_ASSIGN_OR_RETURN(auto values, boolean_values(array));
      return numeric_column<uint8_t>(values, forced, dtype, column_id, config);
    }
    case Kind::SmallInt:
      if (!config.strategy) forced = strategy_id(Strategy::BitSlab);
      if (arrow::bit_width(array.type_id()) == 8)
        return plain_numeric<uint8_t>(array, forced, dtype, column_id, config);
      return plain_numeric<uint16_t>(array, forced, dtype, column_id, config);
    case Kind::Timestamp: {
      VESK_ASSIGN_OR_RETURN(auto values, native_values<uint64_t>(array));
      if (!config.strategy) {
        const auto head = values.span.first(std::min(values.span.size(), kTimestampProbeRows));
        const bool ordered = std::is_sorted(head.begin(), head.end());
        forced = ordered ? strategy_id(Strategy::DeltaDelta) : 0;
      }
      return numeric_column<uint64_t>(values, forced, dtype, column_id, config);
    }
    case Kind::General:
      if (arrow::bit_width(array.type_id()) == 32)
        return plain_numeric<uint32_t>(array, forced, dtype, column_id, config);
      return plain_numeric<uint64_t>(array, forced, dtype, column_id, config);
    default:
      return fail(unsupported(*array.type()));
  }
}

// ---- decimal columns -------------------------------------------------------------------------

Result<BlockGroup> decimal_blocks(const arrow::Array& array, uint16_t column_id, const WriterConfig& config) {
  if (dynamic_cast<const arrow::Decimal128Array*>(&array) == nullptr)
    return fail(CoreError::internal("Decimal128 downcast failed"));
  VESK_ASSIGN_OR_RETURN(auto values, native_values<u128>(array));
  const size_t n = values.span.size();
  // At least one chunk: an empty column still gets an (empty) block.
  const size_t chunks = std::max<size_t>(1, (n + kDecimalChunkRows - 1) / kDecimalChunkRows);
  std::vector<Result<BlockRecord>> slots(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const auto chunk =
        values.span.subspan(c * kDecimalChunkRows, std::min(kDecimalChunkRows, n - c * kDecimalChunkRows));
    BlockRecord rec;
    Strategy strategy;
    if (config.selection == Selection::Searched && !config.strategy) {
      auto choice = numeric_search::encode<u128>(chunk, config.profile);
      if (!choice) {
        slots[c] = fail(choice.error());
        return;
      }
      rec.payload = std::move(choice->block);
      strategy = choice->strategy;
    } else {
      strategy = config.strategy ? *config.strategy : classifier::classify<u128>(chunk);
      auto block = encode_block<u128>(chunk, strategy_id(strategy), config.profile);
      if (!block) {
        slots[c] = fail(block.error());
        return;
      }
      rec.payload = std::move(*block);
    }
    std::tie(rec.z_min, rec.z_max) = min_max(chunk);
    rec.row_count = static_cast<uint32_t>(chunk.size());
    rec.checksum = crc32(rec.payload);
    rec.column_id = column_id;
    rec.strategy = strategy;
    rec.dtype = DType::Decimal128;
    slots[c] = std::move(rec);
  });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  BlockGroup group;
  for (auto& s : slots) group.push_back(std::move(*s));
  return group;
}

// ---- string columns --------------------------------------------------------------------------

Status check_row_count(const arrow::Array& array) {
  if (static_cast<uint64_t>(array.length()) > UINT32_MAX)
    return fail(CoreError::internal("column of " + std::to_string(array.length()) +
                                    " rows exceeds the 4294967295 rows a block can record"));
  return {};
}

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

// `cache`: the snapshot of the dictionary cache when this column may use it, else null.
Result<ColumnResult> string_column(const std::string& name, const arrow::Array& array, uint16_t column_id, DType dtype,
                                   const WriterConfig& config, const std::map<std::string, Bytes>* cache) {
  VESK_RETURN_IF_ERROR(check_row_count(array));
  VESK_ASSIGN_OR_RETURN(auto strings, string_compressor::strings_of(array));
  ColumnResult out;
  Bytes block;
  if (cache) {
    if (auto it = cache->find(name); it != cache->end()) {
      VESK_ASSIGN_OR_RETURN(block, string_compressor::compress_with_dictionary(strings, it->second, 5, true));
    } else {
      VESK_ASSIGN_OR_RETURN(block, string_compressor::compress(strings, config.profile, config.selection));
      out.trained = string_compressor::train_dictionary(strings, string_compressor::kCachedDictionaryCapacity);
    }
  } else {
    VESK_ASSIGN_OR_RETURN(block, string_compressor::compress(strings, config.profile, config.selection));
  }
  out.groups.push_back({string_record(std::move(block), static_cast<uint32_t>(strings.size()), column_id, dtype)});
  return out;
}

// ---- columns by kind -------------------------------------------------------------------------

ColumnDescriptor leaf_descriptor(const std::string& name, DType dtype, uint16_t column_id, const WriterConfig& config) {
  ColumnDescriptor d;
  d.name = name;
  d.dtype = dtype;
  d.column_id = column_id;
  if (auto it = config.field_ids.find(name); it != config.field_ids.end()) d.field_id = it->second;
  return d;
}

// A leaf or a non-nested top-level column: one group of blocks.
Result<ColumnResult> flat_column(const std::string& name, const arrow::Array& array, uint16_t column_id,
                                 const WriterConfig& config, const std::map<std::string, Bytes>* cache) {
  const Kind kind = kind_of(*array.type());
  const DType dtype = dtype_for_arrow(*array.type());
  if (kind == Kind::String) {
    VESK_ASSIGN_OR_RETURN(auto out, string_column(name, array, column_id, dtype, config, cache));
    out.descriptor = leaf_descriptor(name, dtype, column_id, config);
    return out;
  }
  ColumnResult out;
  out.descriptor = leaf_descriptor(name, dtype, column_id, config);
  if (kind == Kind::Decimal) {
    VESK_ASSIGN_OR_RETURN(auto group, decimal_blocks(array, column_id, config));
    out.groups.push_back(std::move(group));
  } else {
    VESK_ASSIGN_OR_RETURN(auto group, numeric_blocks(array, kind, dtype, column_id, config));
    out.groups.push_back(std::move(group));
  }
  return out;
}

// A nested column: flattened into leaves that are compressed one task each, their groups in
// column_id order.
Result<ColumnResult> nested_column(const arrow::Field& field, const std::shared_ptr<arrow::Array>& array,
                                   uint16_t& counter, const WriterConfig& config) {
  const std::string& name = field.name();
  VESK_ASSIGN_OR_RETURN(auto flat, flatten(field, array, counter, config.record_nullability));
  // Leaves are compressed like top-level columns of their kind; anything without a kind is
  // refused before any leaf is compressed.
  for (const auto& leaf : flat.leaves) {
    const Kind kind = kind_of(*leaf.array->type());
    if (kind == Kind::Nested || kind == Kind::Refused) return fail(unsupported(*leaf.array->type()));
  }
  std::vector<Result<ColumnResult>> slots(flat.leaves.size());
  tbb::parallel_for(size_t{0}, flat.leaves.size(), [&](size_t i) {
    const auto& leaf = flat.leaves[i];
    slots[i] = flat_column(std::string{}, *leaf.array, leaf.column_id, config, nullptr);
  });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  ColumnResult out;
  out.descriptor = std::move(flat.descriptor);
  out.validity = std::move(flat.validity);
  if (auto it = config.field_ids.find(name); it != config.field_ids.end()) out.descriptor.field_id = it->second;
  for (auto& s : slots)
    for (auto& g : s->groups) out.groups.push_back(std::move(g));
  return out;
}

// ---- cross groups ----------------------------------------------------------------------------

std::string_view string_at(const arrow::Array& array, int64_t i) {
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

bool group_pays(const std::vector<std::span<const std::string_view>>& members) {
  return writer_detail::cross_group_pays(
      members, [](std::span<const std::string_view> s) { return string_compressor::compress(s, Profile::Speed); },
      [](std::span<const std::pair<uint16_t, string_compressor::Strings>> c) {
        return string_compressor::compress_columns(c, Profile::Speed);
      });
}

struct CrossGroups {
  std::vector<std::vector<int>> groups;  // member batch positions, each in batch order
  std::map<int, std::vector<std::string_view>> strings;
};

Result<CrossGroups> select_cross_groups(const arrow::RecordBatch& batch) {
  CrossGroups out;
  std::vector<Candidate> candidates;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& array = *batch.column(c);
    if (!is_byte_string(array.type_id()) || array.length() == 0) continue;
    const auto& buffers = array.data()->buffers;
    const uint64_t total = buffers.size() > 2 && buffers[2] ? static_cast<uint64_t>(buffers[2]->size()) : 0;
    if (total > kMaxGroupedColumnBytes) continue;
    candidates.push_back({c, array.type_id(), total, static_cast<double>(total) / static_cast<double>(array.length()),
                          text_class(array)});
  }
  if (candidates.size() < 2) return out;

  std::map<std::tuple<int, int32_t, int>, std::vector<const Candidate*>> buckets;
  for (const auto& cand : candidates) {
    const auto band = static_cast<int32_t>(std::floor(std::log(std::max(cand.bytes_per_row, 1.0)) / std::numbers::ln2));
    buckets[{static_cast<int>(cand.type), band, cand.text_class}].push_back(&cand);
  }

  // Trial runs: buckets of the right size, split into runs the group format can hold.
  std::vector<std::vector<int>> runs;
  for (const auto& [key, members] : buckets) {
    if (members.size() < 2) continue;
    uint64_t total = 0;
    for (const auto* m : members) total += m->total_bytes;
    if (total < kMinGroupBytes || total > kMaxGroupBytes) continue;
    size_t next = 0;
    for (size_t len : string_compressor::split_cross_group(members.size())) {
      std::vector<int> run;
      for (size_t i = 0; i < len; ++i) run.push_back(members[next + i]->column);
      next += len;
      runs.push_back(std::move(run));
    }
  }
  for (const auto& run : runs)
    for (int c : run) {
      VESK_ASSIGN_OR_RETURN(out.strings[c], string_compressor::strings_of(*batch.column(c)));
    }
  std::vector<char> pays(runs.size(), 0);
  tbb::parallel_for(size_t{0}, runs.size(), [&](size_t r) {
    std::vector<std::span<const std::string_view>> members;
    for (int c : runs[r]) members.emplace_back(out.strings.at(c));
    pays[r] = group_pays(members);
  });
  for (size_t r = 0; r < runs.size(); ++r)
    if (pays[r]) out.groups.push_back(std::move(runs[r]));
  // Groups in the order of their first member, so the container does not depend on map order.
  std::sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return out;
}

Result<ColumnResult> cross_group_column(const arrow::RecordBatch& batch, const std::vector<int>& members,
                                        const CrossGroups& selection, const WriterConfig& config) {
  std::vector<std::pair<uint16_t, string_compressor::Strings>> columns;
  for (int c : members) {
    VESK_RETURN_IF_ERROR(check_row_count(*batch.column(c)));
    columns.emplace_back(static_cast<uint16_t>(c), selection.strings.at(c));
  }
  VESK_ASSIGN_OR_RETURN(Bytes block, string_compressor::compress_columns(columns, config.profile, config.selection));
  const uint32_t checksum = crc32(block);
  ColumnResult out;
  BlockGroup group;
  for (size_t i = 0; i < members.size(); ++i) {
    const int c = members[i];
    const DType dtype = dtype_for_arrow(*batch.column(c)->type());
    BlockRecord rec = string_record(i == 0 ? std::move(block) : Bytes{},
                                    static_cast<uint32_t>(batch.column(c)->length()), static_cast<uint16_t>(c), dtype);
    rec.checksum = checksum;
    group.push_back(std::move(rec));
  }
  out.groups.push_back(std::move(group));
  return out;
}

// ---- validity leaves and storable columns ------------------------------------------------------

// The batch as the format stores it: flat columns in their storable form (their members and
// validity kept aside), nested columns as they are (flattening converts them node by node).
struct StoredBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<ColumnExtras> extras;                     // per column; flat columns only
  std::vector<std::shared_ptr<arrow::Array>> validity;  // per column; flat columns only
};

// The member of a top-level column that an import boundary narrowed to 32-bit offsets.
std::string narrowed_type(const arrow::Schema* as_given, int c, const arrow::DataType& type) {
  if (as_given == nullptr || c >= as_given->num_fields()) return {};
  const auto given = as_given->field(c)->type()->id();
  if (given == arrow::Type::LARGE_STRING && type.id() == arrow::Type::STRING)
    return stored_type_text({StoredAs::LargeString});
  if (given == arrow::Type::LARGE_BINARY && type.id() == arrow::Type::BINARY)
    return stored_type_text({StoredAs::LargeBinary});
  return {};
}

Result<StoredBatch> stored_batch(const WriterConfig& config, const arrow::RecordBatch& batch,
                                 const arrow::Schema* as_given) {
  const int ncols = batch.num_columns();
  StoredBatch out;
  out.extras.resize(static_cast<size_t>(ncols));
  out.validity.resize(static_cast<size_t>(ncols));
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (int c = 0; c < ncols; ++c) {
    const auto& field = batch.schema()->field(c);
    const auto& array = batch.column(c);
    if (stores_as_container(*array->type())) {
      fields.push_back(field);
      arrays.push_back(array);
      continue;
    }
    VESK_ASSIGN_OR_RETURN(StorableNode node, storable_node(field.get(), array, config.record_nullability));
    if (auto narrowed = narrowed_type(as_given, c, *array->type()); !narrowed.empty()) node.extras.type = narrowed;
    out.extras[static_cast<size_t>(c)] = std::move(node.extras);
    out.validity[static_cast<size_t>(c)] = std::move(node.validity);
    fields.push_back(arrow::field(field->name(), node.array->type()));
    arrays.push_back(std::move(node.array));
  }
  out.batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(), std::move(arrays));
  return out;
}

// Gives a flat column its members and validity.
void attach_extras(ColumnResult& column, StoredBatch& stored, int c) {
  column.descriptor.extras = std::move(stored.extras[static_cast<size_t>(c)]);
  if (auto& v = stored.validity[static_cast<size_t>(c)]) {
    column.descriptor.extras.validity = 0;
    column.validity.push_back(std::move(v));
  }
}

constexpr size_t kValiditySegmentRows = 65536;

// One validity block straight from the bitmap: the run-length block that the Boolean path
// writes for the same rows (runs split at 65535), built from bit runs instead of row by row.
Result<BlockRecord> validity_segment(const uint8_t* bitmap, int64_t start, int64_t rows, uint16_t id,
                                     const WriterConfig& config) {
  constexpr size_t kHeader = 6, kRun = 18;
  Bytes block(kHeader, 0);
  block[0] = 1;  // run-length tag, no secondary codec yet
  uint32_t runs = 0;
  bool any_valid = false, any_null = false;
  arrow::internal::BitRunReader reader(bitmap, start, rows);
  for (auto run = reader.NextRun(); run.length > 0; run = reader.NextRun()) {
    (run.set ? any_valid : any_null) = true;
    for (int64_t left = run.length; left > 0;) {
      const auto count = static_cast<uint16_t>(std::min<int64_t>(left, 65535));
      const size_t at = block.size();
      block.resize(at + kRun, 0);
      block[at] = run.set ? 1 : 0;
      std::memcpy(block.data() + at + 16, &count, 2);
      left -= count;
      ++runs;
    }
  }
  std::memcpy(block.data() + 2, &runs, 4);
  BlockRecord rec;
  VESK_ASSIGN_OR_RETURN(rec.payload, wrap_block(std::move(block), config.profile));
  rec.z_min = any_null ? 0 : 1;
  rec.z_max = any_valid ? 1 : 0;
  rec.row_count = static_cast<uint32_t>(rows);
  rec.checksum = crc32(rec.payload);
  rec.column_id = id;
  rec.strategy = Strategy::Rle;
  rec.dtype = DType::Boolean;
  rec.u64_only = config.u64_only;
  return rec;
}

// A validity leaf's blocks: 65536-row run-length segments, like any Boolean column; a strategy
// forced by the caller other than run-length takes the ordinary Boolean path.
Result<BlockGroup> validity_blocks(const arrow::Array& validity, uint16_t id, const WriterConfig& config) {
  if (config.strategy && *config.strategy != Strategy::Rle)
    return numeric_blocks(validity, Kind::Boolean, DType::Boolean, id, config);
  const auto& data = *validity.data();
  const int64_t n = validity.length();
  const size_t segments = (static_cast<size_t>(n) + kValiditySegmentRows - 1) / kValiditySegmentRows;
  std::vector<Result<BlockRecord>> slots(segments);
  tbb::parallel_for(size_t{0}, segments, [&](size_t k) {
    const auto start = static_cast<int64_t>(k * kValiditySegmentRows);
    slots[k] = validity_segment(data.buffers[1]->data(), data.offset + start,
                                std::min<int64_t>(n - start, kValiditySegmentRows), id, config);
  });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  BlockGroup group;
  for (auto& rec : slots) group.push_back(std::move(*rec));
  return group;
}

void renumber_validity(ColumnDescriptor& d, const std::vector<uint16_t>& ids) {
  if (d.extras.validity) d.extras.validity = ids[*d.extras.validity];
  for (ColumnDescriptor& child : d.children) renumber_validity(child, ids);
}

// Numbers the validity leaves from `next_id` on, in descriptor order, and compresses them as
// ordinary Boolean columns. Equal validity (columns that are null in the same rows, common in
// real tables) is stored once and shared.
Result<std::vector<BlockGroup>> validity_leaves(const WriterConfig& config, uint32_t next_id,
                                                std::vector<ColumnDescriptor>& descriptors,
                                                std::vector<std::vector<std::shared_ptr<arrow::Array>>>& validity) {
  std::vector<std::pair<uint16_t, std::shared_ptr<arrow::Array>>> leaves;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    std::vector<uint16_t> ids;
    for (auto& v : validity[i]) {
      std::optional<uint16_t> id;
      for (const auto& [other_id, other] : leaves)
        if (other->length() == v->length() && other->Equals(*v)) {
          id = other_id;
          break;
        }
      if (!id) {
        if (next_id >= kContainerColumnId)
          return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
        id = static_cast<uint16_t>(next_id++);
        leaves.emplace_back(*id, std::move(v));
      }
      ids.push_back(*id);
    }
    if (!ids.empty()) renumber_validity(descriptors[i], ids);
  }
  std::vector<Result<BlockGroup>> slots(leaves.size());
  tbb::parallel_for(size_t{0}, leaves.size(),
                    [&](size_t k) { slots[k] = validity_blocks(*leaves[k].second, leaves[k].first, config); });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  std::vector<BlockGroup> out;
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

KeyValues schema_key_values(const arrow::Schema& schema) {
  KeyValues out;
  if (const auto& md = schema.metadata())
    for (int64_t i = 0; i < md->size(); ++i) out.emplace_back(md->key(i), md->value(i));
  return out;
}

// ---- assembly --------------------------------------------------------------------------------

Result<Bytes> assemble(const std::vector<const BlockGroup*>& groups, const std::vector<ColumnDescriptor>& descriptors) {
  size_t total = 0;
  for (const auto* g : groups)
    for (const auto& rec : *g) total += rec.payload.size();
  Bytes out;
  out.reserve(total + 1024);
  std::vector<BlockEntry> entries;
  for (const auto* g : groups) {
    uint64_t primary = 0;
    for (size_t i = 0; i < g->size(); ++i) {
      const BlockRecord& rec = (*g)[i];
      BlockEntry e;
      if (i == 0 || !rec.payload.empty()) {
        e.offset = out.size();
        if (i == 0) primary = e.offset;
        out.insert(out.end(), rec.payload.begin(), rec.payload.end());
      } else {
        e.offset = primary;
      }
      e.z_min = rec.z_min;
      e.z_max = rec.z_max;
      e.strategy = rec.strategy;
      e.u64_only = rec.u64_only;
      e.row_count = rec.row_count;
      e.column_id = rec.column_id;
      e.checksum = rec.checksum;
      e.dtype = rec.dtype;
      entries.push_back(e);
    }
  }
  VESK_ASSIGN_OR_RETURN(Bytes footer, write_footer(entries, descriptors));
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

}  // namespace

namespace writer_detail {

bool cross_group_pays(std::span<const std::span<const std::string_view>> members, const SampleCompressor& single,
                      const JointCompressor& joint) {
  uint64_t separate = 0;
  std::vector<std::pair<uint16_t, string_compressor::Strings>> samples;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto sample = members[i].first(std::min(members[i].size(), kTrialRows));
    auto block = single(sample);
    if (!block) return false;
    separate += block->size();
    samples.emplace_back(static_cast<uint16_t>(i), sample);
  }
  auto block = joint(samples);
  if (!block) return false;
  return static_cast<double>(block->size()) < 0.95 * static_cast<double>(separate);
}

}  // namespace writer_detail

Result<Bytes> compress_batch(const WriterConfig& config, const arrow::RecordBatch& input,
                             const arrow::Schema* as_given) {
  const int ncols = input.num_columns();
  // Column ids are 16-bit and 65535 marks container nodes.
  if (ncols > static_cast<int>(kContainerColumnId))
    return fail(CoreError::internal("record batch of " + std::to_string(ncols) +
                                    " columns exceeds the 65535 column ids of a container"));
  // Types the container cannot hold are refused before any block is produced.
  for (int c = 0; c < ncols; ++c) VESK_RETURN_IF_ERROR(check_storable(*input.column(c)->type()));
  VESK_ASSIGN_OR_RETURN(StoredBatch stored, stored_batch(config, input, as_given));
  const arrow::RecordBatch& batch = *stored.batch;

  VESK_ASSIGN_OR_RETURN(CrossGroups cross, select_cross_groups(batch));
  std::vector<char> grouped(static_cast<size_t>(ncols), 0);
  for (const auto& g : cross.groups)
    for (int c : g) grouped[static_cast<size_t>(c)] = 1;

  std::vector<int> remaining;
  bool any_nested = false;
  for (int c = 0; c < ncols; ++c) {
    if (grouped[static_cast<size_t>(c)]) continue;
    remaining.push_back(c);
    any_nested = any_nested || stores_as_container(*batch.column(c)->type());
  }

  std::vector<Result<ColumnResult>> columns(remaining.size());
  const bool use_cache =
      !any_nested && config.dict_cache && (config.profile == Profile::Archive || config.profile == Profile::Brotli);
  // Leaf ids start above every batch position and every id already given, so they never
  // collide with a later top-level column's position; validity leaves come after them all.
  uint32_t next_leaf = static_cast<uint32_t>(ncols);
  if (any_nested) {
    // Serial route.
    for (size_t i = 0; i < remaining.size(); ++i) {
      const int c = remaining[i];
      const auto& array = batch.column(c);
      const std::string& name = batch.schema()->field(c)->name();
      if (stores_as_container(*array->type())) {
        if (next_leaf > kContainerColumnId)
          return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
        uint16_t counter = static_cast<uint16_t>(next_leaf);
        columns[i] = nested_column(*batch.schema()->field(c), array, counter, config);
        next_leaf = counter;
      } else {
        columns[i] = flat_column(name, *array, static_cast<uint16_t>(c), config, nullptr);
        if (columns[i]) attach_extras(*columns[i], stored, c);
      }
      if (!columns[i]) return fail(columns[i].error());
    }
  } else {
    std::map<std::string, Bytes> snapshot;
    if (use_cache) {
      std::lock_guard lock(config.dict_cache->mutex);
      snapshot = config.dict_cache->dictionaries;
    }
    tbb::parallel_for(size_t{0}, remaining.size(), [&](size_t i) {
      const int c = remaining[i];
      columns[i] = flat_column(batch.schema()->field(c)->name(), *batch.column(c), static_cast<uint16_t>(c), config,
                               use_cache ? &snapshot : nullptr);
    });
    if (const CoreError* e = first_error(columns)) return fail(*e);
    for (size_t i = 0; i < remaining.size(); ++i) attach_extras(*columns[i], stored, remaining[i]);
  }

  std::vector<Result<ColumnResult>> groups(cross.groups.size());
  tbb::parallel_for(size_t{0}, cross.groups.size(),
                    [&](size_t g) { groups[g] = cross_group_column(batch, cross.groups[g], cross, config); });
  if (const CoreError* e = first_error(groups)) return fail(*e);

  std::vector<const BlockGroup*> order;
  std::vector<ColumnDescriptor> descriptors;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> validity;
  for (auto& col : columns) {
    descriptors.push_back(std::move(col->descriptor));
    validity.push_back(std::move(col->validity));
    for (const auto& g : col->groups) order.push_back(&g);
  }
  for (size_t g = 0; g < cross.groups.size(); ++g) {
    for (int c : cross.groups[g]) {
      ColumnResult member;
      member.descriptor = leaf_descriptor(batch.schema()->field(c)->name(), dtype_for_arrow(*batch.column(c)->type()),
                                          static_cast<uint16_t>(c), config);
      attach_extras(member, stored, c);
      descriptors.push_back(std::move(member.descriptor));
      validity.push_back(std::move(member.validity));
    }
    for (const auto& grp : groups[g]->groups) order.push_back(&grp);
  }
  // What the specified format cannot say goes after everything else: validity leaves that no
  // descriptor lists as a child, and members of the descriptors.
  VESK_ASSIGN_OR_RETURN(std::vector<BlockGroup> validity_groups,
                        validity_leaves(config, next_leaf, descriptors, validity));
  for (const auto& g : validity_groups) order.push_back(&g);
  if (!descriptors.empty()) descriptors.front().extras.schema_metadata = schema_key_values(*input.schema());
  VESK_ASSIGN_OR_RETURN(Bytes container, assemble(order, descriptors));

  // Only a successful call adds the dictionaries it trained, in batch order.
  if (use_cache) {
    std::lock_guard lock(config.dict_cache->mutex);
    for (size_t i = 0; i < remaining.size(); ++i)
      if (columns[i]->trained)
        config.dict_cache->dictionaries.insert_or_assign(batch.schema()->field(remaining[i])->name(),
                                                         std::move(*columns[i]->trained));
  }
  return container;
}

}  // namespace vesk
