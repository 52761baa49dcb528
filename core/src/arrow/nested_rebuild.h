// Arrays back from decoded leaf columns: primitive arrays of a leaf's type, and struct, list
// and map columns put back together from the leaves they were flattened into.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <unordered_map>

#include "format/atlas.h"

namespace vesk {

// The decoded values of one leaf column (all its blocks, in entry order).
struct LeafData {
  enum class Kind : uint8_t { Numeric, Decimal, Strings };
  Kind kind = Kind::Numeric;
  // Numeric and Decimal: `length` values packed at `bits` (8, 16, 32, 64; 128 for Decimal; 1
  // for a validity leaf packed into a bitmap).
  std::shared_ptr<arrow::Buffer> values;
  unsigned bits = 64;
  int64_t length = 0;
  // Strings: the finished byte-string array.
  std::shared_ptr<arrow::Array> strings;
};

// Leaf data by column_id (ids are unique within a container).
using LeafMap = std::unordered_map<uint16_t, LeafData>;

struct RebuiltColumn {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
};

// The primitive array of a numeric type code from values packed at `bits` (narrowed or
// zero-extended to the type's width; Boolean true for any non-zero value).
Result<std::shared_ptr<arrow::Array>> numeric_array(DType dtype, std::shared_ptr<arrow::Buffer> values, unsigned bits,
                                                    int64_t length);

// A descriptor's field and array from the leaf data: leaves by their type code, struct, list
// and map nodes from their rebuilt children. Fields carry the descriptor's name and are not
// nullable, except the Int64 "item" field of a list of numbers.
Result<RebuiltColumn> rebuild(const ColumnDescriptor& descriptor, const LeafMap& leaves);

}  // namespace vesk
