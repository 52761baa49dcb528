/*
 * Small Arrow helpers: a builder for an Int64 index 0..n-1, a once-per-process compute
 * registration whose outcome every caller shares, and a zone check that runs a one-value
 * local_timestamp conversion and caches the names that pass.
 */
#include "arrow/arrow_util.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <mutex>
#include <set>

namespace vesk {

Result<std::shared_ptr<arrow::Array>> make_row_index(int64_t n) {
  if (n < 0) return fail(CoreError::internal("row index length must not be negative"));
  arrow::Int64Builder builder;
  // Reserving n slots first is what lets UnsafeAppend skip per-value capacity checks; n = 0 yields
  // an empty array.
  if (auto st = builder.Reserve(n); !st.ok()) return fail(from_arrow(st));
  for (int64_t i = 0; i < n; ++i) builder.UnsafeAppend(i);
  return from_arrow(builder.Finish());
}

}  // namespace vesk

#include <arrow/compute/initialize.h>

namespace vesk {
Status ensure_compute_initialized() {
  static std::once_flag once;
  static arrow::Status status;
  // The outcome is stored, so a failed registration is reported to every later caller without
  // being retried.
  std::call_once(once, [] { status = arrow::compute::Initialize(); });
  if (!status.ok()) return fail(CoreError::arrow(status));
  return {};
}
bool arrow_knows_zone(const std::string& tz) {
  // Names are remembered once found good; a bad one is tested again (one tiny kernel).
  static std::mutex mu;
  static std::set<std::string> good;
  {
    std::lock_guard lock(mu);
    if (good.contains(tz)) return true;
  }
  if (!ensure_compute_initialized()) return false;
  arrow::TimestampBuilder builder(arrow::timestamp(arrow::TimeUnit::SECOND, tz), arrow::default_memory_pool());
  if (!builder.Append(0).ok()) return false;
  auto array = builder.Finish();
  if (!array.ok()) return false;
  if (!arrow::compute::CallFunction("local_timestamp", {arrow::Datum(*array)}).ok()) return false;
  // The test above runs unlocked, so two threads may check one name at once; inserting it twice
  // changes nothing.
  std::lock_guard lock(mu);
  good.insert(tz);
  return true;
}

}  // namespace vesk
