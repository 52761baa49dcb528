#include "decompressors/block_reader.h"

#include <cstdio>

#include "text_format.h"

#include "compressors/alp_compressor.h"
#include "compressors/bit_slab_compressor.h"
#include "compressors/block_codec.h"
#include "compressors/delta_compressor.h"
#include "compressors/dict_compressor.h"
#include "compressors/lz4_compressor.h"
#include "compressors/rle_compressor.h"

namespace vesk {

namespace {
}  // namespace

template <BlockValue T>
Result<std::vector<T>> decode_block(ByteSpan bytes) {
  VESK_ASSIGN_OR_RETURN(UnwrappedBlock inner, unwrap_block(bytes));
  ByteSpan block = inner.bytes();
  switch (block[0]) {
    case kTagRle: return rle::decompress<T>(block);
    case kTagDelta: return delta::decompress<T>(block);
    case kTagDict: return dict::decompress<T>(block);
    case kTagBitSlab: return bit_slab::decompress<T>(block);
    case kTagLz4: return lz4::decompress<T>(block);
    case kTagAlp: return alp::decompress<T>(block);
    case kTagString:
      return fail(CoreError::invalid_file("string block (TAG 0x06) must be decompressed via string_compressor::decompress"));
    default: return fail(CoreError::invalid_file("unknown block tag: " + hex_u8(block[0])));
  }
}

template <BlockValue T>
Result<std::vector<T>> decode_entry(ByteSpan container, const std::vector<BlockEntry>& entries, size_t i) {
  VESK_ASSERT(i < entries.size(), "block entry index out of range");
  const uint64_t offset = entries[i].offset;
  if (offset >= container.size())
    return fail(CoreError::invalid_file("block " + std::to_string(i) + " offset " + std::to_string(offset) +
                                        " exceeds file length " + std::to_string(container.size())));
  return decode_block<T>(container.subspan(offset));
}

#define VESK_INSTANTIATE_DECODE(T)                                 \
  template Result<std::vector<T>> decode_block<T>(ByteSpan);       \
  template Result<std::vector<T>> decode_entry<T>(ByteSpan, const std::vector<BlockEntry>&, size_t);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_DECODE)
#undef VESK_INSTANTIATE_DECODE

}  // namespace vesk
