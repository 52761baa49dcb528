#include "codecs/numeric/rle.h"

#include <algorithm>
#include <limits>

#include "format/block_tags.h"

namespace vesk::rle {
namespace {

// Block: tag, codec byte, u32 run count, then the runs: each a value as 16 bytes and a u16 repeat
// count.
constexpr size_t kRunCountAt = 2;
constexpr size_t kHeaderSize = 6;
constexpr size_t kRunCountOfRun = 16;
constexpr size_t kRunSize = 18;
constexpr uint32_t kMaxRepeat = 65535;

}  // namespace

template <BlockValue T>
std::optional<uint64_t> encoded_size(std::span<const T> values, uint64_t budget) {
  const size_t n = values.size();
  uint64_t runs = n > 0;
  uint32_t count = 1;
  // Runs that already exceed the budget end the count.
  const uint64_t max_runs = budget < kHeaderSize ? 0 : (budget - kHeaderSize) / kRunSize;
  if (runs > max_runs) return std::nullopt;
  for (size_t i = 1; i < n; ++i) {
    if (values[i] == values[i - 1] && count < kMaxRepeat) {
      ++count;
    } else {
      if (++runs > max_runs) return std::nullopt;
      count = 1;
    }
  }
  if (kHeaderSize + kRunSize * runs > budget) return std::nullopt;
  return kHeaderSize + kRunSize * runs;
}

template <BlockValue T>
Result<Bytes> compress(std::span<const T> values) {
  const size_t n = values.size();
  // Counting the runs first sizes the block exactly.
  size_t runs = 0;
  if (n > 0) {
    runs = 1;
    uint32_t count = 1;
    for (size_t i = 1; i < n; ++i) {
      if (values[i] == values[i - 1] && count < kMaxRepeat) {
        ++count;
      } else {
        ++runs;
        count = 1;
      }
    }
  }
  VESK_ASSERT(runs <= std::numeric_limits<uint32_t>::max(), "block too large");

  Bytes out(kHeaderSize + kRunSize * runs);
  out[kTagOffset] = tag_byte(BlockTag::Rle);
  out[kCodecOffset] = 0;
  store_le<uint32_t>(out.data() + kRunCountAt, static_cast<uint32_t>(runs));
  if (n == 0) return out;

  uint8_t* dst = out.data() + kHeaderSize;
  T current = values[0];
  uint32_t count = 1;
  for (size_t i = 1; i < n; ++i) {
    if (values[i] == current && count < kMaxRepeat) {
      ++count;
      continue;
    }
    store_value16<T>(dst, current);
    store_le<uint16_t>(dst + kRunCountOfRun, static_cast<uint16_t>(count));
    dst += kRunSize;
    current = values[i];
    count = 1;
  }
  store_value16<T>(dst, current);
  store_le<uint16_t>(dst + kRunCountOfRun, static_cast<uint16_t>(count));
  return out;
}

template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows) {
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::Rle))
    return fail(CoreError::invalid_file("not an RLE block"));
  if (block.size() < kHeaderSize) return fail(CoreError::unexpected_eof());
  const uint64_t runs = load_le<uint32_t>(block.data() + kRunCountAt);
  // A run cut short fails the whole block, so checking that all runs are present up front
  // gives the same result as reading them one by one.
  if (kRunSize * runs > block.size() - kHeaderSize) return fail(CoreError::unexpected_eof());

  // The row count is the sum of the stored repeat counts: at most 65535 per 18 bytes present.
  const uint8_t* first = block.data() + kHeaderSize;
  uint64_t rows = 0;
  for (uint64_t r = 0; r < runs; ++r) rows += load_le<uint16_t>(first + kRunSize * r + kRunCountOfRun);
  if (rows > max_rows) return fail(rows_exceed_bound(rows, max_rows));

  std::vector<T> out;
  if (rows >= 16 * runs) {
    // Long runs: filling reserved room writes each value once, where a sized vector would be
    // zero-filled first.
    out.reserve(rows);
    for (uint64_t r = 0; r < runs; ++r) {
      const uint8_t* run = first + kRunSize * r;
      out.insert(out.end(), load_le<uint16_t>(run + kRunCountOfRun), load_value16<T>(run));
    }
  } else {
    // Short runs: a plain store per value beats the per-run cost of appending.
    out.resize(rows);
    T* dst = out.data();
    for (uint64_t r = 0; r < runs; ++r) {
      const uint8_t* run = first + kRunSize * r;
      const uint32_t count = load_le<uint16_t>(run + kRunCountOfRun);
      const T value = load_value16<T>(run);
      if (count == 1) {
        *dst = value;
      } else {
        std::fill(dst, dst + count, value);
      }
      dst += count;
    }
  }
  return out;
}

bool Runs::nonzero(uint64_t r) const {
  const uint8_t* run = first_ + kRunSize * r;
  return load_le<uint64_t>(run) != 0 || load_le<uint64_t>(run + 8) != 0;
}

uint16_t Runs::repeat(uint64_t r) const { return load_le<uint16_t>(first_ + kRunSize * r + kRunCountOfRun); }

Result<Runs> runs_of(ByteSpan block, uint64_t max_rows) {
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::Rle))
    return fail(CoreError::invalid_file("not an RLE block"));
  if (block.size() < kHeaderSize) return fail(CoreError::unexpected_eof());
  Runs out;
  out.runs_ = load_le<uint32_t>(block.data() + kRunCountAt);
  if (kRunSize * out.runs_ > block.size() - kHeaderSize) return fail(CoreError::unexpected_eof());
  out.first_ = block.data() + kHeaderSize;
  for (uint64_t r = 0; r < out.runs_; ++r) out.rows_ += out.repeat(r);
  if (out.rows_ > max_rows) return fail(rows_exceed_bound(out.rows_, max_rows));
  return out;
}

RunWriter::RunWriter() : out_(kHeaderSize, 0) { out_[kTagOffset] = tag_byte(BlockTag::Rle); }

void RunWriter::add(uint64_t value, uint16_t repeat) {
  const size_t at = out_.size();
  out_.resize(at + kRunSize, 0);
  store_le<uint64_t>(out_.data() + at, value);
  store_le<uint16_t>(out_.data() + at + kRunCountOfRun, repeat);
  ++runs_;
}

Bytes RunWriter::finish() && {
  store_le<uint32_t>(out_.data() + kRunCountAt, runs_);
  return std::move(out_);
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_RLE(T)                                                                 \
  template std::optional<uint64_t> encoded_size<T>(std::span<const T> values, uint64_t budget); \
  template Result<Bytes> compress<T>(std::span<const T> values);                                \
  template Result<std::vector<T>> decompress<T>(ByteSpan block, uint64_t max_rows);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_RLE)
#undef VESK_INSTANTIATE_RLE
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::rle
