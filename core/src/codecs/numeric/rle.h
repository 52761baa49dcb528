// Block codec for strategy Rle (runs of one value with a u16 repeat count).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::rle {

// The exact length of the block compress writes for these values, or nullopt once it is known
// to exceed `budget` (counting stops there).
template <BlockValue T>
std::optional<uint64_t> encoded_size(std::span<const T> values, uint64_t budget);

// Values of one segment to block bytes (tag, codec byte 0, payload).
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// Block bytes (secondary codec already removed; may run on past the block's end) to values,
// each narrowed to T. A block holding more than `max_rows` rows fails before they are decoded.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows = kNoRowLimit);

// The runs of a block without expanding them (a Boolean column's runs become bitmap ranges):
// checked as decompress checks them, so a block that decompress refuses is refused here too.
class Runs {
 public:
  uint64_t count() const { return runs_; }
  uint64_t rows() const { return rows_; }
  // Whether run r holds a non-zero value, and how many rows it repeats.
  bool nonzero(uint64_t r) const;
  uint16_t repeat(uint64_t r) const;

 private:
  friend Result<Runs> runs_of(ByteSpan block, uint64_t max_rows);
  const uint8_t* first_ = nullptr;
  uint64_t runs_ = 0, rows_ = 0;
};
Result<Runs> runs_of(ByteSpan block, uint64_t max_rows = kNoRowLimit);

// A block written run by run (runs of at most 65535 rows), for callers that already hold their
// values as runs.
class RunWriter {
 public:
  RunWriter();
  void add(uint64_t value, uint16_t repeat);
  Bytes finish() &&;

 private:
  Bytes out_;
  uint32_t runs_ = 0;
};

}  // namespace vesk::rle
