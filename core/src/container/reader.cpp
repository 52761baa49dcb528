#include "container/reader.h"

#include <arrow/array/concatenate.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"
#include "arrow/nested_rebuild.h"
#include "arrow/restore.h"
#include "arrow/string_arrays.h"
#include "codecs/string/string_compressor.h"
#include "container/mapped_file.h"
#include "decompressors/block_reader.h"
#include "format/checksum.h"
#include "format/text_format.h"

namespace vesk {

// --- predicates ---------------------------------------------------------------------------------

And::And(Predicate l, Predicate r)
    : left(std::make_unique<Predicate>(std::move(l))), right(std::make_unique<Predicate>(std::move(r))) {}
And::And(const And& o) : left(std::make_unique<Predicate>(*o.left)), right(std::make_unique<Predicate>(*o.right)) {}
And& And::operator=(const And& o) {
  if (this != &o) *this = And(o);
  return *this;
}
And::~And() = default;

Or::Or(Predicate l, Predicate r)
    : left(std::make_unique<Predicate>(std::move(l))), right(std::make_unique<Predicate>(std::move(r))) {}
Or::Or(const Or& o) : left(std::make_unique<Predicate>(*o.left)), right(std::make_unique<Predicate>(*o.right)) {}
Or& Or::operator=(const Or& o) {
  if (this != &o) *this = Or(o);
  return *this;
}
Or::~Or() = default;

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// -1, 0 or 1 as the integer v is below, equal to or above the (non-NaN) double d, exactly.
int compare_int_double(i128 v, double d) {
  constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
  if (d >= kTwo127) return -1;
  if (d < -kTwo127) return 1;
  const double whole = std::trunc(d);  // |whole| < 2^127, so it converts exactly
  const auto t = static_cast<i128>(whole);
  if (v != t) return v < t ? -1 : 1;
  const double frac = d - whole;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

// What a block's stored bounds say about its values once read through its type.
struct BlockRange {
  enum class Kind : uint8_t { Integer, Float, Any };
  Kind kind = Kind::Any;
  i128 lo = 0, hi = 0;      // Integer
  double flo = 0, fhi = 0;  // Float
};

// Width of the two's complement patterns of a signed type (decimals included), or 0.
unsigned signed_width(DType t) {
  switch (t) {
    case DType::Int8:
      return 8;
    case DType::Int16:
      return 16;
    case DType::Int32:
    case DType::Date32:
      return 32;
    case DType::Int64:
    case DType::Date64:
    case DType::TimestampSecond:
    case DType::TimestampMillis:
    case DType::TimestampMicros:
    case DType::TimestampNanos:
      return 64;
    case DType::Decimal128:
      return 128;
    default:
      return 0;
  }
}

// The bounds of an entry read through its dtype_tag. The writer stores each type's native bit
// pattern zero-extended and takes minimum and maximum in unsigned order, so negative values
// sort above positive ones and negative floats in reverse; a block whose bounds straddle the
// sign (or hold a NaN pattern) says nothing usable and may hold any value.
BlockRange entry_range(DType dtype, u128 z_min, u128 z_max) {
  BlockRange r;
  if (const unsigned w = signed_width(dtype); w != 0) {
    const u128 half = u128(1) << (w - 1);
    if (w < 128 && (z_min >> w != 0 || z_max >> w != 0)) return r;  // not patterns of the type
    const bool lo_negative = z_min >= half, hi_negative = z_max >= half;
    if (lo_negative != hi_negative) return r;
    r.kind = BlockRange::Kind::Integer;
    // Negative patterns less 2^w; at w = 128 that is the two's complement reading itself.
    r.lo = lo_negative ? static_cast<i128>(z_min - half - half) : static_cast<i128>(z_min);
    r.hi = hi_negative ? static_cast<i128>(z_max - half - half) : static_cast<i128>(z_max);
    return r;
  }
  if (dtype_is_float(dtype)) {
    const unsigned w = dtype == DType::Float32 ? 32 : 64;
    if (z_min >> w != 0 || z_max >> w != 0) return r;
    const auto to_double = [&](u128 bits) {
      return w == 32 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)))
                     : std::bit_cast<double>(static_cast<uint64_t>(bits));
    };
    const double a = to_double(z_min), b = to_double(z_max);
    const bool a_negative = (z_min >> (w - 1)) != 0, b_negative = (z_max >> (w - 1)) != 0;
    if (std::isnan(a) || std::isnan(b) || a_negative != b_negative) return r;
    r.kind = BlockRange::Kind::Float;
    // Negative floats: the larger pattern is the more negative value.
    r.flo = a_negative ? b : a;
    r.fhi = a_negative ? a : b;
    return r;
  }
  // Unsigned integers, Boolean, offsets, strings: the stored patterns as signed 128-bit.
  r.kind = BlockRange::Kind::Integer;
  r.lo = static_cast<i128>(z_min);
  r.hi = static_cast<i128>(z_max);
  return r;
}

