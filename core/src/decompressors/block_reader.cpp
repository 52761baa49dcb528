#include "decompressors/block_reader.h"

#include <cstdio>

#include "format/text_format.h"

#include "codecs/numeric/alp.h"
#include "codecs/numeric/bit_slab.h"
#include "codecs/numeric/delta.h"
#include "codecs/numeric/dictionary.h"
#include "codecs/numeric/lz4.h"
#include "codecs/numeric/rle.h"
#include "compressors/block_codec.h"

namespace vesk {

template <BlockValue T>
Result<std::vector<T>> decode_block(ByteSpan bytes, uint64_t max_rows) {
  VESK_ASSIGN_OR_RETURN(UnwrappedBlock inner, unwrap_block(bytes, inner_block_limit(max_rows)));
  ByteSpan block = inner.bytes();
  switch (block[0]) {
    case kTagRle:
      return rle::decompress<T>(block, max_rows);
    case kTagDelta:
      return delta::decompress<T>(block, max_rows);
    case kTagDict:
      return dict::decompress<T>(block, max_rows);
    case kTagBitSlab:
      return bit_slab::decompress<T>(block, max_rows);
    case kTagLz4:
      return lz4::decompress<T>(block, max_rows);
    case kTagAlp:
      return alp::decompress<T>(block, max_rows);
    case kTagString:
      return fail(
          CoreError::invalid_file("string block (TAG 0x06) must be decompressed via string_compressor::decompress"));
    default:
      return fail(CoreError::invalid_file("unknown block tag: " + hex_u8(block[0])));
  }
}

template <BlockValue T>
Result<std::vector<T>> decode_entry(ByteSpan container, const std::vector<BlockEntry>& entries, size_t i) {
  VESK_ASSERT(i < entries.size(), "block entry index out of range");
  const uint64_t offset = entries[i].offset;
  if (offset >= container.size())
    return fail(CoreError::invalid_file("block " + std::to_string(i) + " offset " + std::to_string(offset) +
                                        " exceeds file length " + std::to_string(container.size())));
  auto values = decode_block<T>(container.subspan(offset), entries[i].row_count);
  if (!values) return fail(in_entry_context(std::move(values).error(), entries, i));
  VESK_RETURN_IF_ERROR(check_entry_rows(entries, i, values->size()));
  return values;
}

namespace {
std::string entry_name(const std::vector<BlockEntry>& entries, size_t i) {
  return "block " + std::to_string(i) + " of column_id " + std::to_string(entries[i].column_id);
}
}  // namespace

Status check_entry_rows(const std::vector<BlockEntry>& entries, size_t i, uint64_t rows) {
  if (rows == entries[i].row_count) return {};
  return fail(CoreError::invalid_file(entry_name(entries, i) + " yields " + std::to_string(rows) +
                                      " rows but its entry records " + std::to_string(entries[i].row_count)));
}

CoreError in_entry_context(CoreError error, const std::vector<BlockEntry>& entries, size_t i) {
  if (!is_row_bound_error(error)) return error;
  return CoreError::invalid_file(entry_name(entries, i) + " holds more than the " +
                                 std::to_string(entries[i].row_count) + " rows its entry records");
}

#define VESK_INSTANTIATE_DECODE(T)                                     \
  template Result<std::vector<T>> decode_block<T>(ByteSpan, uint64_t); \
  template Result<std::vector<T>> decode_entry<T>(ByteSpan, const std::vector<BlockEntry>&, size_t);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_DECODE)
#undef VESK_INSTANTIATE_DECODE

}  // namespace vesk
