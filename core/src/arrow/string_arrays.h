// The Arrow side of the string codec: string views of an Arrow byte-string array for the
// encoders, and Arrow arrays from decoded string blocks.
#pragma once

#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/string/string_compressor.h"

namespace vesk::string_compressor {

// The strings of a Binary, LargeBinary, Utf8 or LargeUtf8 array (views into its buffers).
Result<std::vector<std::string_view>> strings_of(const arrow::Array& array);

// Decoded strings as an array of the given byte-string type (Utf8 for anything but the other
// three). A Utf8 or Binary result over 2 GiB of data cannot be addressed with 32-bit offsets
// and is refused.
Result<std::shared_ptr<arrow::Array>> to_arrow(StringValues values, DType dtype);

// A run of decoded strings to be joined: string i (i < count) is data[offset(i) .. offset(i + 1)),
// with the offsets of a StringValues (`wide`) or of a 32-bit Arrow array (`narrow`).
struct StringRun {
  const uint8_t* data = nullptr;
  const uint64_t* wide = nullptr;
  const int32_t* narrow = nullptr;
  size_t count = 0;

  uint64_t offset(size_t i) const { return wide != nullptr ? wide[i] : static_cast<uint64_t>(narrow[i]); }
  static StringRun of(const StringValues& values);
  // The strings of a Binary, LargeBinary, Utf8 or LargeUtf8 array.
  static Result<StringRun> of(const arrow::Array& array);
};

// Told the index of a run once all of its strings are copied (from any thread, once per run
// that holds strings), so that its owner can let it go before the join ends.
using RunDone = std::function<void(size_t)>;

// The runs joined in order into one array of the given byte-string type (as for to_arrow), in
// buffers from Arrow's memory pool: each string copied once and each offset written once,
// rebased (and narrowed for Utf8 and Binary), in parallel chunks. Over 2 GiB of data for a
// 32-bit type is refused as by to_arrow.
Result<std::shared_ptr<arrow::Array>> join_to_arrow(std::span<const StringRun> runs, DType dtype,
                                                    const RunDone& done = {});

// Joins runs that arrive a window at a time, in order (the row groups of one large block), into
// one array of the given byte-string type, so that only one window of decoded strings is held
// beside the growing result. Written as join_to_arrow writes; over 2 GiB for a 32-bit type the
// rest is only counted and finish() refuses with the whole size.
class StringJoiner {
 public:
  explicit StringJoiner(DType dtype) : dtype_(dtype) {}
  // `share_done`: how much of the whole is decoded once these runs are in (for sizing).
  Status add(std::span<const StringRun> runs, double share_done, const RunDone& done = {});
  uint64_t rows() const { return rows_; }
  uint64_t bytes() const { return bytes_; }
  Result<std::shared_ptr<arrow::Array>> finish();

 private:
  DType dtype_;
  std::shared_ptr<arrow::ResizableBuffer> data_, offsets_;
  uint64_t rows_ = 0, bytes_ = 0;
  bool overflow_ = false;
};

// The refusal of a Utf8 or Binary result of `bytes` bytes, which 32-bit offsets cannot address.
CoreError offsets_overflow(uint64_t bytes);

// A string block decoded to Arrow: Utf8, or LargeUtf8 for dtype LargeUtf8. `column` picks a
// member of a cross-column group (the first when none). `max_rows` bounds the strings decoded,
// as for decompress_for_arrow.
Result<std::shared_ptr<arrow::Array>> decompress(ByteSpan block, DType dtype, std::optional<uint16_t> column,
                                                 uint64_t max_rows);

}  // namespace vesk::string_compressor
