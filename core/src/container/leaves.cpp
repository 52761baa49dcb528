#include "container/leaves.h"

#include <arrow/util/bitmap_ops.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"
#include "arrow/restore.h"
#include "arrow/string_arrays.h"
#include "codecs/numeric/rle.h"
#include "codecs/registry.h"
#include "codecs/string/string_compressor.h"
#include "codecs/wrapping.h"
#include "container/entries.h"

namespace vesk {

using ArrayPtr = std::shared_ptr<arrow::Array>;

CoreError offset_error(size_t i, uint64_t offset, size_t length) {
  return CoreError::invalid_file("block " + std::to_string(i) + " offset " + std::to_string(offset) +
                                 " exceeds file length " + std::to_string(length));
}

namespace {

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

}  // namespace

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
    // Only the last type takes `all` by move; the others copy it first.
    // NOLINTNEXTLINE(bugprone-use-after-move)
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

namespace {

// Whether a string block of the given layout starts at `offset`. Compared without forming
// offset + 1, which wraps for an offset of 2^64 - 1.
bool is_string_layout_at(ByteSpan bytes, uint64_t offset, StringLayout layout) {
  return offset < bytes.size() && bytes.size() - offset >= 2 && bytes[offset] == tag_byte(BlockTag::String) &&
         bytes[offset + kCodecOffset] == layout_byte(layout);
}

}  // namespace

bool is_cross_group_at(ByteSpan bytes, uint64_t offset) {
  return is_string_layout_at(bytes, offset, StringLayout::CrossColumn);
}

namespace {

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
      is_string_layout_at(bytes, entries[indices[0]].offset, StringLayout::Grouped))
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

}  // namespace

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
  if (!dtype_is_container(d.dtype))
    out.push_back(&d);
  else
    for (const ColumnDescriptor& c : d.children) collect_leaves(c, out);
  for (const ColumnDescriptor& v : d.dictionary) collect_leaves(v, out);
}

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

namespace {

struct BitPiece {
  std::vector<uint8_t> bits;  // packed, from bit 0
  int64_t length = 0;
};

// One validity block as bits, at most `max_rows` of them. A run-length block (tag 1) is read
// run by run with the checks of its decoder; anything else goes through the block decoder.
Result<BitPiece> validity_block(ByteSpan block, uint64_t max_rows) {
  const Result<UnwrappedBlock> inner = unwrap_block(block);
  if (!inner) return fail(inner.error());
  const ByteSpan b = inner->bytes();
  BitPiece out;
  if (!b.empty() && b[kTagOffset] == tag_byte(BlockTag::Rle)) {
    VESK_ASSIGN_OR_RETURN(const rle::Runs runs, rle::runs_of(b, max_rows));
    out.length = static_cast<int64_t>(runs.rows());
    out.bits.assign(static_cast<size_t>(arrow::bit_util::BytesForBits(out.length)), 0);
    int64_t at = 0;
    for (uint64_t r = 0; r < runs.count(); ++r) {
      const uint16_t count = runs.repeat(r);
      if (runs.nonzero(r)) arrow::bit_util::SetBitsTo(out.bits.data(), at, count, true);
      at += count;
    }
    return out;
  }
  VESK_ASSIGN_OR_RETURN(std::vector<uint8_t> values, decode_block<uint8_t>(block, max_rows));
  out.length = static_cast<int64_t>(values.size());
  out.bits.resize(static_cast<size_t>(arrow::bit_util::BytesForBits(out.length)));
  pack_nonzero_bytes(values.data(), out.length, out.bits.data());
  return out;
}

}  // namespace

Result<LeafData> decode_validity(ByteSpan bytes, const std::vector<BlockEntry>& entries,
                                 const std::vector<size_t>& indices) {
  std::vector<std::optional<Result<BitPiece>>> pieces(indices.size());
  tbb::parallel_for(size_t{0}, indices.size(), [&](size_t j) {
    const size_t i = indices[j];
    const uint64_t o = entries[i].offset;
    if (o >= bytes.size())
      pieces[j].emplace(fail(offset_error(i, o, bytes.size())));
    else
      pieces[j].emplace(validity_block(bytes.subspan(static_cast<size_t>(o)), entries[i].row_count));
  });
  int64_t total = 0;
  for (size_t j = 0; j < pieces.size(); ++j) {
    auto& p = pieces[j];
    if (!*p) return fail(in_entry_context(p->error(), entries, indices[j]));
    VESK_RETURN_IF_ERROR(check_entry_rows(entries, indices[j], static_cast<uint64_t>((**p).length)));
    total += (**p).length;
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> bits,
                        from_arrow(arrow::AllocateBuffer(arrow::bit_util::BytesForBits(total))));
  std::memset(bits->mutable_data(), 0, static_cast<size_t>(bits->size()));
  int64_t at = 0;
  for (auto& p : pieces) {
    const BitPiece& piece = **p;
    if (at % 8 == 0)
      std::memcpy(bits->mutable_data() + at / 8, piece.bits.data(), piece.bits.size());
    else
      arrow::internal::CopyBitmap(piece.bits.data(), 0, piece.length, bits->mutable_data(), at);
    at += piece.length;
  }
  LeafData leaf;
  leaf.kind = LeafData::Kind::Numeric;
  leaf.bits = 1;
  leaf.length = total;
  leaf.values = std::move(bits);
  return leaf;
}

}  // namespace vesk
