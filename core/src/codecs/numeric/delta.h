// Block codec for strategy DeltaDelta (first value, first difference, packed sign-magnitude second differences).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::delta {

// Whether compress can store these values exactly: at least two of them, and every second
// difference (taken on the values as 128-bit numbers) below 2^63 in magnitude. Segments that
// fail belong to another codec (bit-slab stores anything).
template <BlockValue T>
bool fits(std::span<const T> values);

// The exact length of the block compress writes for these values, or nullopt when compress
// cannot store them (fewer than two values, second differences of 2^63 or more).
template <BlockValue T>
std::optional<uint64_t> encoded_size(std::span<const T> values);

// Values of one segment to block bytes (tag, codec byte 0, payload). Fails with Internal
// "delta encoding requires ≥2 values" for fewer than two values and with Internal
// "delta encoding cannot represent second differences of 2^63 or more" when !fits(values),
// rather than write a block that decodes to other values.
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// The same with a packed width of at least `min_width` (up to 64): a wider, byte-friendly width lets
// a general-purpose compressor wrapped around the block entropy-code the packed stream. The
// decoder reads the width from the block.
template <BlockValue T>
Result<Bytes> compress_with_width(std::span<const T> values, unsigned min_width);

// Block bytes (secondary codec already removed; may run on past the block's end) to values,
// each narrowed to T. A block holding more than `max_rows` rows fails before they are decoded.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows = kNoRowLimit);

// The packed width a block records (0 when the block is too short to hold one).
unsigned packed_width(ByteSpan block);

}  // namespace vesk::delta
