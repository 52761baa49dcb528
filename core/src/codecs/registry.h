// The numeric block codecs in one table keyed by block tag. Each entry sizes a segment exactly
// with its own encoder's sizing pass (nothing is written), encodes it and decodes it. The fixed
// rules (encode_block), the searched selection and the reader (decode_block) all go through this
// table, so a size estimate, the block written and the block read cannot drift apart, and a new
// codec is one file and one row here.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/block_tags.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk {

namespace codecs {

inline constexpr uint64_t kNoBudget = ~uint64_t(0);

template <BlockValue T>
struct NumericCodec {
  BlockTag tag;
  // How inspection tools name blocks of this codec ("rle", "delta", ...).
  const char* name;
  // The exact length of the block `encode` writes (before any wrapping), or nullopt when the
  // codec cannot store these values or, where it can tell early, once the length exceeds
  // `budget`. Null, like `encode`, for codecs whose encoder takes other input (ALP: floats).
  std::optional<uint64_t> (*estimate)(std::span<const T> values, uint64_t budget);
  Result<Bytes> (*encode)(std::span<const T> values);
  // The block (secondary codec removed; may run on past its end) back to at most `max_rows`
  // values narrowed to T (kNoRowLimit: as many as the block holds).
  Result<std::vector<T>> (*decode)(ByteSpan block, uint64_t max_rows);
  // For codecs that bit-pack: the block with a packed width of at least `min_width`, and the
  // width `encode` chose, read from its block. Null for the others.
  Result<Bytes> (*encode_with_width)(std::span<const T> values, unsigned min_width);
  unsigned (*packed_width)(ByteSpan block);
  // Where the searched selection sizes this codec among the candidates (cheapest sizing passes
  // first, so the budget of the dearer ones is as tight as it gets); 0: not a candidate. Bit-slab,
  // which stores anything, is every search's baseline.
  uint8_t search_rank;
};

// Every numeric codec, in tag order.
template <BlockValue T>
std::span<const NumericCodec<T>> numeric_codecs();

// The codec of a tag byte, or null (string blocks and unassigned tags).
template <BlockValue T>
const NumericCodec<T>* find_codec(uint8_t tag);

// The codec that writes the blocks of a strategy (its tag has the strategy's id).
template <BlockValue T>
const NumericCodec<T>& codec_of(Strategy strategy);

// The tag a strategy writes, and the strategy a block of a tag is recorded under in the footer
// (its own for tags 1-5; SimdLz4 for string and ALP blocks).
constexpr BlockTag tag_of(Strategy s) { return static_cast<BlockTag>(strategy_id(s)); }
constexpr Strategy footer_strategy(BlockTag t) {
  const uint8_t b = tag_byte(t);
  return b >= 1 && b <= 5 ? static_cast<Strategy>(b) : Strategy::SimdLz4;
}

}  // namespace codecs

// Runs the strategy's encoder (DeltaDelta with fewer than two values, or with second
// differences it cannot represent, uses bit-slab; an id outside 1-5 uses run-length) and applies
// the profile's wrapping when it pays.
template <BlockValue T>
Result<Bytes> encode_block(std::span<const T> values, uint16_t strategy, Profile profile);

// bytes: from the block's first byte, possibly running on past its end. Removes any wrapping,
// then decodes with the codec of the block's tag; values narrowed to T. max_rows: the most rows
// the caller accepts (a reader passes the row_count of the block's footer entry; kNoRowLimit
// when nothing is known). A block that holds more fails with InvalidFile before its values, or
// the inner bytes of its wrapping, are allocated.
template <BlockValue T>
Result<std::vector<T>> decode_block(ByteSpan bytes, uint64_t max_rows);

}  // namespace vesk
