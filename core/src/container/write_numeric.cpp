// Numeric and decimal columns: values straight from the Arrow buffers, planned into segments
// (or 65536-row decimal chunks) that are encoded one task each.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "codecs/classifier.h"
#include "codecs/numeric/alp.h"
#include "codecs/numeric/search.h"
#include "codecs/registry.h"
#include "container/writer_parts.h"
#include "format/checksum.h"

namespace vesk::writer_detail {

namespace {

// Decimal columns are cut into chunks of this many rows, one block each: 150000 rows give chunks
// of 65536, 65536 and 18928.
constexpr size_t kDecimalChunkRows = 65536;
// Only this many leading timestamps are checked for order when choosing a default strategy, so a
// column sorted in its head but not later still gets DeltaDelta.
constexpr size_t kTimestampProbeRows = 1024;

// ---- values straight from the Arrow buffers ------------------------------------------------

// A column's values as the unsigned type of its width: a view of the Arrow buffer when it is
// aligned for T, otherwise (rarely) a copy.
template <class T>
struct NativeValues {
  // Points either straight into the Arrow buffer or into owned; when it points into owned, a copy
  // of the struct would still point at the original's vector, so it is moved, not copied.
  std::span<const T> span;
  std::vector<T> owned;
};

template <class T>
Result<NativeValues<T>> native_values(const arrow::Array& array) {
  // Null rows are not masked: whatever bits the value buffer holds under a null are taken as
  // values.
  NativeValues<T> out;
  const auto n = static_cast<size_t>(array.length());
  if (n == 0) return out;
  const auto& data = *array.data();
  // Buffer 1 is the value buffer of a fixed-width Arrow array; buffer 0 is the validity bitmap.
  const auto& buffer = data.buffers.size() > 1 ? data.buffers[1] : nullptr;
  // The slice offset counts too: offset 3 and 10 rows of uint32 need 13 * 4 = 52 bytes, and
  // reading starts 12 bytes in.
  const size_t needed = (static_cast<size_t>(array.offset()) + n) * sizeof(T);
  if (!buffer || static_cast<size_t>(buffer->size()) < needed)
    return fail(CoreError::internal("value buffer of column shorter than its " + std::to_string(n) + " rows"));
  const uint8_t* p = buffer->data() + static_cast<size_t>(array.offset()) * sizeof(T);
  // An unaligned start (for instance a buffer sliced at an odd byte) cannot be viewed as T, so the
  // values are copied into owned instead.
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
  // Entry b holds bit k of b in byte k of the word: b = 0b101 gives 0x0000000000010001, so on a
  // little-endian host a memcpy of it writes 1, 0, 1, 0, 0, 0, 0, 0.
  std::array<uint64_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 8; ++k) table[b] |= static_cast<uint64_t>((b >> k) & 1) << (8 * k);
  return table;
}();

// Bits [offset, offset + n) of a bitmap as 0/1 bytes.
void unpack_bits(const uint8_t* bits, size_t offset, size_t n, uint8_t* out) {
  // Three passes: single bits until the position is byte-aligned, whole bytes through the table,
  // then the leftover bits. With offset 5 and n 12: bits 5 to 7 singly (i = 0..2), one table byte
  // for bits 8 to 15 (i = 3..10), then bit 16 for i = 11.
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
  // Skipped when there are no nulls or no validity bitmap; otherwise each value byte is ANDed with
  // its validity byte, so a null row whose value bit is 1 becomes 0.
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
  // An empty span gives bounds of 0 and 0, which become the z_min and z_max of an empty block.
  if (values.empty()) return {T{0}, T{0}};
  T lo = values[0], hi = values[0];
  // T is the unsigned type holding the column's bits, so the bounds are those of the bit patterns
  // compared as unsigned integers, also for float columns.
  for (T v : values) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return {lo, hi};
}

// The smallest block measured for a segment: among the integer codecs on the raw values and,
// for floats, ALP with the smallest delta or bit-slab block for its mantissas.
template <class T>
Result<std::pair<Bytes, BlockTag>> searched_segment(std::span<const T> values, DType dtype, Profile profile) {
  std::optional<Bytes> alp_block;
  // ALP is only tried for Float64 (held as uint64) and Float32 (held as uint32); every other
  // column goes to the integer search alone.
  if constexpr (std::same_as<T, uint64_t> || std::same_as<T, uint32_t>) {
    if (dtype == DType::Float64 || dtype == DType::Float32) {
      const bool single = dtype == DType::Float32;
      std::vector<double> widened;
      std::span<const double> doubles;
      if constexpr (std::same_as<T, uint64_t>) {
        // The uint64 bits are viewed in place as doubles; Float32 bits have to be widened into a
        // separate vector first.
        doubles = {reinterpret_cast<const double*>(values.data()), values.size()};
      } else {
        widened.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) widened[i] = alp::widen_float32_bits(values[i]);
        doubles = widened;
      }
      auto inner = [&](std::span<const uint64_t> mantissas) -> Result<Bytes> {
        // The ALP mantissas are only offered to DeltaDelta and BitSlab rather than to every
        // integer codec.
        constexpr auto mask =
            numeric_search::mask_of(BlockTag::DeltaDelta) | numeric_search::mask_of(BlockTag::BitSlab);
        VESK_ASSIGN_OR_RETURN(auto choice, numeric_search::encode<uint64_t>(mantissas, profile, mask));
        return std::move(choice.block);
      };
      // alp_block stays empty when ALP declines the values, and then only the integer search
      // result can win.
      VESK_ASSIGN_OR_RETURN(alp_block, alp::compress(doubles, single, inner));
    }
  }
  VESK_ASSIGN_OR_RETURN(auto raw, numeric_search::encode<T>(values, profile));
  // On equal size ALP wins, because of the <=.
  if (alp_block && alp_block->size() <= raw.block.size()) return std::pair{std::move(*alp_block), BlockTag::Alp};
  return std::pair{std::move(raw.block), raw.tag};
}