bool may_match(const Predicate& p, const BlockRange& r) {
  if (r.kind == BlockRange::Kind::Float) {
    const double lo = r.flo, hi = r.fhi;
    return std::visit(
        Overloaded{
            [&](const GreaterThan& n) { return compare_int_double(n.value, hi) < 0; },
            [&](const LessThan& n) { return compare_int_double(n.value, lo) > 0; },
            [&](const Equal& n) {
              return compare_int_double(n.value, lo) >= 0 && compare_int_double(n.value, hi) <= 0;
            },
            [&](const Between& n) { return compare_int_double(n.hi, lo) >= 0 && compare_int_double(n.lo, hi) <= 0; },
            [](const EqualStr&) { return true; },
            [](const InStr&) { return true; },
            [&](const And& n) { return may_match(*n.left, r) && may_match(*n.right, r); },
            [&](const Or& n) { return may_match(*n.left, r) || may_match(*n.right, r); },
        },
        p.node);
  }
  if (r.kind == BlockRange::Kind::Any) return true;
  const i128 lo = r.lo, hi = r.hi;
  return std::visit(Overloaded{
                        [&](const GreaterThan& n) { return n.value < hi; },
                        [&](const LessThan& n) { return lo < n.value; },
                        [&](const Equal& n) { return lo <= n.value && n.value <= hi; },
                        [&](const Between& n) { return !(n.hi < lo) && !(hi < n.lo); },
                        [](const EqualStr&) { return true; },
                        [](const InStr&) { return true; },
                        [&](const And& n) { return may_match(*n.left, r) && may_match(*n.right, r); },
                        [&](const Or& n) { return may_match(*n.left, r) || may_match(*n.right, r); },
                    },
                    p.node);
}
}  // namespace

bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max) {
  return block_may_match(predicate, z_min, z_max, DType::UInt64);
}

bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max, DType dtype) {
  if (predicate == nullptr) return true;
  return may_match(*predicate, entry_range(dtype, z_min, z_max));
}

bool block_may_match(const Predicate* predicate, const BlockEntry& entry) {
  return block_may_match(predicate, entry.z_min, entry.z_max, entry.dtype);
}

// --- decoding leaves ----------------------------------------------------------------------------

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

CoreError offset_error(size_t i, uint64_t offset, size_t length) {
  return CoreError::invalid_file("block " + std::to_string(i) + " offset " + std::to_string(offset) +
                                 " exceeds file length " + std::to_string(length));
}

// Width at which a numeric leaf is decoded: the width its type keeps. Booleans are decoded at
// 64 bits so that any non-zero value reads as true; types that are not numeric are decoded at
// 64 bits and refused when the array is built.
unsigned decode_bits(DType t) {
  switch (t) {
    case DType::UInt8:
    case DType::Int8:
      return 8;
    case DType::UInt16:
    case DType::Int16:
      return 16;
    case DType::UInt32:
    case DType::Int32:
    case DType::Float32:
    case DType::Date32:
    case DType::Offsets:
      return 32;
    default:
      return 64;
  }
}

// Decodes the numeric blocks of the given entries at width T, one task per block, and joins
// them in entry order into one buffer (the vector itself when there is one block).
template <BlockValue T>
Result<LeafData> decode_numeric(ByteSpan bytes, const std::vector<BlockEntry>& entries,
                                const std::vector<size_t>& indices) {
  std::vector<std::optional<Result<std::vector<T>>>> parts(indices.size());
  tbb::parallel_for(size_t(0), indices.size(),
                    [&](size_t j) { parts[j].emplace(decode_entry<T>(bytes, entries, indices[j])); });
  size_t total = 0;
  for (auto& p : parts) {
    if (!*p) return fail(p->error());
    total += (**p).size();
  }
  LeafData leaf;
  leaf.kind = std::same_as<T, u128> ? LeafData::Kind::Decimal : LeafData::Kind::Numeric;
  leaf.bits = sizeof(T) * 8;
  leaf.length = static_cast<int64_t>(total);
  if (parts.size() == 1) {
    leaf.values = arrow::Buffer::FromVector(std::move(**parts[0]));
    return leaf;
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> buf,
                        from_arrow(arrow::AllocateBuffer(static_cast<int64_t>(total * sizeof(T)))));
  std::vector<size_t> at(parts.size());
  for (size_t j = 1; j < parts.size(); ++j) at[j] = at[j - 1] + (**parts[j - 1]).size();
  T* out = reinterpret_cast<T*>(buf->mutable_data());
  // Copied in parallel, each part freed once copied, so the leaf is not held twice over.
  tbb::parallel_for(size_t(0), parts.size(), [&](size_t j) {
    std::vector<T>& v = **parts[j];
    if (!v.empty()) std::memcpy(out + at[j], v.data(), v.size() * sizeof(T));
    std::vector<T>().swap(v);
  });
  leaf.values = std::move(buf);
  return leaf;
}

// A cross-column group decoded once: one array per requested (member column_id, type).
struct CrossRequest {
  uint16_t column_id;
  DType dtype;
  bool operator<(const CrossRequest& o) const {
    return column_id != o.column_id ? column_id < o.column_id : dtype < o.dtype;
  }
};
using CrossArrays = std::map<CrossRequest, ArrayPtr>;

