// Searched selection for numeric segments: every codec of the registry sizes the whole segment
// with its own sizing pass; under a wrapping profile the candidates that come close to the
// smallest are encoded and wrapped for real, and the smallest wrapped block is kept.
#pragma once

#include <span>

#include "codecs/block_values.h"
#include "format/block_tags.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk::numeric_search {

// Codecs a search may use, as a bit mask over block tags (all below 64); the candidates are the
// codecs of the registry with a search rank.
using CodecMask = uint64_t;
constexpr CodecMask mask_of(BlockTag t) { return CodecMask(1) << tag_byte(t); }
inline constexpr CodecMask kAllCodecs = ~CodecMask(0);

struct Choice {
  Bytes block;  // wrapped as the profile asks
  BlockTag tag;
};

// The smallest block for the values among the allowed codecs (bit-slab is always allowed: it
// stores anything).
template <BlockValue T>
Result<Choice> encode(std::span<const T> values, Profile profile, CodecMask allowed = kAllCodecs);

}  // namespace vesk::numeric_search
