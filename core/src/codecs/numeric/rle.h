// Block codec for strategy Rle (runs of one value with a u16 repeat count).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::rle {

inline constexpr uint8_t kTag = 1;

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

}  // namespace vesk::rle
