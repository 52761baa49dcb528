// Decoding the numeric block a footer entry names, with the entry's row count as the bound and
// the check of what the block yields.
#pragma once

#include <vector>

#include "codecs/block_values.h"
#include "format/atlas.h"

namespace vesk {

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
