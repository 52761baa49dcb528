/*
 * Turns one record batch into a container of blocks followed by a footer. compress_batch refuses
 * types the container cannot hold and converts flat columns to their storable form. It picks
 * cross-column string groups, then compresses the remaining columns and the groups. Block groups
 * and descriptors are laid out in this order: ungrouped columns in batch order, then cross-group
 * members, then shared validity leaves. assemble concatenates the payloads and appends the footer.
 * The dictionary cache is read once as a snapshot and updated only after the container has been
 * built.
 */
#include "container/writer.h"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "arrow/dtype_arrow.h"
#include "arrow/nested_flatten.h"
#include "arrow/storable.h"
#include "container/writer_parts.h"

namespace vesk {

namespace writer_detail {

// Types this switch does not list, including other Arrow types, become Refused.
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

namespace {

// field_id is looked up by column name. nested_column discards the descriptors of its leaves and
// keeps only their groups.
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
  // String columns build their own result, so the descriptor is set afterwards. Every other kind
  // except Decimal goes to numeric_blocks.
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
  // flatten advances `counter` past the leaf ids it assigns, and the caller carries it on as the
  // next free id.
  VESK_ASSIGN_OR_RETURN(auto flat, flatten(field, array, counter, config.record_nullability, config.keep_map_order));
  // Leaves are compressed like top-level columns of their kind; anything without a kind is
  // refused before any leaf is compressed.
  for (const auto& leaf : flat.leaves) {
    const Kind kind = kind_of(*leaf.array->type());
    // Every leaf is checked before any work starts, so a refused leaf costs no compression.
    if (kind == Kind::Nested || kind == Kind::Refused) return fail(unsupported(*leaf.array->type()));
  }
  std::vector<Result<ColumnResult>> slots(flat.leaves.size());
  tbb::parallel_for(size_t{0}, flat.leaves.size(), [&](size_t i) {
    const auto& leaf = flat.leaves[i];
    // Leaves get no name and no dictionary cache.
    slots[i] = flat_column(std::string{}, *leaf.array, leaf.column_id, config, nullptr);
  });
  // The error returned is the first in leaf order, not the first to occur in time.
  if (const CoreError* e = first_error(slots)) return fail(*e);
  ColumnResult out;
  out.descriptor = std::move(flat.descriptor);
  out.validity = std::move(flat.validity);
  if (auto it = config.field_ids.find(name); it != config.field_ids.end()) out.descriptor.field_id = it->second;
  // Leaf groups are appended in leaf order.
  for (auto& s : slots)
    for (auto& g : s->groups) out.groups.push_back(std::move(g));
  return out;
}

// Each group's first record is always written, even when empty. Later records with empty payloads
// are shadows and reuse the first record's offset. Example: a cross group whose primary starts at
// 4096 with two shadows yields three entries, all at offset 4096. The extra 1024 reserved bytes
// leave room for the footer.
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

}  // namespace writer_detail

using namespace writer_detail;

Result<Bytes> compress_batch(const WriterConfig& config, const arrow::RecordBatch& input,
                             const arrow::Schema* as_given) {
  const int ncols = input.num_columns();
  // Column ids are 16-bit and 65535 marks container nodes.
  if (ncols > static_cast<int>(kContainerColumnId))
    return fail(CoreError::internal("record batch of " + std::to_string(ncols) +
                                    " columns exceeds the 65535 column ids of a container"));
  // Types the container cannot hold are refused before any block is produced.
  for (int c = 0; c < ncols; ++c) VESK_RETURN_IF_ERROR(check_storable(*input.column(c)->type()));
  // From here on `batch` is the storable form, and `input` is used only for its schema metadata.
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
    // Only ungrouped columns decide the route. Cross-group members are byte strings and never
    // containers.
    any_nested = any_nested || stores_as_container(*batch.column(c)->type());
  }

  std::vector<Result<ColumnResult>> columns(remaining.size());
  // The cache is used only without nested columns and only under Archive or Brotli.
  const bool use_cache =
      !any_nested && config.dict_cache && (config.profile == Profile::Archive || config.profile == Profile::Brotli);
  // Leaf ids start above every batch position and every id already given, so they never
  // collide with a later top-level column's position; validity leaves come after them all.
  uint32_t next_leaf = static_cast<uint32_t>(ncols);
  // With nested columns present, columns run one at a time, because each nested column's leaf ids
  // depend on where the previous one stopped.
  if (any_nested) {
    // Serial route.
    for (size_t i = 0; i < remaining.size(); ++i) {
      const int c = remaining[i];
      const auto& array = batch.column(c);
      const std::string& name = batch.schema()->field(c)->name();
      if (stores_as_container(*array->type())) {
        // next_leaf may equal kContainerColumnId here. Above it, the uint16_t counter could not
        // hold the id.
        if (next_leaf > kContainerColumnId)
          return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
        uint16_t counter = static_cast<uint16_t>(next_leaf);
        columns[i] = nested_column(*batch.schema()->field(c), array, counter, config);
        next_leaf = counter;
      } else {
        columns[i] = flat_column(name, *array, static_cast<uint16_t>(c), config, nullptr);
        // Only flat columns take extras from `stored`; a nested column's validity comes from
        // flatten.
        if (columns[i]) attach_extras(*columns[i], stored, c);
      }
      // The serial route stops at the first failing column.
      if (!columns[i]) return fail(columns[i].error());
    }
  } else {
    // Tasks read a copy made under the lock, so they need no locking. Dictionaries trained in this
    // batch are not used until a later batch.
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
    // attach_extras moves out of `stored`, so it runs after the parallel loop.
    for (size_t i = 0; i < remaining.size(); ++i) attach_extras(*columns[i], stored, remaining[i]);
  }

  std::vector<Result<ColumnResult>> groups(cross.groups.size());
  tbb::parallel_for(size_t{0}, cross.groups.size(),
                    [&](size_t g) { groups[g] = cross_group_column(batch, cross.groups[g], cross, config); });
  if (const CoreError* e = first_error(groups)) return fail(*e);

  std::vector<const BlockGroup*> order;
  std::vector<ColumnDescriptor> descriptors;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> validity;
  // Every entry of `columns` succeeded by now on either route, so dereferencing is sound.
  for (auto& col : columns) {
    descriptors.push_back(std::move(col->descriptor));
    validity.push_back(std::move(col->validity));
    for (const auto& g : col->groups) order.push_back(&g);
  }
  // Each member gets its own descriptor and extras. The group's shared block is added once, after
  // them.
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
  // Schema metadata is recorded once, on the first descriptor.
  if (!descriptors.empty()) descriptors.front().extras.schema_metadata = schema_key_values(*input.schema());
  if (config.footer_checksum)
    for (ColumnDescriptor& d : descriptors) d.extras.footer_checksum = true;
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
