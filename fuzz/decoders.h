// The decoder entry points as the fuzz targets call them, in one place, so that a change of
// their parameters (such as a row bound) is one edit here.
#pragma once

#include <optional>
#include <vector>

#include "arrow/string_arrays.h"
#include "codecs/registry.h"
#include "codecs/string/string_compressor.h"

namespace vesk::fuzz {

// Largest row count a block may yield here: inputs are small, so no honest block comes near it.
inline constexpr uint32_t kRowBound = 1u << 20;

template <BlockValue T>
Result<std::vector<T>> decode_numeric(ByteSpan block) {
  return decode_block<T>(block, kRowBound);
}
inline Result<string_compressor::StringValues> decode_values(ByteSpan block) {
  return string_compressor::decompress_values(block, kRowBound);
}
inline Result<string_compressor::StringValues> decode_for_arrow(ByteSpan block, std::optional<uint16_t> column) {
  return string_compressor::decompress_for_arrow(block, column, kRowBound);
}
inline Result<std::shared_ptr<arrow::Array>> decode_array(ByteSpan block, DType dtype, std::optional<uint16_t> column) {
  return string_compressor::decompress(block, dtype, column, kRowBound);
}

}  // namespace vesk::fuzz
