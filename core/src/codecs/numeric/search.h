// Searched selection for numeric segments: every codec of the registry sizes the whole segment
// with its own sizing pass; under a wrapping profile the candidates that come close to the
// smallest are encoded and wrapped for real, and the smallest wrapped block is kept.
#pragma once

#include <span>

#include "codecs/block_values.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk::numeric_search {

// Strategies a search may use, as a bit mask over strategy ids.
using StrategyMask = uint32_t;
constexpr StrategyMask mask_of(Strategy s) { return StrategyMask(1) << strategy_id(s); }
inline constexpr StrategyMask kAllStrategies =
    mask_of(Strategy::Rle) | mask_of(Strategy::DeltaDelta) | mask_of(Strategy::Dictionary) | mask_of(Strategy::BitSlab);

struct Choice {
  Bytes block;  // wrapped as the profile asks
  Strategy strategy;
};

// The smallest block for the values among the allowed strategies (bit-slab is always allowed:
// it stores anything).
template <BlockValue T>
Result<Choice> encode(std::span<const T> values, Profile profile, StrategyMask allowed = kAllStrategies);

}  // namespace vesk::numeric_search