template <class T>
Result<BlockRecord> encode_segment(std::span<const T> values, uint16_t strategy, DType dtype, uint16_t column_id,
                                   const WriterConfig& config) {
  BlockRecord rec;
  bool done = false;
  // Searched selection without a configured strategy: the measured block is final, and the planned
  // strategy passed in is ignored.
  if (config.selection == Selection::Searched && !config.strategy) {
    BlockTag tag;
    VESK_ASSIGN_OR_RETURN(std::tie(rec.payload, tag), searched_segment<T>(values, dtype, config.profile));
    // ALP blocks are recorded under SimdLz4.
    rec.strategy = codecs::footer_strategy(tag);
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
    // Only ALP blocks from the unsearched path reach here without a strategy; searched blocks
    // already carry theirs from footer_strategy.
    if (config.selection != Selection::Searched || config.strategy) rec.strategy = Strategy::SimdLz4;
  } else {
    VESK_ASSIGN_OR_RETURN(rec.payload, encode_block<T>(values, strategy, config.profile));
    // A strategy id with no known Strategy is recorded as Rle.
    rec.strategy = strategy_from_id(strategy).value_or(Strategy::Rle);
  }
  const auto [lo, hi] = min_max(values);
  rec.z_min = lo;
  rec.z_max = hi;
  rec.row_count = static_cast<uint32_t>(values.size());
  // The checksum covers the encoded payload, not the raw values.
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
  // A forced value of 0 means no strategy is forced, as the fallback on the next line shows.
  auto plan = classifier::plan_segments<T>(values, forced);
  // A column of no values still gets one empty block: a leaf without entries cannot be read.
  if (plan.empty()) plan.push_back({0, 0, forced != 0 ? forced : strategy_id(Strategy::Rle)});
  // Each task writes only its own slot, so the slots need no locking and keep the blocks in plan
  // order, which is row order.
  std::vector<Result<BlockRecord>> slots(plan.size());
  tbb::parallel_for(size_t{0}, plan.size(), [&](size_t i) {
    const auto& seg = plan[i];
    slots[i] =
        encode_segment<T>(values.subspan(seg.start, seg.end - seg.start), seg.strategy, dtype, column_id, config);
  });
  // The first failure in plan order is returned and every block already encoded is discarded.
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

}  // namespace

Result<BlockGroup> numeric_blocks(const arrow::Array& array, Kind kind, DType dtype, uint16_t column_id,
                                  const WriterConfig& config) {
  // 0 means no configured strategy; the branches below may still choose a default.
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
        // Small ints are 8-bit or otherwise handled as 16-bit.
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
      // Without a configured strategy booleans default to Rle and small ints to BitSlab.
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
        // is_sorted accepts equal neighbours, so repeated timestamps still count as ordered: 5000
        // rows whose first 1024 never decrease are all planned as DeltaDelta.
        const auto head = values.span.first(std::min(values.span.size(), kTimestampProbeRows));
        const bool ordered = std::is_sorted(head.begin(), head.end());
        // An unordered head leaves forced at 0 so the classifier chooses per segment.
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
  // The downcast only checks the array type; the values themselves are read as raw 16-byte words.
  if (dynamic_cast<const arrow::Decimal128Array*>(&array) == nullptr)
    return fail(CoreError::internal("Decimal128 downcast failed"));
  VESK_ASSIGN_OR_RETURN(auto values, native_values<u128>(array));
  const size_t n = values.span.size();
  // At least one chunk: an empty column still gets an (empty) block.
  const size_t chunks = std::max<size_t>(1, (n + kDecimalChunkRows - 1) / kDecimalChunkRows);
  std::vector<Result<BlockRecord>> slots(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    // The last chunk is shorter; with 0 rows the single chunk is subspan(0, 0).
    const auto chunk =
        values.span.subspan(c * kDecimalChunkRows, std::min(kDecimalChunkRows, n - c * kDecimalChunkRows));
    BlockRecord rec;
    Strategy strategy;
    // Searched selection measures the codecs per chunk; otherwise the configured strategy, or the
    // classifier's choice for this chunk.
    if (config.selection == Selection::Searched && !config.strategy) {
      auto choice = numeric_search::encode<u128>(chunk, config.profile);
      // Errors are stored in the slot and the task returns, since the result macros cannot return
      // from a void task.
      if (!choice) {
        slots[c] = fail(choice.error());
        return;
      }
      rec.payload = std::move(choice->block);
      strategy = codecs::footer_strategy(choice->tag);
    } else {
      strategy = config.strategy ? *config.strategy : classifier::classify<u128>(chunk);
      auto block = encode_block<u128>(chunk, strategy_id(strategy), config.profile);
      if (!block) {
        slots[c] = fail(block.error());
        return;
      }
      rec.payload = std::move(*block);
    }
    // The bounds compare the 128-bit words as unsigned values.
    std::tie(rec.z_min, rec.z_max) = min_max(chunk);
    rec.row_count = static_cast<uint32_t>(chunk.size());
    rec.checksum = crc32(rec.payload);
    rec.column_id = column_id;
    rec.strategy = strategy;
    rec.dtype = DType::Decimal128;
    slots[c] = std::move(rec);
  });
  // As with numeric columns, the first failing chunk in order fails the whole column.
  if (const CoreError* e = first_error(slots)) return fail(*e);
  BlockGroup group;
  for (auto& s : slots) group.push_back(std::move(*s));
  return group;
}

}  // namespace vesk::writer_detail
