// Small helpers shared by the Arrow-facing parts of the core.
#pragma once

#include <arrow/api.h>

#include <memory>

#include "format/error.h"

namespace vesk {

// Turns an Arrow status into the core's error type.
inline CoreError from_arrow(const arrow::Status& status) { return CoreError::arrow(status); }

template <class T>
Result<T> from_arrow(arrow::Result<T>&& r) {
  if (!r.ok()) return fail(CoreError::arrow(r.status()));
  return std::move(r).ValueUnsafe();
}

// Int64 array 0, 1, ..., n-1: a row index column, and the smallest proof that the Arrow
// library from the pyarrow wheel is linked and usable.
Result<std::shared_ptr<arrow::Array>> make_row_index(int64_t n);

}  // namespace vesk

namespace vesk {
// Registers Arrow's compute functions (casts) once per process; later calls are free.
Status ensure_compute_initialized();

// Whether Arrow's time zone database knows `tz` (a name or an offset such as "+01:00"): a
// timestamp column in another zone cannot be converted or compared by any Arrow consumer.
bool arrow_knows_zone(const std::string& tz);
}  // namespace vesk
