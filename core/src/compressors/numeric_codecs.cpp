/*
 * Gathers the five numeric block codecs into one table per value type, holding for each its
 * strategy, tag, exact sizing pass, encoder, decoder and, for the bit-packing codecs, a
 * width-forcing encoder and a reader of the chosen width. `all` exposes the table, and `of` picks
 * an entry by strategy id.
 */
#include "compressors/numeric_codecs.h"

#include <array>

#include "codecs/numeric/bit_slab.h"
#include "codecs/numeric/delta.h"
#include "codecs/numeric/dictionary.h"
#include "codecs/numeric/lz4.h"
#include "codecs/numeric/rle.h"

namespace vesk::numeric_codecs {

namespace {

// The budget is ignored here, so delta always reports its full size.
template <BlockValue T>
std::optional<uint64_t> delta_size(std::span<const T> values, uint64_t) {
  return delta::encoded_size<T>(values);
}

template <BlockValue T>
std::optional<uint64_t> bit_slab_size(std::span<const T> values, uint64_t) {
  return bit_slab::encoded_size<T>(values);
}

// LZ4 has no sizing pass: its size is that of the real block.
template <BlockValue T>
std::optional<uint64_t> lz4_size(std::span<const T> values, uint64_t) {
  auto block = lz4::compress<T>(values);
  if (!block) return std::nullopt;
  return block->size();
}

// Width bytes of the unwrapped blocks: delta at offset 38, bit-slab at 2, dictionary after its
// entries.
unsigned delta_width(ByteSpan block) { return block.size() > 38 ? block[38] : 0; }
unsigned bit_slab_width(ByteSpan block) { return block.size() > 2 ? block[2] : 0; }
// The width byte sits after an 8-byte lead and 16 bytes per dictionary entry, with the entry count
// being the u16 at offset 6. For example, 3 entries put the width at byte 56. Any block too short
// yields 0.
unsigned dict_width(ByteSpan block) {
  if (block.size() < 8) return 0;
  const size_t at = 8 + size_t(16) * load_le<uint16_t>(block.data() + 6);
  return block.size() > at ? block[at] : 0;
}

// Entries must stay in strategy id order (1 to 5), because `of` indexes by id − 1. Rle and SimdLz4
// carry no width functions.
template <BlockValue T>
constexpr std::array<Codec<T>, 5> kCodecs{{
    {Strategy::Rle, rle::kTag, &rle::encoded_size<T>, &rle::compress<T>, &rle::decompress<T>, nullptr, nullptr},
    {Strategy::DeltaDelta, delta::kTag, &delta_size<T>, &delta::compress<T>, &delta::decompress<T>,
     &delta::compress_with_width<T>, &delta_width},
    {Strategy::Dictionary, dict::kTag, &dict::encoded_size<T>, &dict::compress<T>, &dict::decompress<T>,
     &dict::compress_with_width<T>, &dict_width},
    {Strategy::BitSlab, bit_slab::kTag, &bit_slab_size<T>, &bit_slab::compress<T>, &bit_slab::decompress<T>,
     &bit_slab::compress_with_width<T>, &bit_slab_width},
    {Strategy::SimdLz4, lz4::kTag, &lz4_size<T>, &lz4::compress<T>, &lz4::decompress<T>, nullptr, nullptr},
}};

}  // namespace

template <BlockValue T>
std::span<const Codec<T>> all() {
  return kCodecs<T>;
}

template <BlockValue T>
const Codec<T>& of(Strategy strategy) {
  // Only ids 1 to 5 index into the table, so the strategy must be one of the five listed.
  return kCodecs<T>[strategy_id(strategy) - 1];
}

#define VESK_INSTANTIATE_CODECS(T)             \
  template std::span<const Codec<T>> all<T>(); \
  template const Codec<T>& of<T>(Strategy strategy);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_CODECS)
#undef VESK_INSTANTIATE_CODECS

}  // namespace vesk::numeric_codecs
