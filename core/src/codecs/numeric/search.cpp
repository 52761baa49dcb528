#include "codecs/numeric/search.h"

#include <algorithm>
#include <array>
#include <optional>

#include "codecs/distinct_estimate.h"
#include "codecs/registry.h"
#include "codecs/wrapping.h"
#include "format/bit_io.h"

namespace vesk::numeric_search {

namespace {

// Under a wrapping profile, a candidate whose plain block is at most this many times the
// smallest plain block may still wrap to the smallest: dictionary entries (16 bytes, mostly
// zero high bytes) and runs (18 bytes each) shrink far more under a general-purpose compressor
// than bit-packed streams do.
constexpr double kPackedReach = 1.15;
constexpr double kRedundantReach = 2.0;
constexpr double kLz4RedundantReach = 1.5;
// Blocks below this length are never wrapped (the wrapping floor), so the plain size decides.
constexpr uint64_t kWrapFloor = 64;
// What a dictionary entry costs at least once wrapped, for the estimate that decides whether
// the distinct values are worth counting.
constexpr uint64_t kWrappedEntryBytes = 4;
// The spread sample on which the number of distinct values is estimated.
constexpr size_t kSampleRuns = 16;
constexpr size_t kSampleRunRows = 64;

// The searched codecs besides bit-slab, in the order of their search rank.
template <BlockValue T>
const std::vector<const codecs::NumericCodec<T>*>& candidates() {
  static const std::vector<const codecs::NumericCodec<T>*> ranked = [] {
    std::vector<const codecs::NumericCodec<T>*> out;
    for (const auto& codec : codecs::numeric_codecs<T>())
      if (codec.search_rank != 0) out.push_back(&codec);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->search_rank < b->search_rank; });
    return out;
  }();
  return ranked;
}

struct Candidate {
  BlockTag tag;
  uint64_t size;
  std::optional<Bytes> block;  // already written (a likely winner is encoded straight away)
};

double reach(BlockTag t, Profile profile) {
  if (profile == Profile::Speed) return 1.0;
  const bool redundant = t == BlockTag::Dictionary || t == BlockTag::Rle;
  // LZ4 has no entropy coder: it shrinks repeated entries and runs, hardly a packed stream.
  if (profile == Profile::Balanced) return redundant ? kLz4RedundantReach : 1.0;
  return redundant ? kRedundantReach : kPackedReach;
}

// The number of distinct values of the segment estimated from runs spread over it.
template <BlockValue T>
double segment_distinct(std::span<const T> values) {
  const size_t n = values.size();
  if (n <= kSampleRuns * kSampleRunRows * 4) return static_cast<double>(n);
  std::vector<T> sample;
  sample.reserve(kSampleRuns * kSampleRunRows);
  const size_t gap = n / kSampleRuns;
  for (size_t r = 0; r < kSampleRuns; ++r) {
    const auto run = values.subspan(r * gap, kSampleRunRows);
    sample.insert(sample.end(), run.begin(), run.end());
  }
  return std::min(static_cast<double>(n), estimated_distinct(sample));
}

// The length of a dictionary block of about `distinct` entries: its packed indexes and its
// entries, at their least wrapped cost when `wrapped`.
double dictionary_length(double distinct, size_t n, bool wrapped) {
  const unsigned width = distinct <= 1 ? 1 : bit_length<uint64_t>(static_cast<uint64_t>(distinct) - 1);
  const double entry = wrapped ? kWrappedEntryBytes : 16;
  return static_cast<double>(packed_size(n, width)) + entry * distinct;
}

}  // namespace

template <BlockValue T>
Result<Choice> encode(std::span<const T> values, Profile profile, CodecMask allowed) {
  allowed |= mask_of(BlockTag::BitSlab);
  const bool wrapped = profile != Profile::Speed;
  const bool entropy_coded = profile == Profile::Archive || profile == Profile::Brotli;
  std::vector<Candidate> found;
  found.reserve(1 + candidates<T>().size());
  const uint64_t bit_slab =
      codecs::find_codec<T>(tag_byte(BlockTag::BitSlab))->estimate(values, codecs::kNoBudget).value();
  found.push_back({BlockTag::BitSlab, bit_slab, std::nullopt});
  uint64_t best = bit_slab;
  // Cheapest sizing passes first, so the budget of the dearer ones is as tight as it gets.
  for (const codecs::NumericCodec<T>* candidate : candidates<T>()) {
    const auto& codec = *candidate;
    const BlockTag t = codec.tag;
    if (!(allowed & mask_of(t))) continue;
    const auto budget = static_cast<uint64_t>(static_cast<double>(best) * reach(t, profile));
    if (t == BlockTag::Dictionary) {
      const double predicted = dictionary_length(segment_distinct(values), values.size(), wrapped);
      if (predicted > static_cast<double>(budget)) continue;
      // A dictionary that looks like the winner is written at once: sizing it costs as much.
      if (predicted <= static_cast<double>(best)) {
        auto block = codec.encode(values);
        if (!block || block->size() > budget) continue;
        best = std::min<uint64_t>(best, block->size());
        found.push_back({t, block->size(), std::move(*block)});
        continue;
      }
    }
    auto size = codec.estimate(values, budget);
    if (!size || *size > budget) continue;
    found.push_back({t, *size, std::nullopt});
    best = std::min(best, *size);
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.size < b.size; });
  auto plain_block = [&](Candidate& c) -> Result<Bytes> {
    if (c.block) return std::move(*c.block);
    return codecs::find_codec<T>(tag_byte(c.tag))->encode(values);
  };

  if (!wrapped || found[0].size < kWrapFloor) {
    VESK_ASSIGN_OR_RETURN(Bytes block, plain_block(found[0]));
    VESK_ASSIGN_OR_RETURN(block, wrap_block(std::move(block), profile));
    return Choice{std::move(block), found[0].tag};
  }
  std::optional<Choice> chosen;
  unsigned chosen_width = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (static_cast<double>(found[i].size) > static_cast<double>(best) * reach(found[i].tag, profile)) continue;
    const auto& codec = *codecs::find_codec<T>(tag_byte(found[i].tag));
    VESK_ASSIGN_OR_RETURN(Bytes block, plain_block(found[i]));
    const unsigned width = codec.packed_width ? codec.packed_width(block) : 0;
    VESK_ASSIGN_OR_RETURN(block, wrap_block(std::move(block), profile));
    if (!chosen || block.size() < chosen->block.size()) {
      chosen = Choice{std::move(block), found[i].tag};
      chosen_width = width;
    }
  }
  // Zstandard entropy-codes bytes: the winner's stream packed at 4 or 8 bits, where values line
  // up with byte boundaries, can shrink below the narrower packing it replaces.
  if (entropy_coded && (chosen_width == 3 || (chosen_width >= 5 && chosen_width <= 7))) {
    const auto& codec = *codecs::find_codec<T>(tag_byte(chosen->tag));
    VESK_ASSIGN_OR_RETURN(Bytes aligned, codec.encode_with_width(values, chosen_width == 3 ? 4 : 8));
    VESK_ASSIGN_OR_RETURN(aligned, wrap_block(std::move(aligned), profile));
    if (aligned.size() < chosen->block.size()) chosen->block = std::move(aligned);
  }
  return std::move(*chosen);
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_SEARCH(T) \
  template Result<Choice> encode<T>(std::span<const T> values, Profile profile, CodecMask allowed);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_SEARCH)
#undef VESK_INSTANTIATE_SEARCH
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::numeric_search
