// The numeric block codecs in one table. Each entry sizes a segment exactly with its own
// encoder's sizing pass (nothing is written), encodes it and decodes it; the classifier's
// strategy and the searched selection both encode through this table, so a size estimate and
// the block written cannot drift apart.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk::numeric_codecs {

inline constexpr uint64_t kNoBudget = ~uint64_t(0);

template <BlockValue T>
struct Codec {
  Strategy strategy;
  uint8_t tag;
  // The exact length of the block `encode` writes (before any wrapping), or nullopt when the
  // codec cannot store these values or, where it can tell early, once the length exceeds
  // `budget`.
  std::optional<uint64_t> (*estimate)(std::span<const T> values, uint64_t budget);
  Result<Bytes> (*encode)(std::span<const T> values);
  // At most max_rows values (kNoRowLimit: as many as the block holds).
  Result<std::vector<T>> (*decode)(ByteSpan block, uint64_t max_rows);
  // For codecs that bit-pack: the block with a packed width of at least `min_width`, and the
  // width `encode` chose, read from its block. Null for the others.
  Result<Bytes> (*encode_with_width)(std::span<const T> values, unsigned min_width);
  unsigned (*packed_width)(ByteSpan block);
};

// Every codec, in strategy id order (Rle, DeltaDelta, Dictionary, BitSlab, SimdLz4).
template <BlockValue T>
std::span<const Codec<T>> all();

template <BlockValue T>
const Codec<T>& of(Strategy strategy);

}  // namespace vesk::numeric_codecs
