// The mapping between physical type codes and Arrow types. Kept apart from dtype.h so
// codecs never see Arrow.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "format/dtype.h"

namespace vesk {

// The Arrow type a reader materialises for a code when nothing else is known. Container
// codes give their childless forms (the real child types come from the column tree).
std::shared_ptr<arrow::DataType> dtype_to_arrow(DType t);
// The code the writer records for an Arrow type; types without a code of their own fall
// back to Utf8 (the writer refuses them before any block is produced).
DType dtype_for_arrow(const arrow::DataType& type);
// True when the Arrow type has a code of its own (no fallback needed).
bool arrow_type_supported(const arrow::DataType& type);

}  // namespace vesk
