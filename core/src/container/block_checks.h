// Checks a reader makes on the blocks it decodes beyond what their decoders check: only the
// members of a cross-column group share a block, and every block matches its stored CRC-32.
#pragma once

#include <vector>

#include "format/atlas.h"

namespace vesk {

// Only a cross-column group block is recorded by several entries, once per member: any other
// shared offset would let one small block be decoded over and over into a huge result.
Status check_shared_offsets(ByteSpan bytes, const std::vector<BlockEntry>& entries, std::vector<size_t> indices);

// The CRC-32 of every decoded block, once per distinct offset, after all of them decoded
// without error (so a decoder's own message for a damaged block comes first). A block's payload
// runs from its offset to the next distinct offset of any entry, or to the footer. Entries with
// a stored checksum of 0 (containers made by hand) are not checked.
Status verify_checksums(ByteSpan bytes, const std::vector<BlockEntry>& entries, std::vector<size_t> indices);

// Start of the footer as its trailer declares it (the container's end when there is none).
uint64_t footer_start(ByteSpan bytes);

}  // namespace vesk
