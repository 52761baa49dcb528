#include "arrow/string_arrays.h"

#include <arrow/api.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "arrow/arrow_util.h"

namespace vesk::string_compressor {

namespace {

template <class ArrayType>
std::vector<std::string_view> views_of(const arrow::Array& array) {
  const auto& typed = static_cast<const ArrayType&>(array);
  std::vector<std::string_view> out(static_cast<size_t>(typed.length()));
  for (int64_t i = 0; i < typed.length(); ++i) out[static_cast<size_t>(i)] = typed.GetView(i);
  return out;
}

// Strings per task when runs are joined: large enough that a task outweighs its scheduling.
constexpr size_t kChunkRows = size_t(1) << 16;

// Writes the offsets of every run, rebased to where its bytes land in `data` (the first run's at
// `base`), and copies its bytes there, in chunks of kChunkRows strings, one task each; `done`
// hears of each run with strings once all of it is copied.
template <class Out>
void write_runs(std::span<const StringRun> runs, Out* offsets, uint8_t* data, const RunDone& done, uint64_t base = 0) {
  struct Chunk {
    size_t run, begin, end;
  };
  std::vector<Chunk> chunks;
  std::vector<uint64_t> row_at(runs.size()), byte_at(runs.size());
  uint64_t rows = 0, bytes = base;
  for (size_t r = 0; r < runs.size(); ++r) {
    const StringRun& run = runs[r];
    row_at[r] = rows;
    byte_at[r] = bytes;
    rows += run.count;
    bytes += run.offset(run.count) - run.offset(0);
    for (size_t b = 0; b < run.count; b += kChunkRows) chunks.push_back({r, b, std::min(run.count, b + kChunkRows)});
  }
  std::vector<std::atomic<size_t>> left(runs.size());
  for (const Chunk& k : chunks) left[k.run].fetch_add(1, std::memory_order_relaxed);
  tbb::parallel_for(size_t(0), chunks.size(), [&](size_t c) {
    const Chunk& k = chunks[c];
    const StringRun& run = runs[k.run];
    // Unsigned arithmetic: byte_at - offset(0) may wrap, the sum with any offset of the run does not.
    const uint64_t shift = byte_at[k.run] - run.offset(0);
    Out* out = offsets + row_at[k.run];
    if (run.wide != nullptr) {
      for (size_t i = k.begin; i < k.end; ++i) out[i] = static_cast<Out>(shift + run.wide[i]);
    } else {
      for (size_t i = k.begin; i < k.end; ++i) out[i] = static_cast<Out>(shift + static_cast<uint64_t>(run.narrow[i]));
    }
    const uint64_t from = run.offset(k.begin), to = run.offset(k.end);
    if (to > from) std::memcpy(data + shift + from, run.data + from, static_cast<size_t>(to - from));
    if (left[k.run].fetch_sub(1, std::memory_order_acq_rel) == 1 && done) done(k.run);
  });
  offsets[rows] = static_cast<Out>(bytes);
}

Status checked(const arrow::Status& status) {
  if (!status.ok()) return fail(from_arrow(status));
  return {};
}

// Grows `buffer` to hold at least `needed` bytes: to `wanted` (an estimate of the whole, taken
// at most 16 times what is needed now) or by doubling, whichever is more, so that a result built
// piece by piece is moved rarely; pages reserved but never written cost no memory. Should the
// estimate be more than the system will reserve, doubling alone is tried.
Status reserve(const std::shared_ptr<arrow::ResizableBuffer>& buffer, uint64_t needed, uint64_t wanted) {
  const uint64_t capacity = static_cast<uint64_t>(buffer->capacity());
  if (needed <= capacity) return {};
  const uint64_t doubled = std::max(needed, 2 * capacity);
  const uint64_t estimated = std::max(doubled, std::min(wanted, 16 * needed));
  if (estimated > doubled && buffer->Reserve(static_cast<int64_t>(estimated)).ok()) return {};
  return checked(buffer->Reserve(static_cast<int64_t>(doubled)));
}

Result<std::shared_ptr<arrow::Buffer>> allocate(uint64_t bytes) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> buffer,
                        from_arrow(arrow::AllocateBuffer(static_cast<int64_t>(bytes), arrow::default_memory_pool())));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// The offsets of the runs as a buffer of OffsetType, their bytes copied into `data`.
template <class OffsetType>
Result<std::shared_ptr<arrow::Buffer>> offsets_buffer(std::span<const StringRun> runs, uint8_t* data,
                                                      const RunDone& done) {
  uint64_t rows = 0;
  for (const StringRun& run : runs) rows += run.count;
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer, allocate((rows + 1) * sizeof(OffsetType)));
  write_runs(runs, reinterpret_cast<OffsetType*>(buffer->mutable_data()), data, done);
  return buffer;
}

