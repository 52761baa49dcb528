#include "container/reader.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"
#include "arrow/nested_rebuild.h"
#include "arrow/restore.h"
#include "container/block_checks.h"
#include "container/footer_checks.h"
#include "container/leaves.h"
#include "container/mapped_file.h"

namespace vesk {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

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
    groups.reserve(cross_requests.size());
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

// The read of a parsed container. The predicate decides only whether anything is read, never
// which rows: when no block can hold a matching row the result is empty. A projection reads the
// named columns of a container with a column tree in full, without consulting the predicate.
Result<std::shared_ptr<arrow::RecordBatch>> read_with_footer(ByteSpan bytes, const Footer& footer,
                                                             const ReadOptions& options) {
  if (footer.entries.empty()) return empty_result(options.column_name);
  if (options.columns && !footer.columns.empty()) {
    const std::set<std::string> wanted(options.columns->begin(), options.columns->end());
    std::vector<ColumnDescriptor> selected;
    for (const ColumnDescriptor& d : footer.columns)
      if (wanted.contains(d.name)) selected.push_back(d);
    if (selected.empty()) return empty_result(options.column_name);
    return decode_columns(bytes, footer, selected);
  }
  // Validity blocks say nothing about values: they take no part in the predicate test.
  const std::vector<uint16_t> validity = validity_ids(footer.columns);
  std::vector<size_t> selected;
  for (size_t i = 0; i < footer.entries.size(); ++i)
    if (!std::binary_search(validity.begin(), validity.end(), footer.entries[i].column_id) &&
        block_may_match(options.predicate, footer.entries[i]))
      selected.push_back(i);
  if (selected.empty()) return empty_result(options.column_name);
  if (!footer.columns.empty()) return decode_columns(bytes, footer, footer.columns);
  return decode_legacy(bytes, footer, selected, options.column_name);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_container(ByteSpan bytes, const ReadOptions& options) {
  VESK_ASSIGN_OR_RETURN(Footer footer, read_footer(bytes));
  return read_with_footer(bytes, footer, options);
}

namespace {

std::shared_ptr<arrow::Field> stored_field_for(const ColumnDescriptor& d) {
  const auto& ch = d.children;
  switch (d.dtype) {
    case DType::StructContainer: {
      arrow::FieldVector fields;
      for (const ColumnDescriptor& c : ch) fields.push_back(field_for(c));
      return arrow::field(d.name, arrow::struct_(fields), false);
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

std::shared_ptr<arrow::Field> field_for(const ColumnDescriptor& d) {
  return restored_field(d, stored_field_for(d),
                        d.dictionary.empty() ? nullptr : field_for(d.dictionary.front())->type());
}

namespace {

// The entries a read will decode (none when the predicate excludes every block), mirroring the
// choices of read_with_footer.
std::vector<size_t> entries_to_decode(const Footer& footer, const ReadOptions& options) {
  const Predicate* predicate = options.predicate;
  const auto& columns = options.columns;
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
void advise_blocks(const MappedFile& file, const Footer& footer, const ReadOptions& options) {
  const ByteSpan bytes = file.bytes();
  if (footer.entries.empty()) return;
  const size_t footer_start = bytes.size() - load_le<uint32_t>(bytes.data() + bytes.size() - 8);
  std::vector<uint64_t> starts;
  starts.reserve(footer.entries.size());
  for (const BlockEntry& e : footer.entries) starts.push_back(e.offset);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t i : entries_to_decode(footer, options)) {
    const uint64_t o = footer.entries[i].offset;
    auto next = std::upper_bound(starts.begin(), starts.end(), o);
    uint64_t end = next != starts.end() ? *next : footer_start;
    if (end <= o) end = bytes.size();  // a block inside the footer (forged): let the decoder find out
    if (o < bytes.size()) file.will_need(static_cast<size_t>(o), static_cast<size_t>(end - o));
  }
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_container_file(const std::string& path, const ReadOptions& options) {
  VESK_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(path));
  file.advise_random();  // before the footer is touched, or its fault reads megabytes around it
  VESK_ASSIGN_OR_RETURN(Footer footer, read_footer(file.bytes()));
  advise_blocks(file, footer, options);
  return read_with_footer(file.bytes(), footer, options);
}

Result<std::shared_ptr<arrow::Schema>> read_vesk_schema(const std::string& path) {
  VESK_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(path));
  file.advise_random();
  VESK_ASSIGN_OR_RETURN(Footer footer, read_footer(file.bytes()));
  return footer_schema(footer);
}

std::shared_ptr<arrow::Schema> footer_schema(const Footer& footer) {
  arrow::FieldVector fields;
  for (const ColumnDescriptor& d : footer.columns) fields.push_back(field_for(d));
  return arrow::schema(std::move(fields), schema_metadata(footer));
}

}  // namespace vesk