// `member_rows`: the most rows any requesting entry records, which bounds the group's strings.
Result<CrossArrays> decode_cross_group(ByteSpan block, const std::set<CrossRequest>& requests, uint64_t member_rows) {
  VESK_ASSIGN_OR_RETURN(string_compressor::CrossGroupHeader header, string_compressor::parse_cross_group_header(block));
  struct Slice {
    uint64_t start, count;
  };
  std::map<uint16_t, Slice> slices;
  for (const CrossRequest& req : requests) {
    auto found = header.slice_of(req.column_id);
    if (!found) return fail(string_compressor::CrossGroupHeader::missing_member(req.column_id));
    slices[req.column_id] = {found->first, found->second};
  }
  const ByteSpan inner = header.inner;
  VESK_ASSIGN_OR_RETURN(
      string_compressor::StringValues all,
      string_compressor::decompress_for_arrow(inner, std::nullopt, header.inner_row_limit(member_rows)));
  for (const auto& [id, s] : slices)
    if (s.start + s.count > all.size()) return fail(string_compressor::cross_group_counts_exceed(all.size()));
  // One array of the whole group per requested type; members are zero-copy slices of it.
  std::set<DType> types;
  for (const CrossRequest& req : requests) types.insert(req.dtype);
  std::map<DType, ArrayPtr> whole;
  size_t left = types.size();
  for (DType t : types) {
    string_compressor::StringValues values = --left == 0 ? std::move(all) : all;
    VESK_ASSIGN_OR_RETURN(whole[t], string_compressor::to_arrow(std::move(values), t));
  }
  CrossArrays out;
  for (const CrossRequest& req : requests) {
    const Slice s = slices[req.column_id];
    out[req] = whole[req.dtype]->Slice(static_cast<int64_t>(s.start), static_cast<int64_t>(s.count));
  }
  return out;
}

// Whether a string block of the given layout starts at `offset`. Compared without forming
// offset + 1, which wraps for an offset of 2^64 - 1.
bool is_string_layout_at(ByteSpan bytes, uint64_t offset, string_compressor::SubStrategy layout) {
  return offset < bytes.size() && bytes.size() - offset >= 2 && bytes[offset] == string_compressor::kTag &&
         bytes[offset + 1] == static_cast<uint8_t>(layout);
}

bool is_cross_group_at(ByteSpan bytes, uint64_t offset) {
  return is_string_layout_at(bytes, offset, string_compressor::SubStrategy::CrossColumn);
}

using CrossResults = std::unordered_map<uint64_t, Result<CrossArrays>>;