std::shared_ptr<arrow::Array> make_array(DType dtype, int64_t length, const std::shared_ptr<arrow::Buffer>& offsets,
                                         const std::shared_ptr<arrow::Buffer>& data) {
  switch (dtype) {
    case DType::LargeUtf8:
      return std::make_shared<arrow::LargeStringArray>(length, offsets, data);
    case DType::LargeBinary:
      return std::make_shared<arrow::LargeBinaryArray>(length, offsets, data);
    case DType::Binary:
      return std::make_shared<arrow::BinaryArray>(length, offsets, data);
    default:
      return std::make_shared<arrow::StringArray>(length, offsets, data);
  }
}

bool is_large(DType dtype) { return dtype == DType::LargeUtf8 || dtype == DType::LargeBinary; }

}  // namespace

Result<std::vector<std::string_view>> strings_of(const arrow::Array& array) {
  switch (array.type_id()) {
    case arrow::Type::STRING:
      return views_of<arrow::StringArray>(array);
    case arrow::Type::LARGE_STRING:
      return views_of<arrow::LargeStringArray>(array);
    case arrow::Type::BINARY:
      return views_of<arrow::BinaryArray>(array);
    case arrow::Type::LARGE_BINARY:
      return views_of<arrow::LargeBinaryArray>(array);
    default:
      return fail(CoreError::internal("string_compressor: unsupported " + array.type()->ToString()));
  }
}

CoreError offsets_overflow(uint64_t bytes) {
  return CoreError::invalid_file("string column of " + std::to_string(bytes) +
                                 " bytes exceeds the 2 GiB a 32-bit offset array can address");
}

StringRun StringRun::of(const StringValues& values) {
  return StringRun{values.data.data(), values.offsets.data(), nullptr, values.size()};
}

Result<StringRun> StringRun::of(const arrow::Array& array) {
  const auto count = static_cast<size_t>(array.length());
  switch (array.type_id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY: {
      const auto& a = static_cast<const arrow::BinaryArray&>(array);
      return StringRun{a.raw_data(), nullptr, a.raw_value_offsets(), count};
    }
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY: {
      // Arrow's 64-bit offsets are never negative in a valid array: read as unsigned.
      const auto& a = static_cast<const arrow::LargeBinaryArray&>(array);
      return StringRun{a.raw_data(), reinterpret_cast<const uint64_t*>(a.raw_value_offsets()), nullptr, count};
    }
    default:
      return fail(CoreError::internal("string_compressor: unsupported " + array.type()->ToString()));
  }
}

Result<std::shared_ptr<arrow::Array>> join_to_arrow(std::span<const StringRun> runs, DType dtype, const RunDone& done) {
  uint64_t rows = 0, bytes = 0;
  for (const StringRun& run : runs) {
    rows += run.count;
    bytes += run.offset(run.count) - run.offset(0);
  }
  const bool large = is_large(dtype);
  if (!large && bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return fail(offsets_overflow(bytes));
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> data, allocate(bytes));
  Result<std::shared_ptr<arrow::Buffer>> offsets = large ? offsets_buffer<int64_t>(runs, data->mutable_data(), done)
                                                         : offsets_buffer<int32_t>(runs, data->mutable_data(), done);
  if (!offsets) return fail(std::move(offsets).error());
  return make_array(dtype, static_cast<int64_t>(rows), *offsets, data);
}

