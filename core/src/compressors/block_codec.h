// Encoding a segment under a strategy and wrapping the finished block in the profile's
// secondary codec; removing that wrapping again on read.
#pragma once

#include <span>
#include <variant>

#include "codecs/block_values.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk {

// Secondary codec byte (offset 1 of every block).
enum class SecondaryCodec : uint8_t { None = 0, Lz4 = 1, Zstd = 2, Brotli = 3 };

// Runs the strategy's encoder (DeltaDelta with fewer than two values uses bit-slab; an id
// outside 1-5 uses run-length) and applies the profile's wrapping when it pays.
template <BlockValue T>
Result<Bytes> encode_block(std::span<const T> values, uint16_t strategy, Profile profile);

// Wraps a finished block (codec byte 0) as the profile asks; returns it unchanged when it is
// shorter than 64 bytes or when wrapping does not save more than the 6 header bytes.
Result<Bytes> wrap_block(Bytes block, Profile profile);

// The inner block with its codec byte 0: a view of the input when it was not wrapped,
// otherwise the rebuilt bytes. A wrapped block whose inner bytes would exceed `max_inner_bytes`
// (or 256 MiB, whichever is smaller) is refused before they are allocated.
class UnwrappedBlock {
 public:
  ByteSpan bytes() const {
    if (auto* view = std::get_if<ByteSpan>(&storage_)) return *view;
    return std::get<Bytes>(storage_);
  }
  explicit UnwrappedBlock(ByteSpan view) : storage_(view) {}
  explicit UnwrappedBlock(Bytes owned) : storage_(std::move(owned)) {}

 private:
  std::variant<ByteSpan, Bytes> storage_;
};
Result<UnwrappedBlock> unwrap_block(ByteSpan block, uint64_t max_inner_bytes = UINT64_MAX);
// The most inner bytes an honest numeric block of `max_rows` rows can need: every codec spends
// well under 64 bytes per row, plus fixed headers and a dictionary of at most 65535 entries.
uint64_t inner_block_limit(uint64_t max_rows);

}  // namespace vesk
