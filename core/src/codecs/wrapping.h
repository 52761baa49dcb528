// The secondary codecs: wrapping a finished numeric block in the general-purpose compressor of
// the write profile, and removing that wrapping again on read.
#pragma once

#include <span>
#include <variant>

#include "codecs/block_values.h"
#include "format/block_tags.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk {

// How inspection tools name a secondary codec ("lz4", "zstd", "brotli"); empty for None.
const char* secondary_codec_name(SecondaryCodec codec);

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
