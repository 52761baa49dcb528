// Block codec for strategy DeltaDelta (first value, first difference, packed sign-magnitude second differences).
#pragma once

#include <span>
#include <vector>

#include "block_values.h"
#include "byte_io.h"

namespace vesk::delta {

inline constexpr uint8_t kTag = 2;

// Values of one segment to block bytes (tag, codec byte 0, payload).
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// Block bytes (secondary codec already removed; may run on past the block's end) to values,
// each narrowed to T.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block);

}  // namespace vesk::delta
