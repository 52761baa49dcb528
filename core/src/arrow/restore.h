// Columns back as they were written: the members of a column-tree node (validity, the type it
// was stored through, decimal precision and scale, time zone, nullable flag, metadata) applied
// to what the specified rebuilding produced. A node without members comes back unchanged.
#pragma once

#include <arrow/api.h>

#include <memory>

#include "arrow/nested_rebuild.h"
#include "format/atlas.h"

namespace vesk {

// The rebuilt column of `d` with its members applied; validity comes from `leaves`.
Result<RebuiltColumn> restore(const ColumnDescriptor& d, RebuiltColumn column, const LeafMap& leaves);

// The items of a list of numbers (rebuilt as Int64 from bases and deltas) as described by the
// list's "__deltas" leaf: their type, name, validity, nullable flag and metadata.
Result<RebuiltColumn> restore_number_items(const ColumnDescriptor& deltas, std::shared_ptr<arrow::Array> items,
                                           const LeafMap& leaves);

// The field of `d` from the descriptor alone, given the field the specified rules derive and,
// for a dictionary column, the type of its values.
std::shared_ptr<arrow::Field> restored_field(const ColumnDescriptor& d, std::shared_ptr<arrow::Field> field,
                                             const std::shared_ptr<arrow::DataType>& dictionary_values = nullptr);
// The item field of a list of numbers from its "__deltas" leaf.
std::shared_ptr<arrow::Field> number_item_field(const ColumnDescriptor& deltas);

// Schema metadata of a container (carried by its first top-level descriptor), or null.
std::shared_ptr<const arrow::KeyValueMetadata> schema_metadata(const Footer& footer);

// A schema whose fields are nullable wherever a field of `a` or `b` is, when the two differ
// only in nullable flags (files of one stream whose columns held nulls in different files);
// `a` otherwise.
std::shared_ptr<arrow::Schema> union_nullability(const std::shared_ptr<arrow::Schema>& a, const arrow::Schema& b);
// The batch under `schema` when their fields differ only in being nullable where the batch
// holds no nulls; the batch unchanged otherwise. Zero-copy.
std::shared_ptr<arrow::RecordBatch> relax_to(const std::shared_ptr<arrow::RecordBatch>& batch,
                                             const std::shared_ptr<arrow::Schema>& schema);

// Bit i of `dst` is set when byte i of `src` is non-zero (n bits); eight bytes at a time.
void pack_nonzero_bytes(const uint8_t* src, int64_t n, uint8_t* dst);

// A decoded validity leaf packed into a bitmap (one bit per row, set for any non-zero value),
// once for all the nodes that share it. Leaves that are not numeric stay as they are.
Result<LeafData> packed_validity(LeafData leaf);

// Column ids of the validity leaves the tree refers to (sorted, unique).
std::vector<uint16_t> validity_ids(const std::vector<ColumnDescriptor>& descriptors);

}  // namespace vesk