// A leaf that is one block of row groups, decoded a window of groups at a time into the growing
// array, so that its decoded groups and the array are never all held at once (a 2 GiB column
// would otherwise peak at more than twice its size). Checks and messages as decode_strings'.
Result<LeafData> decode_grouped_strings(ByteSpan bytes, const std::vector<BlockEntry>& entries, size_t i, DType kind,
                                        std::optional<uint16_t> column) {
  const bool for_arrow = kind == DType::Utf8 || kind == DType::LargeUtf8;
  const BlockEntry& e = entries[i];
  const ByteSpan block = bytes.subspan(static_cast<size_t>(e.offset));
  string_compressor::StringJoiner joiner(kind);
  Status streamed = string_compressor::stream_parts(
      block, for_arrow, column, e.row_count, [&](string_compressor::StringParts& parts, double share) -> Status {
        std::vector<string_compressor::StringRun> runs;
        runs.reserve(parts.size());
        for (const string_compressor::StringValues& p : parts) runs.push_back(string_compressor::StringRun::of(p));
        return joiner.add(runs, share, [&](size_t r) { parts[r] = string_compressor::StringValues{}; });
      });
  if (!streamed) return fail(in_entry_context(std::move(streamed).error(), entries, i));
  const bool narrow = kind != DType::LargeUtf8 && kind != DType::LargeBinary;
  if (narrow && joiner.bytes() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return fail(in_entry_context(string_compressor::offsets_overflow(joiner.bytes()), entries, i));
  VESK_RETURN_IF_ERROR(check_entry_rows(entries, i, joiner.rows()));
  LeafData leaf;
  leaf.kind = LeafData::Kind::Strings;
  VESK_ASSIGN_OR_RETURN(leaf.strings, joiner.finish());
  leaf.length = leaf.strings->length();
  return leaf;
}

// The string blocks of the given entries as one array of the leaf's type, in entry order. The
// blocks are decoded in parallel into parts (row groups stay apart), checked in entry order so
// that the first failing entry reports, and then written once into the array's buffers.
Result<LeafData> decode_strings(ByteSpan bytes, const std::vector<BlockEntry>& entries,
                                const std::vector<size_t>& indices, DType kind, std::optional<uint16_t> column,
                                const CrossResults* cross) {
  const bool for_arrow = kind == DType::Utf8 || kind == DType::LargeUtf8;
  const bool narrow = kind != DType::LargeUtf8 && kind != DType::LargeBinary;
  // Members of cross-column groups, decoded already.
  std::vector<const Result<CrossArrays>*> member(indices.size(), nullptr);
  if (cross != nullptr)
    for (size_t j = 0; j < indices.size(); ++j)
      if (auto it = cross->find(entries[indices[j]].offset); it != cross->end()) member[j] = &it->second;
  if (indices.size() == 1 && member[0] == nullptr &&
      is_string_layout_at(bytes, entries[indices[0]].offset, string_compressor::SubStrategy::Grouped))
    return decode_grouped_strings(bytes, entries, indices[0], kind, column);
  std::vector<std::optional<Result<string_compressor::StringParts>>> decoded(indices.size());
  tbb::parallel_for(size_t(0), indices.size(), [&](size_t j) {
    const BlockEntry& e = entries[indices[j]];
    if (e.offset >= bytes.size() || member[j] != nullptr) return;
    const ByteSpan block = bytes.subspan(static_cast<size_t>(e.offset));
    decoded[j].emplace(for_arrow ? string_compressor::decompress_for_arrow_parts(block, column, e.row_count)
                                 : string_compressor::decompress_values_parts(block, e.row_count));
  });
  std::vector<string_compressor::StringRun> runs;
  std::vector<string_compressor::StringValues*> owners;  // the decoded part behind each run, if any
  ArrayPtr only_member;
  for (size_t j = 0; j < indices.size(); ++j) {
    const size_t i = indices[j];
    const uint64_t o = entries[i].offset;
    if (o >= bytes.size()) return fail(offset_error(i, o, bytes.size()));
    if (member[j] != nullptr) {
      if (!*member[j]) return fail(in_entry_context(member[j]->error(), entries, i));
      const ArrayPtr& array = (*member[j])->at(CrossRequest{entries[i].column_id, kind});
      VESK_RETURN_IF_ERROR(check_entry_rows(entries, i, static_cast<uint64_t>(array->length())));
      VESK_ASSIGN_OR_RETURN(string_compressor::StringRun run, string_compressor::StringRun::of(*array));
      runs.push_back(run);
      owners.push_back(nullptr);
      only_member = array;
      continue;
    }
    Result<string_compressor::StringParts>& parts = *decoded[j];
    if (!parts) return fail(in_entry_context(std::move(parts).error(), entries, i));
    uint64_t rows = 0, data_bytes = 0;
    for (const string_compressor::StringValues& p : *parts) {
      rows += p.size();
      data_bytes += p.offsets.back() - p.offsets.front();
    }
    if (narrow && data_bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return fail(in_entry_context(string_compressor::offsets_overflow(data_bytes), entries, i));
    VESK_RETURN_IF_ERROR(check_entry_rows(entries, i, rows));
    for (string_compressor::StringValues& p : *parts) {
      runs.push_back(string_compressor::StringRun::of(p));
      owners.push_back(&p);
    }
  }
  LeafData leaf;
  leaf.kind = LeafData::Kind::Strings;
  if (indices.size() == 1 && only_member) {
    leaf.strings = std::move(only_member);  // a slice of its group's array, as decoded
  } else if (indices.size() == 1 && (*decoded[0])->size() == 1) {
    // One block of one part: its buffers become the array's (only narrowed offsets are new).
    VESK_ASSIGN_OR_RETURN(leaf.strings, string_compressor::to_arrow(std::move((**decoded[0])[0]), kind));
  } else {
    // Each part is freed once copied, so the leaf is not held twice over while it is joined.
    VESK_ASSIGN_OR_RETURN(leaf.strings, string_compressor::join_to_arrow(runs, kind, [&](size_t r) {
                            if (owners[r] != nullptr) *owners[r] = string_compressor::StringValues{};
                          }));
  }
  leaf.length = leaf.strings->length();
  return leaf;
}

// One leaf's blocks, decoded by the kind of its first entry; numeric values at the width of
// `out_dtype`, the type the array will have.
Result<LeafData> decode_leaf(ByteSpan bytes, const std::vector<BlockEntry>& entries, const std::vector<size_t>& indices,
                             DType out_dtype, std::optional<uint16_t> column, const CrossResults* cross) {
  const DType kind = entries[indices.front()].dtype;
  if (dtype_is_string(kind)) return decode_strings(bytes, entries, indices, kind, column, cross);
  if (kind == DType::Decimal128) return decode_numeric<u128>(bytes, entries, indices);
  return with_value_type(decode_bits(out_dtype), [&](auto w) -> Result<LeafData> {
    return decode_numeric<decltype(w)>(bytes, entries, indices);
  });
}

void collect_leaves(const ColumnDescriptor& d, std::vector<const ColumnDescriptor*>& out) {
  if (!dtype_is_container(d.dtype)) {
    out.push_back(&d);
    return;
  }
  for (const ColumnDescriptor& c : d.children) collect_leaves(c, out);
}

// --- block-level checks ------------------------------------------------------------------------

// Only a cross-column group block is recorded by several entries, once per member: any other
// shared offset would let one small block be decoded over and over into a huge result.
Status check_shared_offsets(ByteSpan bytes, const std::vector<BlockEntry>& entries, std::vector<size_t> indices) {
  std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
    return std::tie(entries[a].offset, entries[a].column_id, a) < std::tie(entries[b].offset, entries[b].column_id, b);
  });
  for (size_t k = 1; k < indices.size(); ++k) {
    const size_t i = indices[k - 1], j = indices[k];
    const uint64_t o = entries[i].offset;
    if (entries[j].offset != o) continue;
    const std::string pair = "blocks " + std::to_string(std::min(i, j)) + " and " + std::to_string(std::max(i, j));
    if (!is_cross_group_at(bytes, o))
      return fail(CoreError::invalid_file(pair + " share offset " + std::to_string(o) +
                                          ", which only the members of a cross-column group block may do"));
    if (entries[i].column_id == entries[j].column_id)
      return fail(CoreError::invalid_file(pair + " both record column_id " + std::to_string(entries[i].column_id) +
                                          " of the cross-column group block at offset " + std::to_string(o)));
  }
  return {};
}

