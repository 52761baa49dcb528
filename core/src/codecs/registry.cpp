#include "codecs/registry.h"

#include <array>

#include "codecs/numeric/alp.h"
#include "codecs/numeric/bit_slab.h"
#include "codecs/numeric/delta.h"
#include "codecs/numeric/dictionary.h"
#include "codecs/numeric/lz4.h"
#include "codecs/numeric/rle.h"
#include "codecs/wrapping.h"
#include "format/text_format.h"

namespace vesk {

namespace codecs {

namespace {

// Sizing passes in the table's form: delta and bit-slab size exactly without a budget; LZ4 has
// no sizing pass, so its size is that of the real block.
template <BlockValue T>
std::optional<uint64_t> delta_size(std::span<const T> values, uint64_t) {
  return delta::encoded_size<T>(values);
}

template <BlockValue T>
std::optional<uint64_t> bit_slab_size(std::span<const T> values, uint64_t) {
  return bit_slab::encoded_size<T>(values);
}

template <BlockValue T>
std::optional<uint64_t> lz4_size(std::span<const T> values, uint64_t) {
  auto block = lz4::compress<T>(values);
  if (!block) return std::nullopt;
  return block->size();
}

template <BlockValue T>
constexpr std::array<NumericCodec<T>, 6> kCodecs{{
    {BlockTag::Rle, "rle", &rle::encoded_size<T>, &rle::compress<T>, &rle::decompress<T>, nullptr, nullptr, 2},
    {BlockTag::DeltaDelta, "delta", &delta_size<T>, &delta::compress<T>, &delta::decompress<T>,
     &delta::compress_with_width<T>, &delta::packed_width, 1},
    {BlockTag::Dictionary, "dict", &dict::encoded_size<T>, &dict::compress<T>, &dict::decompress<T>,
     &dict::compress_with_width<T>, &dict::packed_width, 3},
    {BlockTag::BitSlab, "bitslab", &bit_slab_size<T>, &bit_slab::compress<T>, &bit_slab::decompress<T>,
     &bit_slab::compress_with_width<T>, &bit_slab::packed_width, 0},
    {BlockTag::Lz4, "lz4", &lz4_size<T>, &lz4::compress<T>, &lz4::decompress<T>, nullptr, nullptr, 0},
    {BlockTag::Alp, "alp", nullptr, nullptr, &alp::decompress<T>, nullptr, nullptr, 0},
}};

// The codecs by tag byte, for the reader's dispatch.
template <BlockValue T>
constexpr std::array<const NumericCodec<T>*, 256> kByTag = [] {
  std::array<const NumericCodec<T>*, 256> out{};
  for (const auto& codec : kCodecs<T>) out[tag_byte(codec.tag)] = &codec;
  return out;
}();

}  // namespace

template <BlockValue T>
std::span<const NumericCodec<T>> numeric_codecs() {
  return kCodecs<T>;
}

template <BlockValue T>
const NumericCodec<T>* find_codec(uint8_t tag) {
  return kByTag<T>[tag];
}

template <BlockValue T>
const NumericCodec<T>& codec_of(Strategy strategy) {
  return *kByTag<T>[tag_byte(tag_of(strategy))];
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_CODECS(T)                               \
  template std::span<const NumericCodec<T>> numeric_codecs<T>(); \
  template const NumericCodec<T>* find_codec<T>(uint8_t tag);    \
  template const NumericCodec<T>& codec_of<T>(Strategy strategy);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_CODECS)
#undef VESK_INSTANTIATE_CODECS
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace codecs

template <BlockValue T>
Result<Bytes> encode_block(std::span<const T> values, uint16_t strategy, Profile profile) {
  Strategy chosen = strategy_from_id(strategy).value_or(Strategy::Rle);
  // Too short for the delta format, or second differences it cannot represent: bit-slab holds
  // every value exactly.
  if (chosen == Strategy::DeltaDelta && (values.size() < 2 || !delta::fits(values))) chosen = Strategy::BitSlab;
  Result<Bytes> block = codecs::codec_of<T>(chosen).encode(values);
  if (!block) return block;
  return wrap_block(std::move(*block), profile);
}

template <BlockValue T>
Result<std::vector<T>> decode_block(ByteSpan bytes, uint64_t max_rows) {
  VESK_ASSIGN_OR_RETURN(UnwrappedBlock inner, unwrap_block(bytes, inner_block_limit(max_rows)));
  const ByteSpan block = inner.bytes();
  const uint8_t tag = block[kTagOffset];
  if (const codecs::NumericCodec<T>* codec = codecs::find_codec<T>(tag)) return codec->decode(block, max_rows);
  if (tag == tag_byte(BlockTag::String))
    return fail(
        CoreError::invalid_file("string block (TAG 0x06) must be decompressed via string_compressor::decompress"));
  return fail(CoreError::invalid_file("unknown block tag: " + hex_u8(tag)));
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_BLOCKS(T)                                               \
  template Result<Bytes> encode_block<T>(std::span<const T>, uint16_t, Profile); \
  template Result<std::vector<T>> decode_block<T>(ByteSpan, uint64_t);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_BLOCKS)
#undef VESK_INSTANTIATE_BLOCKS
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk
