#include "decompressors/vesk_reader.h"

#include <arrow/array/concatenate.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "arrow_util.h"
#include "compressors/string_compressor.h"
#include "decompressors/block_reader.h"
#include "decompressors/mapped_file.h"
#include "decompressors/nested_rebuild.h"
#include "decompressors/string_arrow.h"
#include "dtype_arrow.h"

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

bool may_match(const Predicate& p, i128 lo, i128 hi) {
  return std::visit(Overloaded{
                        [&](const GreaterThan& n) { return n.value < hi; },
                        [&](const LessThan& n) { return lo < n.value; },
                        [&](const Equal& n) { return lo <= n.value && n.value <= hi; },
                        [&](const Between& n) { return !(n.hi < lo) && !(hi < n.lo); },
                        [](const EqualStr&) { return true; },
                        [](const InStr&) { return true; },
                        [&](const And& n) { return may_match(*n.left, lo, hi) && may_match(*n.right, lo, hi); },
                        [&](const Or& n) { return may_match(*n.left, lo, hi) || may_match(*n.right, lo, hi); },
                    },
                    p.node);
}
}  // namespace

bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max) {
  if (predicate == nullptr) return true;
  return may_match(*predicate, static_cast<i128>(z_min), static_cast<i128>(z_max));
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
    case DType::Int8: return 8;
    case DType::UInt16:
    case DType::Int16: return 16;
    case DType::UInt32:
    case DType::Int32:
    case DType::Float32:
    case DType::Date32:
    case DType::Offsets: return 32;
    default: return 64;
  }
}

// Decodes the numeric blocks of the given entries at width T, one task per block, and joins
// them in entry order into one buffer (the vector itself when there is one block).
template <BlockValue T>
Result<LeafData> decode_numeric(ByteSpan bytes, const std::vector<BlockEntry>& entries,
                                const std::vector<size_t>& indices) {
  std::vector<std::optional<Result<std::vector<T>>>> parts(indices.size());
  tbb::parallel_for(size_t(0), indices.size(), [&](size_t j) {
    const size_t i = indices[j];
    if constexpr (std::same_as<T, u128>) {
      const uint64_t o = entries[i].offset;
      if (o >= bytes.size())
        parts[j].emplace(fail(offset_error(i, o, bytes.size())));
      else
        parts[j].emplace(decode_block<T>(bytes.subspan(static_cast<size_t>(o))));
    } else {
      parts[j].emplace(decode_entry<T>(bytes, entries, i));
    }
  });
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
  uint8_t* out = buf->mutable_data();
  for (auto& p : parts) {
    const std::vector<T>& v = **p;
    if (!v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(T));
    out += v.size() * sizeof(T);
  }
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

Result<CrossArrays> decode_cross_group(ByteSpan block, const std::set<CrossRequest>& requests) {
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
  VESK_ASSIGN_OR_RETURN(string_compressor::StringValues all, string_compressor::decompress_for_arrow(inner, std::nullopt));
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

bool is_cross_group_at(ByteSpan bytes, uint64_t offset) {
  return offset + 1 < bytes.size() && bytes[offset] == string_compressor::kTag &&
         bytes[offset + 1] == static_cast<uint8_t>(string_compressor::SubStrategy::CrossColumn);
}

using CrossResults = std::unordered_map<uint64_t, Result<CrossArrays>>;

// The string blocks of the given entries as one array of the leaf's type, in entry order.
Result<LeafData> decode_strings(ByteSpan bytes, const std::vector<BlockEntry>& entries,
                                const std::vector<size_t>& indices, DType kind, std::optional<uint16_t> column,
                                const CrossResults* cross) {
  arrow::ArrayVector arrays;
  arrays.reserve(indices.size());
  for (size_t i : indices) {
    const uint64_t o = entries[i].offset;
    if (o >= bytes.size()) return fail(offset_error(i, o, bytes.size()));
    if (cross != nullptr) {
      if (auto it = cross->find(o); it != cross->end()) {
        if (!it->second) return fail(it->second.error());
        arrays.push_back(it->second->at(CrossRequest{entries[i].column_id, kind}));
        continue;
      }
    }
    ByteSpan block = bytes.subspan(static_cast<size_t>(o));
    if (kind == DType::Utf8 || kind == DType::LargeUtf8) {
      VESK_ASSIGN_OR_RETURN(ArrayPtr a, string_compressor::decompress(block, kind, column));
      arrays.push_back(std::move(a));
    } else {
      VESK_ASSIGN_OR_RETURN(string_compressor::StringValues values, string_compressor::decompress_values(block));
      VESK_ASSIGN_OR_RETURN(ArrayPtr a, string_compressor::to_arrow(std::move(values), kind));
      arrays.push_back(std::move(a));
    }
  }
  LeafData leaf;
  leaf.kind = LeafData::Kind::Strings;
  if (arrays.size() == 1) {
    leaf.strings = std::move(arrays[0]);
  } else {
    VESK_ASSIGN_OR_RETURN(leaf.strings, from_arrow(arrow::Concatenate(arrays)));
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

Result<std::shared_ptr<arrow::RecordBatch>> make_batch(arrow::FieldVector fields, arrow::ArrayVector arrays) {
  const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  // Columns of different lengths (a forged container) must not reach the caller as a batch.
  if (auto st = batch->Validate(); !st.ok()) return fail(from_arrow(st));
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> decode_legacy(ByteSpan bytes, const Footer& footer,
                                                          const std::vector<size_t>& selected,
                                                          const std::string& column_name) {
  const DType dtype = footer.entries[selected.front()].dtype;
  VESK_ASSIGN_OR_RETURN(LeafData leaf, decode_leaf(bytes, footer.entries, selected, dtype, std::nullopt, nullptr));
  ArrayPtr array;
  switch (leaf.kind) {
    case LeafData::Kind::Strings: array = leaf.strings; break;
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
  std::unordered_map<uint16_t, std::vector<size_t>> by_id;
  for (const ColumnDescriptor* leaf : all_leaves) by_id.try_emplace(leaf->column_id);
  for (size_t i = 0; i < footer.entries.size(); ++i)
    if (auto it = by_id.find(footer.entries[i].column_id); it != by_id.end()) it->second.push_back(i);
  struct LeafTask {
    const ColumnDescriptor* descriptor;
    const std::vector<size_t>* indices;
  };
  std::vector<LeafTask> tasks;
  std::set<uint16_t> seen;
  for (const ColumnDescriptor* leaf : all_leaves) {
    const auto& indices = by_id[leaf->column_id];
    if (indices.empty() || !seen.insert(leaf->column_id).second) continue;  // no entries: no leaf data
    tasks.push_back({leaf, &indices});
  }

  // Cross-column groups: each distinct offset decoded once for all of its members.
  std::map<uint64_t, std::set<CrossRequest>> cross_requests;
  for (const LeafTask& t : tasks) {
    const DType kind = footer.entries[t.indices->front()].dtype;
    if (!dtype_is_string(kind)) continue;
    for (size_t i : *t.indices) {
      const BlockEntry& e = footer.entries[i];
      if (is_cross_group_at(bytes, e.offset)) cross_requests[e.offset].insert(CrossRequest{e.column_id, kind});
    }
  }
  CrossResults cross;
  if (!cross_requests.empty()) {
    std::vector<std::pair<uint64_t, const std::set<CrossRequest>*>> groups;
    for (const auto& [offset, reqs] : cross_requests) groups.emplace_back(offset, &reqs);
    std::vector<std::optional<Result<CrossArrays>>> results(groups.size());
    tbb::parallel_for(size_t(0), groups.size(), [&](size_t g) {
      results[g].emplace(decode_cross_group(bytes.subspan(static_cast<size_t>(groups[g].first)), *groups[g].second));
    });
    for (size_t g = 0; g < groups.size(); ++g) cross.emplace(groups[g].first, std::move(*results[g]));
  }

  // Every leaf one task; numeric leaves fan out again per block.
  std::vector<std::optional<Result<LeafData>>> decoded(tasks.size());
  tbb::parallel_for(size_t(0), tasks.size(), [&](size_t t) {
    decoded[t].emplace(decode_leaf(bytes, footer.entries, *tasks[t].indices, tasks[t].descriptor->dtype,
                                   tasks[t].descriptor->column_id, &cross));
  });
  LeafMap leaves;
  for (size_t t = 0; t < tasks.size(); ++t) {
    if (!*decoded[t]) return fail(decoded[t]->error());
    leaves.emplace(tasks[t].descriptor->column_id, std::move(**decoded[t]));
  }

  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const ColumnDescriptor& d : descriptors) {
    VESK_ASSIGN_OR_RETURN(RebuiltColumn column, rebuild(d, leaves));
    fields.push_back(std::move(column.field));
    arrays.push_back(std::move(column.array));
  }
  return make_batch(std::move(fields), std::move(arrays));
}

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> container_with_footer(ByteSpan bytes, const Footer& footer,
                                                                  const Predicate* predicate,
                                                                  const std::string& column_name) {
  if (footer.entries.empty()) return empty_result(column_name);
  std::vector<size_t> selected;
  for (size_t i = 0; i < footer.entries.size(); ++i)
    if (block_may_match(predicate, footer.entries[i].z_min, footer.entries[i].z_max)) selected.push_back(i);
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

std::shared_ptr<arrow::Field> field_for(const ColumnDescriptor& d) {
  const auto& ch = d.children;
  switch (d.dtype) {
    case DType::StructContainer: {
      arrow::FieldVector fields;
      for (const ColumnDescriptor& c : ch) fields.push_back(field_for(c));
      return arrow::field(d.name, arrow::struct_(std::move(fields)), false);
    }
    case DType::ListContainer: {
      auto item = ch.size() < 2 ? arrow::field("item", arrow::int64(), true) : field_for(ch[1]);
      return arrow::field(d.name, arrow::list(std::move(item)), false);
    }
    case DType::MapContainer: {
      auto key = ch.size() < 2 ? arrow::field("key", arrow::utf8(), false) : field_for(ch[1]);
      auto value = ch.size() < 3 ? arrow::field("value", arrow::int64(), true) : field_for(ch[2]);
      return arrow::field(d.name, std::make_shared<arrow::MapType>(std::move(key), std::move(value), false), false);
    }
    default: return arrow::field(d.name, dtype_to_arrow(d.dtype), false);
  }
}

namespace {

// The entries a read will decode (none when the predicate excludes every block), mirroring the
// choices of decompress_container and decompress_projected.
std::vector<size_t> entries_to_decode(const Footer& footer, const Predicate* predicate,
                                      const std::optional<std::vector<std::string>>& columns) {
  std::vector<size_t> out;
  const auto& entries = footer.entries;
  if (footer.columns.empty() || !columns) {
    bool any = false;
    for (const BlockEntry& e : entries) any = any || block_may_match(predicate, e.z_min, e.z_max);
    if (!any) return out;
    if (footer.columns.empty()) {
      for (size_t i = 0; i < entries.size(); ++i)
        if (block_may_match(predicate, entries[i].z_min, entries[i].z_max)) out.push_back(i);
      return out;
    }
  }
  std::vector<const ColumnDescriptor*> leaves;
  const std::set<std::string> wanted = columns ? std::set<std::string>(columns->begin(), columns->end())
                                               : std::set<std::string>{};
  for (const ColumnDescriptor& d : footer.columns)
    if (!columns || wanted.contains(d.name)) collect_leaves(d, leaves);
  std::set<uint16_t> ids;
  for (const ColumnDescriptor* leaf : leaves) ids.insert(leaf->column_id);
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
  return arrow::schema(std::move(fields));
}

}  // namespace vesk