// Start of the footer as its trailer declares it (the container's end when there is none).
uint64_t footer_start(ByteSpan bytes) {
  if (bytes.size() < kTrailerSize) return bytes.size();
  const uint64_t footer_len = load_le<uint32_t>(bytes.data() + bytes.size() - 8);
  return footer_len <= bytes.size() ? bytes.size() - footer_len : bytes.size();
}

// The CRC-32 of every decoded block, once per distinct offset, after all of them decoded
// without error (so a decoder's own message for a damaged block comes first). A block's payload
// runs from its offset to the next distinct offset of any entry, or to the footer. Entries with
// a stored checksum of 0 (containers made by hand) are not checked.
Status verify_checksums(ByteSpan bytes, const std::vector<BlockEntry>& entries, std::vector<size_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::vector<uint64_t> wanted;
  for (size_t i : indices)
    if (entries[i].checksum != 0) wanted.push_back(entries[i].offset);
  if (wanted.empty()) return {};
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<uint64_t> starts;
  starts.reserve(entries.size());
  for (const BlockEntry& e : entries) starts.push_back(e.offset);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  const uint64_t end_of_blocks = footer_start(bytes);

  std::vector<uint32_t> computed(wanted.size());
  tbb::parallel_for(size_t(0), wanted.size(), [&](size_t k) {
    const uint64_t o = wanted[k];
    if (o >= bytes.size()) return;  // reported by the decoder already
    auto next = std::upper_bound(starts.begin(), starts.end(), o);
    uint64_t end = next != starts.end() ? std::min(*next, end_of_blocks) : end_of_blocks;
    if (end <= o) end = bytes.size();  // a block inside the footer (forged): up to the end
    computed[k] = crc32(bytes.subspan(static_cast<size_t>(o), static_cast<size_t>(end - o)));
  });
  for (size_t i : indices) {
    const BlockEntry& e = entries[i];
    if (e.checksum == 0) continue;
    const size_t k = static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), e.offset) - wanted.begin());
    if (computed[k] != e.checksum)
      return fail(CoreError::invalid_file("block " + std::to_string(i) + " of column_id " +
                                          std::to_string(e.column_id) + " fails its checksum: stored " +
                                          hex_u32(e.checksum) + ", computed " + hex_u32(computed[k])));
  }
  return {};
}

// An empty leaf of a descriptor's type, for a leaf the writer recorded no block for.
Result<LeafData> empty_leaf(DType dtype) {
  LeafData leaf;
  leaf.length = 0;
  if (dtype_is_string(dtype)) {
    leaf.kind = LeafData::Kind::Strings;
    VESK_ASSIGN_OR_RETURN(leaf.strings, from_arrow(arrow::MakeEmptyArray(dtype_to_arrow(dtype))));
    return leaf;
  }
  leaf.kind = dtype == DType::Decimal128 ? LeafData::Kind::Decimal : LeafData::Kind::Numeric;
  leaf.bits = dtype == DType::Decimal128 ? 128 : decode_bits(dtype);
  leaf.values = std::make_shared<arrow::Buffer>(nullptr, 0);
  return leaf;
}

Result<std::shared_ptr<arrow::RecordBatch>> make_batch(
    arrow::FieldVector fields, arrow::ArrayVector arrays,
    std::shared_ptr<const arrow::KeyValueMetadata> metadata = nullptr) {
  const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields), std::move(metadata)), rows, std::move(arrays));
  // Columns of different lengths (a forged container) must not reach the caller as a batch.
  if (auto st = batch->Validate(); !st.ok()) return fail(from_arrow(st));
  return batch;
}

