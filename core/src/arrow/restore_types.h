// The Arrow type a column-tree node comes back as, from the type the specified rules give its
// stored data and the node's members (the type it was stored through, decimal precision and
// scale, time zone, map names, run ends, dictionary values).
#pragma once

#include <arrow/api.h>

#include <memory>
#include <string>

#include "format/atlas.h"
#include "format/error.h"

namespace vesk::restore_detail {

using TypePtr = std::shared_ptr<arrow::DataType>;

// The type a node comes back as (before extension types are wrapped). `number_items`: the node
// is a "__deltas" leaf describing the Int64 items of a list of numbers.
Result<TypePtr> target_type(const ColumnDescriptor& d, const TypePtr& stored, bool number_items,
                            const TypePtr& dictionary_values = nullptr);

// The type a node comes back as: its values' type, run-end encoded where "run_ends" says so.
TypePtr outer_type(const ColumnDescriptor& d, TypePtr values);

// The run-end index type named by a "run_ends" member.
TypePtr run_end_type(const std::string& text);

}  // namespace vesk::restore_detail
