// The decoding entry points of the string codec, which dispatch on the layout byte through the
// layout table, and the segmented integer arrays the layouts store offsets and indexes in.
#include <cstring>
#include <string>

#include "codecs/registry.h"
#include "codecs/string/layouts.h"
#include "format/text_format.h"

namespace vesk::string_compressor {

Result<StringParts> decode_parts(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                                 int depth) {
  // The emptiness test comes before the tag byte is read. Cross-column blocks are routed to their
  // own decoder before the header-length check, and only for the Arrow-facing path; otherwise they
  // go through the layout table.
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::String))
    return fail(CoreError::invalid_file("not a String block"));
  const bool cross = block.size() >= 2 && block[kLayoutAt] == layout_byte(StringLayout::CrossColumn);
  if (cross && to_arrow) return one_part(decode_cross_column(block, column, max_rows, depth));
  ByteReader r(block);
  if (block.size() < kHeaderSize) return fail(CoreError::unexpected_eof());
  VESK_RETURN_IF_ERROR(r.skip(kLayoutAt));
  VESK_ASSIGN_OR_RETURN(const uint8_t layout, r.u8());
  VESK_ASSIGN_OR_RETURN(const uint32_t n, r.u32());
  // A block with zero rows decodes to one empty part. When values are decoded, a non-zero layout
  // must still be at least the 14 bytes that empty_block writes.
  if (n == 0) {
    if (!to_arrow && layout != 0 && block.size() < 14) return fail(CoreError::unexpected_eof());
    return one_part(StringValues{});
  }
  // The row bound is enforced here, before any layout decoder allocates for n rows. The decoder
  // then receives the reader positioned just after the row count.
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));
  const Layout* found = find_layout(layout);
  if (found == nullptr || found->decode == nullptr)
    return fail(CoreError::invalid_file("unknown string sub_strategy: " + hex_u8(layout)));
  return found->decode(r, n, LayoutRead{found->id, to_arrow, depth});
}

Result<StringValues> decode_joined(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                                   int depth) {
  VESK_ASSIGN_OR_RETURN(StringParts parts, decode_parts(block, to_arrow, column, max_rows, depth));
  return join_parts(std::move(parts));
}

// --- integer arrays -----------------------------------------------------------------------------

Result<std::vector<uint64_t>> read_int_array(ByteSpan array, uint64_t max_values) {
  ByteReader r(array);
  // Each segment is a u32 byte length, a skipped u32, and that many bytes of a numeric block.
  VESK_ASSIGN_OR_RETURN(const uint32_t segments, r.u32());
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < segments; ++i) {
    VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
    // The segment's row count is informational; the block itself says how many values it holds.
    VESK_RETURN_IF_ERROR(r.skip(4));
    // The length is checked before the bytes are taken so that the error reports the end position
    // the segment would need.
    if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
    VESK_ASSIGN_OR_RETURN(ByteSpan block, r.bytes(len));
    // Each segment may yield only what is left of max_values after the earlier segments, so all
    // segments together stay within the bound.
    VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> values, decode_block<uint64_t>(block, max_values - out.size()));
    if (out.empty()) {
      out = std::move(values);  // the first (often the only) segment is not copied
    } else {
      out.insert(out.end(), values.begin(), values.end());
    }
  }
  return out;
}

Result<StringValues> decompress_values(ByteSpan block, uint64_t max_rows) {
  return decode_joined(block, false, std::nullopt, max_rows);
}

Result<StringValues> decompress_for_arrow(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows) {
  return decode_joined(block, true, column, max_rows);
}

Result<StringParts> decompress_values_parts(ByteSpan block, uint64_t max_rows) {
  return decode_parts(block, false, std::nullopt, max_rows);
}

Result<StringParts> decompress_for_arrow_parts(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows) {
  return decode_parts(block, true, column, max_rows);
}

StringValues join_parts(StringParts parts) {
  // Several parts are copied into one buffer, and each part's offsets are shifted by the byte
  // position where it lands. For example, parts "ab","c" (offsets 0,2,3) and "xyz" (0,3) join to
  // offsets 0,2,3,6.
  if (parts.size() == 1) return std::move(parts[0]);
  size_t bytes = 0, rows = 0;
  for (const StringValues& p : parts) {
    bytes += p.data.size();
    rows += p.size();
  }
  StringValues out;
  out.data.resize(bytes);
  out.offsets.resize(rows + 1);
  uint64_t at = 0;
  size_t row = 0;
  for (const StringValues& p : parts) {
    // An empty part is skipped so that memcpy is never handed the data pointer of an empty vector.
    if (!p.data.empty()) std::memcpy(out.data.data() + at, p.data.data(), p.data.size());
    // Each part's leading 0 offset is skipped because it equals the previous part's end, and
    // out.offsets[0] is already 0.
    for (size_t i = 1; i < p.offsets.size(); ++i) out.offsets[row + i] = at + p.offsets[i];
    at += p.data.size();
    row += p.size();
  }
  return out;
}

}  // namespace vesk::string_compressor