// Rebuilds the descriptors from their leaves. A leaf without block entries was written by
// earlier versions for a column of no values (a zero-row batch, a list whose rows are all
// empty); it reads as empty when the rest of the tree agrees, and otherwise is reported missing.
Result<std::shared_ptr<arrow::RecordBatch>> assemble(const std::vector<ColumnDescriptor>& descriptors, LeafMap leaves,
                                                     const std::vector<const ColumnDescriptor*>& without_entries,
                                                     std::shared_ptr<const arrow::KeyValueMetadata> metadata) {
  for (const ColumnDescriptor* leaf : without_entries) {
    VESK_ASSIGN_OR_RETURN(LeafData empty, empty_leaf(leaf->dtype));
    leaves.emplace(leaf->column_id, std::move(empty));
  }
  auto build = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (const ColumnDescriptor& d : descriptors) {
      VESK_ASSIGN_OR_RETURN(RebuiltColumn column, rebuild(d, leaves));
      fields.push_back(std::move(column.field));
      arrays.push_back(std::move(column.array));
    }
    return make_batch(std::move(fields), std::move(arrays), metadata);
  };
  auto batch = build();
  if (!batch && !without_entries.empty())
    return fail(CoreError::invalid_file("missing leaf data for column_id " +
                                        std::to_string(without_entries.front()->column_id)));
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> decode_legacy(ByteSpan bytes, const Footer& footer,
                                                          const std::vector<size_t>& selected,
                                                          const std::string& column_name) {
  const DType dtype = footer.entries[selected.front()].dtype;
  VESK_RETURN_IF_ERROR(check_shared_offsets(bytes, footer.entries, selected));
  VESK_ASSIGN_OR_RETURN(LeafData leaf, decode_leaf(bytes, footer.entries, selected, dtype, std::nullopt, nullptr));
  VESK_RETURN_IF_ERROR(verify_checksums(bytes, footer.entries, selected));
  ArrayPtr array;
  switch (leaf.kind) {
    case LeafData::Kind::Strings:
      array = leaf.strings;
      break;
    case LeafData::Kind::Decimal:
    case LeafData::Kind::Numeric: {
      VESK_ASSIGN_OR_RETURN(array, numeric_array(leaf.kind == LeafData::Kind::Decimal ? DType::Decimal128 : dtype,
                                                 leaf.values, leaf.bits, leaf.length));
      break;
    }
  }
  return make_batch({arrow::field(column_name, array->type(), false)}, {array});
}

}  // namespace

// --- the container reader -----------------------------------------------------------------------

Result<std::shared_ptr<arrow::RecordBatch>> empty_result(const std::string& column_name) {
  VESK_ASSIGN_OR_RETURN(ArrayPtr empty, from_arrow(arrow::MakeEmptyArray(arrow::uint64())));
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(column_name, arrow::uint64(), false)}), 0, {empty});
}

