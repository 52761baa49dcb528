// Arrow columns in the form the container stores, and what that form does not say (nulls,
// exact types, metadata) as descriptor members. The writer and the flattening of nested
// columns take every node through here before compressing it.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "format/column_extras.h"
#include "format/error.h"

namespace vesk {

struct StorableNode {
  // Same length as the input: a type the writer compresses directly, a struct, list or map.
  std::shared_ptr<arrow::Array> array;
  // "type", "precision", "scale", "tz", "metadata" and, when recorded, "nullable".
  ColumnExtras extras;
  // One Boolean per row (true for a valid row) when the node holds nulls; none otherwise.
  std::shared_ptr<arrow::Array> validity;
  // The values of a dictionary column, whose node holds the indices; flattened by the caller
  // into the node's "dictionary" descriptor.
  std::shared_ptr<arrow::Array> dictionary;
};

// The storable form of one node. `field` (may be null) supplies metadata and the nullable
// flag; `record_nullability` writes "nullable" wherever the flag differs from what the node
// implies (`nullable_by_default`, or having a validity leaf). Types the container cannot hold
// fail with the writer's unsupported-type error.
Result<StorableNode> storable_node(const arrow::Field* field, const std::shared_ptr<arrow::Array>& input,
                                   bool record_nullability, bool nullable_by_default = false);

// Whether a column of this type is stored as a container node (struct, list, map), extension
// types judged by their storage.
bool stores_as_container(const arrow::DataType& type);

// The unsupported-type error for the first type in the tree that the container cannot hold.
Status check_storable(const arrow::DataType& type);

// The writer's refusal of a type.
CoreError unsupported_type(const arrow::DataType& type);

}  // namespace vesk
