#include "decompressors/string_arrow.h"

#include <arrow/api.h>

#include <limits>

#include "arrow_util.h"

namespace vesk::string_compressor {

namespace {

template <class ArrayType>
std::vector<std::string_view> views_of(const arrow::Array& array) {
  const auto& typed = static_cast<const ArrayType&>(array);
  std::vector<std::string_view> out(static_cast<size_t>(typed.length()));
  for (int64_t i = 0; i < typed.length(); ++i) out[static_cast<size_t>(i)] = typed.GetView(i);
  return out;
}

template <class OffsetType>
std::shared_ptr<arrow::Buffer> offsets_buffer(std::vector<uint64_t>&& offsets) {
  if constexpr (sizeof(OffsetType) == 8) {
    return arrow::Buffer::FromVector(std::move(offsets));
  } else {
    std::vector<int32_t> narrow(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) narrow[i] = static_cast<int32_t>(offsets[i]);
    return arrow::Buffer::FromVector(std::move(narrow));
  }
}

}  // namespace

Result<std::vector<std::string_view>> strings_of(const arrow::Array& array) {
  switch (array.type_id()) {
    case arrow::Type::STRING: return views_of<arrow::StringArray>(array);
    case arrow::Type::LARGE_STRING: return views_of<arrow::LargeStringArray>(array);
    case arrow::Type::BINARY: return views_of<arrow::BinaryArray>(array);
    case arrow::Type::LARGE_BINARY: return views_of<arrow::LargeBinaryArray>(array);
    default: return fail(CoreError::internal("string_compressor: unsupported " + array.type()->ToString()));
  }
}

Result<std::shared_ptr<arrow::Array>> to_arrow(StringValues values, DType dtype) {
  const int64_t length = static_cast<int64_t>(values.size());
  const bool large = dtype == DType::LargeUtf8 || dtype == DType::LargeBinary;
  if (!large && values.offsets.back() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return fail(CoreError::invalid_file("string column of " + std::to_string(values.offsets.back()) +
                                        " bytes exceeds the 2 GiB a 32-bit offset array can address"));
  auto data = arrow::Buffer::FromVector(std::move(values.data));
  switch (dtype) {
    case DType::LargeUtf8:
      return std::static_pointer_cast<arrow::Array>(
          std::make_shared<arrow::LargeStringArray>(length, offsets_buffer<int64_t>(std::move(values.offsets)), data));
    case DType::LargeBinary:
      return std::static_pointer_cast<arrow::Array>(
          std::make_shared<arrow::LargeBinaryArray>(length, offsets_buffer<int64_t>(std::move(values.offsets)), data));
    case DType::Binary:
      return std::static_pointer_cast<arrow::Array>(
          std::make_shared<arrow::BinaryArray>(length, offsets_buffer<int32_t>(std::move(values.offsets)), data));
    default:
      return std::static_pointer_cast<arrow::Array>(
          std::make_shared<arrow::StringArray>(length, offsets_buffer<int32_t>(std::move(values.offsets)), data));
  }
}

Result<std::shared_ptr<arrow::Array>> decompress(ByteSpan block, DType dtype, std::optional<uint16_t> column,
                                                 uint64_t max_rows) {
  VESK_ASSIGN_OR_RETURN(StringValues values, decompress_for_arrow(block, column, max_rows));
  return to_arrow(std::move(values), dtype == DType::LargeUtf8 ? DType::LargeUtf8 : DType::Utf8);
}

}  // namespace vesk::string_compressor