Result<std::shared_ptr<arrow::RecordBatch>> decode_columns(ByteSpan bytes, const Footer& footer,
                                                           const std::vector<ColumnDescriptor>& descriptors) {
  // Leaves with their entries, one per column_id, in tree order.
  std::vector<const ColumnDescriptor*> all_leaves;
  for (const ColumnDescriptor& d : descriptors) collect_leaves(d, all_leaves);
  // Validity leaves are listed by no descriptor: decoded straight into bitmaps (an id that a
  // forged tree also gives a data leaf is decoded as that leaf).
  std::set<uint16_t> data_ids;
  for (const ColumnDescriptor* leaf : all_leaves) data_ids.insert(leaf->column_id);
  std::vector<ColumnDescriptor> validity_leaves;
  for (uint16_t id : validity_ids(descriptors)) {
    ColumnDescriptor v;
    v.dtype = DType::UInt8;
    v.column_id = id;
    validity_leaves.push_back(std::move(v));
  }
  for (const ColumnDescriptor& v : validity_leaves) all_leaves.push_back(&v);
  std::unordered_map<uint16_t, std::vector<size_t>> by_id;
  for (const ColumnDescriptor* leaf : all_leaves) by_id.try_emplace(leaf->column_id);
  for (size_t i = 0; i < footer.entries.size(); ++i)
    if (auto it = by_id.find(footer.entries[i].column_id); it != by_id.end()) it->second.push_back(i);
  struct LeafTask {
    const ColumnDescriptor* descriptor;
    const std::vector<size_t>* indices;
  };
  std::vector<LeafTask> tasks;
  std::vector<const ColumnDescriptor*> without_entries;
  std::vector<size_t> decoded_entries;
  std::set<uint16_t> seen;
  for (const ColumnDescriptor* leaf : all_leaves) {
    const auto& indices = by_id[leaf->column_id];
    if (!seen.insert(leaf->column_id).second) continue;
    if (indices.empty()) {
      without_entries.push_back(leaf);
      continue;
    }
    tasks.push_back({leaf, &indices});
    decoded_entries.insert(decoded_entries.end(), indices.begin(), indices.end());
  }
  VESK_RETURN_IF_ERROR(check_shared_offsets(bytes, footer.entries, decoded_entries));

  // Cross-column groups: each distinct offset decoded once for all of its members.
  std::map<uint64_t, std::set<CrossRequest>> cross_requests;
  std::map<uint64_t, uint64_t> cross_rows;
  for (const LeafTask& t : tasks) {
    const DType kind = footer.entries[t.indices->front()].dtype;
    if (!dtype_is_string(kind)) continue;
    for (size_t i : *t.indices) {
      const BlockEntry& e = footer.entries[i];
      if (!is_cross_group_at(bytes, e.offset)) continue;
      cross_requests[e.offset].insert(CrossRequest{e.column_id, kind});
      cross_rows[e.offset] = std::max<uint64_t>(cross_rows[e.offset], e.row_count);
    }
  }
  CrossResults cross;
  if (!cross_requests.empty()) {
    std::vector<std::pair<uint64_t, const std::set<CrossRequest>*>> groups;
    for (const auto& [offset, reqs] : cross_requests) groups.emplace_back(offset, &reqs);
    std::vector<std::optional<Result<CrossArrays>>> results(groups.size());
    tbb::parallel_for(size_t(0), groups.size(), [&](size_t g) {
      const uint64_t o = groups[g].first;
      const ByteSpan block = bytes.subspan(static_cast<size_t>(o));
      results[g].emplace(decode_cross_group(block, *groups[g].second, cross_rows.at(o)));
    });
    for (size_t g = 0; g < groups.size(); ++g) cross.emplace(groups[g].first, std::move(*results[g]));
  }

  // Every leaf one task; numeric leaves fan out again per block.
  std::vector<std::optional<Result<LeafData>>> decoded(tasks.size());
  tbb::parallel_for(size_t(0), tasks.size(), [&](size_t t) {
    const ColumnDescriptor& d = *tasks[t].descriptor;
    if (!data_ids.contains(d.column_id))
      decoded[t].emplace(decode_validity(bytes, footer.entries, *tasks[t].indices));
    else
      decoded[t].emplace(decode_leaf(bytes, footer.entries, *tasks[t].indices, d.dtype, d.column_id, &cross));
  });
  LeafMap leaves;
  for (size_t t = 0; t < tasks.size(); ++t) {
    if (!*decoded[t]) return fail(decoded[t]->error());
    leaves.emplace(tasks[t].descriptor->column_id, std::move(**decoded[t]));
  }
  VESK_RETURN_IF_ERROR(verify_checksums(bytes, footer.entries, decoded_entries));
  return assemble(descriptors, std::move(leaves), without_entries, schema_metadata(footer));
}

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> container_with_footer(ByteSpan bytes, const Footer& footer,
                                                                  const Predicate* predicate,
                                                                  const std::string& column_name) {
  if (footer.entries.empty()) return empty_result(column_name);
  // Validity blocks say nothing about values: they take no part in the predicate test.
  const std::vector<uint16_t> validity = validity_ids(footer.columns);
  std::vector<size_t> selected;
  for (size_t i = 0; i < footer.entries.size(); ++i)
    if (!std::binary_search(validity.begin(), validity.end(), footer.entries[i].column_id) &&
        block_may_match(predicate, footer.entries[i]))
      selected.push_back(i);
  if (selected.empty()) return empty_result(column_name);
  // The predicate only decides whether anything is read: rows are never filtered.
  if (!footer.columns.empty()) return decode_columns(bytes, footer, footer.columns);
  return decode_legacy(bytes, footer, selected, column_name);
}

