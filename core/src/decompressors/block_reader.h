// Decoding one numeric block: remove the secondary wrapping, dispatch on the block tag.
#pragma once

#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/atlas.h"

namespace vesk {

// Block tags (first byte of every block).
inline constexpr uint8_t kTagRle = 1;
inline constexpr uint8_t kTagDelta = 2;
inline constexpr uint8_t kTagDict = 3;
inline constexpr uint8_t kTagBitSlab = 4;
inline constexpr uint8_t kTagLz4 = 5;
inline constexpr uint8_t kTagString = 6;
inline constexpr uint8_t kTagAlp = 9;

// bytes: from the block's first byte, possibly running on past its end. Values narrowed to T.
// max_rows: the most rows the caller accepts (a reader passes the row_count of the block's
// footer entry; kNoRowLimit when nothing is known). A block that holds more fails with
// InvalidFile before its values, or the inner bytes of its wrapping, are allocated.
template <BlockValue T>
Result<std::vector<T>> decode_block(ByteSpan bytes, uint64_t max_rows);

// Decodes the numeric block of entry i, values narrowed to T (the low 64 bits for uint64_t).
// The entry's row_count bounds the decode (see decode_block) and must equal the number of
// values the block yields; a mismatch is InvalidFile naming the entry and its column.
template <BlockValue T>
Result<std::vector<T>> decode_entry(ByteSpan container, const std::vector<BlockEntry>& entries, size_t i);

// The "block {i} of column_id {c} yields {n} rows but its entry records {r}" error, or nothing
// when the counts agree.
Status check_entry_rows(const std::vector<BlockEntry>& entries, size_t i, uint64_t rows);
// A decoder's row-bound failure restated for entry i; any other error is returned unchanged.
CoreError in_entry_context(CoreError error, const std::vector<BlockEntry>& entries, size_t i);

}  // namespace vesk
