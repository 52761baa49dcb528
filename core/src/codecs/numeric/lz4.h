// Block codec for strategy SimdLz4 (values as 16-byte integers, one size-prepended LZ4 block).
#pragma once

#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::lz4 {

// Values of one segment to block bytes (tag, codec byte 0, payload).
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// Block bytes (secondary codec already removed; may run on past the block's end) to values,
// each narrowed to T. A block holding more than `max_rows` rows fails before they are decoded.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows = kNoRowLimit);

// Size-prepended LZ4 (u32 uncompressed length, then one LZ4 block), shared by this codec, the
// Balanced wrapping and the string layouts. Decompression never allocates more than the
// compressed bytes can expand to, and fails with an Lz4 error on malformed input or when the
// block does not expand to exactly the prefixed length.
Bytes compress_prepended(ByteSpan raw);
Result<Bytes> decompress_prepended(ByteSpan payload);

}  // namespace vesk::lz4
