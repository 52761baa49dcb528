// Stitching containers that carry descriptor members (validity leaves, exact types): the merged
// footer takes the first input's column tree, so each input's validity leaves must be renumbered
// to the merged tree's ids, and inputs without nulls in a column need all-valid leaves there.
#pragma once

#include <vector>

#include "format/atlas.h"

namespace vesk {

// One input of a merge: its parsed footer and where its entries sit in the merged entry list
// (same order, offsets already moved into the merged bytes).
struct MergedInput {
  Footer footer;
  size_t first_entry = 0;
};

// Rewrites `tree` (the first input's) and `entries` so that every input's nulls are read back
// under the merged tree, appending all-valid blocks to `bytes` where an input had none. Inputs
// whose trees record other types, zones, scales or metadata are refused. Nothing changes when
// no input has validity leaves.
Status merge_members(const std::vector<MergedInput>& inputs, std::vector<ColumnDescriptor>& tree,
                     std::vector<BlockEntry>& entries, Bytes& bytes);

}  // namespace vesk
