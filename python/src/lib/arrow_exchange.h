// Arrow data across the module boundary: a caller's table or record batch in, record batches,
// tables and schemas out, through the Arrow C data and C stream interfaces.
#pragma once

#include "py_util.h"

#include <arrow/type_fwd.h>

#include <memory>

namespace vpy {

// One record batch from a pyarrow Table, RecordBatch or __arrow_c_array__ object, with
// LargeUtf8/LargeBinary columns normalised to Utf8/Binary. nullptr with a Python error set.
// `as_given`, when not null, receives the schema before normalisation (the writer records the
// types it narrowed).
// With `keep_types`, only top-level large strings and binaries are narrowed: the writer stores
// every other type itself (views, dictionaries) and records what it was.
std::shared_ptr<arrow::RecordBatch> import_table(PyObject* obj, std::shared_ptr<arrow::Schema>* as_given = nullptr,
                                                 bool keep_types = false);

PyObject* export_record_batch(const std::shared_ptr<arrow::RecordBatch>& batch);
PyObject* export_table(const std::shared_ptr<arrow::RecordBatch>& batch);
PyObject* export_schema(const std::shared_ptr<arrow::Schema>& schema);

}  // namespace vpy
