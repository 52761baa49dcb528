#include "arrow/arrow_util.h"

namespace vesk {

Result<std::shared_ptr<arrow::Array>> make_row_index(int64_t n) {
  if (n < 0) return fail(CoreError::internal("row index length must not be negative"));
  arrow::Int64Builder builder;
  if (auto st = builder.Reserve(n); !st.ok()) return fail(from_arrow(st));
  for (int64_t i = 0; i < n; ++i) builder.UnsafeAppend(i);
  return from_arrow(builder.Finish());
}

}  // namespace vesk

#include <arrow/compute/initialize.h>

#include <mutex>

namespace vesk {
Status ensure_compute_initialized() {
  static std::once_flag once;
  static arrow::Status status;
  std::call_once(once, [] { status = arrow::compute::Initialize(); });
  if (!status.ok()) return fail(CoreError::arrow(status));
  return {};
}
}  // namespace vesk
