#include "numeric_search.h"

#include <algorithm>
#include <array>
#include <optional>

#include "block_codec.h"
#include "numeric_codecs.h"

namespace vesk::numeric_search {

namespace {

// Under a wrapping profile, a candidate whose plain block is at most this many times the
// smallest plain block may still wrap to the smallest (dictionary entries and delta streams
// shrink far more under a general-purpose compressor than bit-packed offsets do).
constexpr uint64_t kWrappedReach = 2;
// Blocks below this length are never wrapped (the wrapping floor), so the plain size decides.
constexpr uint64_t kWrapFloor = 64;

struct Candidate {
  Strategy strategy;
  uint64_t size;
};

}  // namespace

template <BlockValue T>
Result<Choice> encode(std::span<const T> values, Profile profile, StrategyMask allowed) {
  allowed |= mask_of(Strategy::BitSlab);
  const bool wrapped = profile != Profile::Speed;
  std::array<Candidate, 4> found;
  size_t count = 0;
  const uint64_t bit_slab = *numeric_codecs::of<T>(Strategy::BitSlab).estimate(values, numeric_codecs::kNoBudget);
  found[count++] = {Strategy::BitSlab, bit_slab};
  uint64_t best = bit_slab;
  // Cheapest sizing passes first, so the budget of the dearer ones is as tight as it gets.
  for (Strategy s : {Strategy::DeltaDelta, Strategy::Rle, Strategy::Dictionary}) {
    if (!(allowed & mask_of(s))) continue;
    const uint64_t budget = wrapped ? best * kWrappedReach : best;
    auto size = numeric_codecs::of<T>(s).estimate(values, budget);
    if (!size || *size > budget) continue;
    found[count++] = {s, *size};
    best = std::min(best, *size);
  }
  std::sort(found.begin(), found.begin() + static_cast<ptrdiff_t>(count),
            [](const Candidate& a, const Candidate& b) { return a.size < b.size; });

  if (!wrapped || found[0].size < kWrapFloor) {
    VESK_ASSIGN_OR_RETURN(Bytes block, numeric_codecs::of<T>(found[0].strategy).encode(values));
    VESK_ASSIGN_OR_RETURN(block, wrap_block(std::move(block), profile));
    return Choice{std::move(block), found[0].strategy};
  }
  std::optional<Choice> chosen;
  for (size_t i = 0; i < count; ++i) {
    if (found[i].size > best * kWrappedReach) break;
    VESK_ASSIGN_OR_RETURN(Bytes block, numeric_codecs::of<T>(found[i].strategy).encode(values));
    VESK_ASSIGN_OR_RETURN(block, wrap_block(std::move(block), profile));
    if (!chosen || block.size() < chosen->block.size()) chosen = Choice{std::move(block), found[i].strategy};
  }
  return std::move(*chosen);
}

#define VESK_INSTANTIATE_SEARCH(T) \
  template Result<Choice> encode<T>(std::span<const T> values, Profile profile, StrategyMask allowed);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_SEARCH)
#undef VESK_INSTANTIATE_SEARCH

}  // namespace vesk::numeric_search
