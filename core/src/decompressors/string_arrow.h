// The Arrow side of the string codec: string views of an Arrow byte-string array for the
// encoders, and Arrow arrays from decoded string blocks.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "compressors/string_compressor.h"

namespace vesk::string_compressor {

// The strings of a Binary, LargeBinary, Utf8 or LargeUtf8 array (views into its buffers).
Result<std::vector<std::string_view>> strings_of(const arrow::Array& array);

// Decoded strings as an array of the given byte-string type (Utf8 for anything but the other
// three). A Utf8 or Binary result over 2 GiB of data cannot be addressed with 32-bit offsets
// and is refused.
Result<std::shared_ptr<arrow::Array>> to_arrow(StringValues values, DType dtype);

// A string block decoded to Arrow: Utf8, or LargeUtf8 for dtype LargeUtf8. `column` picks a
// member of a cross-column group (the first when none). `max_rows` bounds the strings decoded,
// as for decompress_for_arrow.
Result<std::shared_ptr<arrow::Array>> decompress(ByteSpan block, DType dtype, std::optional<uint16_t> column,
                                                 uint64_t max_rows);

}  // namespace vesk::string_compressor