Result<std::shared_ptr<arrow::RecordBatch>> projected_with_footer(ByteSpan bytes, const Footer& footer,
                                                                  const Predicate* predicate,
                                                                  const std::vector<std::string>& columns,
                                                                  const std::string& column_name) {
  if (footer.entries.empty()) return empty_result(column_name);
  if (footer.columns.empty()) return container_with_footer(bytes, footer, predicate, column_name);
  const std::set<std::string> wanted(columns.begin(), columns.end());
  std::vector<ColumnDescriptor> selected;
  for (const ColumnDescriptor& d : footer.columns)
    if (wanted.contains(d.name)) selected.push_back(d);
  if (selected.empty()) return empty_result(column_name);
  return decode_columns(bytes, footer, selected);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> decompress_container(ByteSpan bytes, const Predicate* predicate,
                                                                 const std::string& column_name) {
  VESK_ASSIGN_OR_RETURN(Footer footer, parse_footer(bytes));
  return container_with_footer(bytes, footer, predicate, column_name);
}

Result<std::shared_ptr<arrow::RecordBatch>> decompress_projected(ByteSpan bytes, const Predicate* predicate,
                                                                 const std::vector<std::string>& columns,
                                                                 const std::string& column_name) {
  VESK_ASSIGN_OR_RETURN(Footer footer, parse_footer(bytes));
  return projected_with_footer(bytes, footer, predicate, columns, column_name);
}

namespace {

std::shared_ptr<arrow::Field> stored_field_for(const ColumnDescriptor& d) {
  const auto& ch = d.children;
  switch (d.dtype) {
    case DType::StructContainer: {
      arrow::FieldVector fields;
      for (const ColumnDescriptor& c : ch) fields.push_back(field_for(c));
      return arrow::field(d.name, arrow::struct_(std::move(fields)), false);
    }
    case DType::ListContainer: {
      // A list of numbers ("__bases", "__deltas") is read as its items, as the data read
      // rebuilds them, not as its "__bases" leaf.
      auto item = ch.size() < 2    ? arrow::field("item", arrow::int64(), true)
                  : ch.size() == 3 ? number_item_field(ch[2])
                                   : field_for(ch[1]);
      return arrow::field(d.name, arrow::list(std::move(item)), false);
    }
    case DType::MapContainer: {
      auto key = ch.size() < 2 ? arrow::field("key", arrow::utf8(), false) : field_for(ch[1]);
      auto value = ch.size() < 3 ? arrow::field("value", arrow::int64(), true) : field_for(ch[2]);
      return arrow::field(d.name, std::make_shared<arrow::MapType>(std::move(key), std::move(value), false), false);
    }
    default:
      return arrow::field(d.name, dtype_to_arrow(d.dtype), false);
  }
}

}  // namespace

std::shared_ptr<arrow::Field> field_for(const ColumnDescriptor& d) { return restored_field(d, stored_field_for(d)); }

namespace {

// The entries a read will decode (none when the predicate excludes every block), mirroring the
// choices of decompress_container and decompress_projected.
std::vector<size_t> entries_to_decode(const Footer& footer, const Predicate* predicate,
                                      const std::optional<std::vector<std::string>>& columns) {
  std::vector<size_t> out;
  const auto& entries = footer.entries;
  if (footer.columns.empty() || !columns) {
    bool any = false;
    for (const BlockEntry& e : entries) any = any || block_may_match(predicate, e);
    if (!any) return out;
    if (footer.columns.empty()) {
      for (size_t i = 0; i < entries.size(); ++i)
        if (block_may_match(predicate, entries[i])) out.push_back(i);
      return out;
    }
  }
  std::vector<const ColumnDescriptor*> leaves;
  const std::set<std::string> wanted =
      columns ? std::set<std::string>(columns->begin(), columns->end()) : std::set<std::string>{};
  for (const ColumnDescriptor& d : footer.columns)
    if (!columns || wanted.contains(d.name)) collect_leaves(d, leaves);
  std::set<uint16_t> ids;
  for (const ColumnDescriptor* leaf : leaves) ids.insert(leaf->column_id);
  std::vector<ColumnDescriptor> selected;
  for (const ColumnDescriptor& d : footer.columns)
    if (!columns || wanted.contains(d.name)) selected.push_back(d);
  for (uint16_t id : validity_ids(selected)) ids.insert(id);
  for (size_t i = 0; i < entries.size(); ++i)
    if (ids.contains(entries[i].column_id)) out.push_back(i);
  return out;
}

// Asks the kernel for the byte ranges of the blocks a read will decode (a block runs to the
// next block's start or to the footer) instead of letting it read ahead blindly.
void advise_blocks(const MappedFile& file, const Footer& footer, const Predicate* predicate,
                   const std::optional<std::vector<std::string>>& columns) {
  const ByteSpan bytes = file.bytes();
  if (footer.entries.empty()) return;
  const size_t footer_start = bytes.size() - load_le<uint32_t>(bytes.data() + bytes.size() - 8);
  std::vector<uint64_t> starts;
  for (const BlockEntry& e : footer.entries) starts.push_back(e.offset);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t i : entries_to_decode(footer, predicate, columns)) {
    const uint64_t o = footer.entries[i].offset;
    auto next = std::upper_bound(starts.begin(), starts.end(), o);
    uint64_t end = next != starts.end() ? *next : footer_start;
    if (end <= o) end = bytes.size();  // a block inside the footer (forged): let the decoder find out
    if (o < bytes.size()) file.will_need(static_cast<size_t>(o), static_cast<size_t>(end - o));
  }
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> decompress_file(const std::string& path, const Predicate* predicate,
                                                            const std::optional<std::vector<std::string>>& columns) {
  VESK_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(path));
  file.advise_random();  // before the footer is touched, or its fault reads megabytes around it
  VESK_ASSIGN_OR_RETURN(Footer footer, parse_footer(file.bytes()));
  advise_blocks(file, footer, predicate, columns);
  if (!columns) return container_with_footer(file.bytes(), footer, predicate, "value");
  return projected_with_footer(file.bytes(), footer, predicate, *columns, "value");
}

Result<std::shared_ptr<arrow::Schema>> read_vesk_schema(const std::string& path) {
  VESK_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(path));
  file.advise_random();
  VESK_ASSIGN_OR_RETURN(Footer footer, parse_footer(file.bytes()));
  return footer_schema(footer);
}

std::shared_ptr<arrow::Schema> footer_schema(const Footer& footer) {
  arrow::FieldVector fields;
  for (const ColumnDescriptor& d : footer.columns) fields.push_back(field_for(d));
  return arrow::schema(std::move(fields), schema_metadata(footer));
}

}  // namespace vesk
