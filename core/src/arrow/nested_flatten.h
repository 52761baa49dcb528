// Flattening nested Arrow columns (struct, list, map) into a descriptor tree and the leaf
// columns the writer compresses.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/atlas.h"

namespace vesk {

// The column id every container node (struct, list, map) carries; it owns no blocks.
inline constexpr uint16_t kContainerColumnId = 65535;

struct FlatLeaf {
  uint16_t column_id = 0;
  DType dtype = DType::UInt64;
  std::shared_ptr<arrow::Array> array;
};

struct FlattenedColumn {
  ColumnDescriptor descriptor;
  // In increasing column_id order (the order flattening reaches them).
  std::vector<FlatLeaf> leaves;
  // Validity (Boolean, true for a valid row) of the nodes that hold nulls, in the order
  // flattening reaches them. Until the writer numbers these leaves, a node's "validity" member
  // holds its index in this list.
  std::vector<std::shared_ptr<arrow::Array>> validity;
};

// Flattens `array` under `name`. Every leaf takes the counter's value, then the counter moves
// on; ids run out before they reach the container id 65535 (an Internal error).
// Leaves of types the writer cannot compress are returned as they are; the writer refuses them.
Result<FlattenedColumn> flatten(const std::string& name, const std::shared_ptr<arrow::Array>& array, uint16_t& counter);
// The same for a batch column: every node also takes its field's metadata and, with
// `record_nullability`, its nullable flag; types stored through another type are converted
// on the way (see storable.h).
// With `keep_map_order`, map entries stay in their order and maps record their field names;
// otherwise entries with Utf8 keys are sorted by key, as the format's writer does.
Result<FlattenedColumn> flatten(const arrow::Field& field, const std::shared_ptr<arrow::Array>& array,
                                uint16_t& counter, bool record_nullability, bool keep_map_order = false);

}  // namespace vesk
