// Decoding the leaves of a container: numeric, decimal and string leaves from their blocks (in
// parallel, each block bounded by its entry), cross-column groups once for all their members,
// and validity leaves straight into bitmaps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "arrow/nested_rebuild.h"
#include "format/atlas.h"

namespace vesk {

// A cross-column group decoded once: one array per requested (member column_id, type).
struct CrossRequest {
  uint16_t column_id;
  DType dtype;
  bool operator<(const CrossRequest& o) const {
    return column_id != o.column_id ? column_id < o.column_id : dtype < o.dtype;
  }
};
using CrossArrays = std::map<CrossRequest, std::shared_ptr<arrow::Array>>;
// Decoded groups by block offset.
using CrossResults = std::unordered_map<uint64_t, Result<CrossArrays>>;

// Whether a cross-column group block starts at `offset`.
bool is_cross_group_at(ByteSpan bytes, uint64_t offset);

// The group block at its offset, decoded for the requests. `member_rows`: the most rows any
// requesting entry records, which bounds the group's strings.
Result<CrossArrays> decode_cross_group(ByteSpan block, const std::set<CrossRequest>& requests, uint64_t member_rows);

// One leaf's blocks (entries `indices`, in order), decoded by the kind of its first entry;
// numeric values at the width of `out_dtype`, the type the array will have. `column` picks a
// cross-column group member; `cross` holds the groups decoded already.
Result<LeafData> decode_leaf(ByteSpan bytes, const std::vector<BlockEntry>& entries, const std::vector<size_t>& indices,
                             DType out_dtype, std::optional<uint16_t> column, const CrossResults* cross);

// The blocks of a validity leaf decoded straight into a bitmap: run-length blocks set whole
// runs, other blocks are decoded and packed.
Result<LeafData> decode_validity(ByteSpan bytes, const std::vector<BlockEntry>& entries,
                                 const std::vector<size_t>& indices);

// An empty leaf of a descriptor's type, for a leaf the writer recorded no block for.
Result<LeafData> empty_leaf(DType dtype);

// The leaves (nodes that are not struct, list or map) under a descriptor, depth first.
void collect_leaves(const ColumnDescriptor& d, std::vector<const ColumnDescriptor*>& out);

// The "block {i} offset {o} exceeds file length {n}" error.
CoreError offset_error(size_t i, uint64_t offset, size_t length);

}  // namespace vesk