Status StringJoiner::add(std::span<const StringRun> runs, double share_done, const RunDone& done) {
  uint64_t rows = 0, bytes = 0;
  for (const StringRun& run : runs) {
    rows += run.count;
    bytes += run.offset(run.count) - run.offset(0);
  }
  const uint64_t first_row = rows_, first_byte = bytes_;
  rows_ += rows;
  bytes_ += bytes;
  const bool large = is_large(dtype_);
  if (!large && bytes_ > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    // Refused at finish with the whole size; the rest is only counted.
    overflow_ = true;
    data_.reset();
    offsets_.reset();
  }
  if (overflow_) {
    if (done)
      for (size_t r = 0; r < runs.size(); ++r) done(r);
    return {};
  }
  const size_t width = large ? sizeof(int64_t) : sizeof(int32_t);
  if (!data_) {
    VESK_ASSIGN_OR_RETURN(data_, from_arrow(arrow::AllocateResizableBuffer(0, arrow::default_memory_pool())));
    VESK_ASSIGN_OR_RETURN(offsets_, from_arrow(arrow::AllocateResizableBuffer(0, arrow::default_memory_pool())));
  }
  // What the whole block will need, judged by the share decoded so far (a little over, so the
  // last window rarely moves the buffers).
  const double scale = share_done > 0 ? 1.05 / std::min(1.0, share_done) : 1.0;
  VESK_RETURN_IF_ERROR(reserve(data_, bytes_, static_cast<uint64_t>(static_cast<double>(bytes_) * scale)));
  VESK_RETURN_IF_ERROR(
      reserve(offsets_, (rows_ + 1) * width, static_cast<uint64_t>(static_cast<double>(rows_ + 1) * scale) * width));
  if (large) {
    write_runs(runs, reinterpret_cast<int64_t*>(offsets_->mutable_data()) + first_row, data_->mutable_data(), done,
               first_byte);
  } else {
    write_runs(runs, reinterpret_cast<int32_t*>(offsets_->mutable_data()) + first_row, data_->mutable_data(), done,
               first_byte);
  }
  return {};
}

Result<std::shared_ptr<arrow::Array>> StringJoiner::finish() {
  if (overflow_) return fail(offsets_overflow(bytes_));
  if (!data_) return join_to_arrow({}, dtype_);
  const size_t width = is_large(dtype_) ? sizeof(int64_t) : sizeof(int32_t);
  // Sizes only: shrinking would move the bytes once more, and pages never written cost nothing.
  VESK_RETURN_IF_ERROR(checked(data_->Resize(static_cast<int64_t>(bytes_), false)));
  VESK_RETURN_IF_ERROR(checked(offsets_->Resize(static_cast<int64_t>((rows_ + 1) * width), false)));
  return make_array(dtype_, static_cast<int64_t>(rows_), offsets_, data_);
}

Result<std::shared_ptr<arrow::Array>> to_arrow(StringValues values, DType dtype) {
  const int64_t length = static_cast<int64_t>(values.size());
  const bool large = is_large(dtype);
  if (!large && values.offsets.back() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return fail(offsets_overflow(values.offsets.back()));
  std::shared_ptr<arrow::Buffer> offsets;
  if (large) {
    offsets = arrow::Buffer::FromVector(std::move(values.offsets));
  } else {
    // The bytes stay where they are; only the offsets are narrowed.
    const std::vector<uint64_t>& wide = values.offsets;
    VESK_ASSIGN_OR_RETURN(offsets, allocate(wide.size() * sizeof(int32_t)));
    auto* narrow = reinterpret_cast<int32_t*>(offsets->mutable_data());
    tbb::parallel_for(size_t(0), (wide.size() + kChunkRows - 1) / kChunkRows, [&](size_t c) {
      const size_t end = std::min(wide.size(), (c + 1) * kChunkRows);
      for (size_t i = c * kChunkRows; i < end; ++i) narrow[i] = static_cast<int32_t>(wide[i]);
    });
  }
  return make_array(dtype, length, offsets, arrow::Buffer::FromVector(std::move(values.data)));
}

Result<std::shared_ptr<arrow::Array>> decompress(ByteSpan block, DType dtype, std::optional<uint16_t> column,
                                                 uint64_t max_rows) {
  VESK_ASSIGN_OR_RETURN(StringValues values, decompress_for_arrow(block, column, max_rows));
  return to_arrow(std::move(values), dtype == DType::LargeUtf8 ? DType::LargeUtf8 : DType::Utf8);
}

}  // namespace vesk::string_compressor
