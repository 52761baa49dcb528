// Cross-column groups (layout 14): the strings of several small columns stored in one string
// block, with the members' column ids and string counts in front of it.
#include <string>

#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

// Cuts the members into the fewest runs of at most kMaxCrossGroupMembers, with sizes that differ
// by at most one and the larger runs first. With a limit of 4, 10 members give 3 runs of 4, 3 and
// 3.
std::vector<size_t> split_cross_group(size_t members) {
  std::vector<size_t> runs;
  if (members == 0) return runs;
  const size_t count = (members + kMaxCrossGroupMembers - 1) / kMaxCrossGroupMembers;
  for (size_t i = 0; i < count; ++i) runs.push_back(members / count + (i < members % count ? 1 : 0));
  return runs;
}

// All members' strings are joined in column order and compressed as one string block with the same
// profile and selection. Its header holds the total string count, then a u8 member count, all ids,
// all counts and the inner block as a section.
Result<Bytes> compress_columns(std::span<const std::pair<uint16_t, Strings>> columns, Profile profile,
                               Selection selection) {
  if (columns.empty()) return fail(CoreError::internal("cross-column group: empty"));
  VESK_ASSERT(columns.size() <= kMaxCrossGroupMembers, "cross-column group of more than 255 members");
  std::vector<std::string_view> all;
  for (const auto& [id, strings] : columns) all.insert(all.end(), strings.begin(), strings.end());
  VESK_ASSIGN_OR_RETURN(Bytes inner, compress(all, profile, selection));
  BlockSink w = BlockSink::writing();
  w.header(StringLayout::CrossColumn, all.size());
  // The member count fits in one byte only because of the assert above.
  w.u8(static_cast<uint8_t>(columns.size()));
  for (const auto& [id, strings] : columns) w.u16(id);
  for (const auto& [id, strings] : columns) w.u32(static_cast<uint32_t>(strings.size()));
  w.section(inner);
  return std::move(w).finish();
}

Result<Bytes> compress_columns(std::span<const std::pair<uint16_t, Strings>> columns, Profile profile) {
  return compress_columns(columns, profile, Selection::Specified);
}

// The tag and layout bytes are checked first, then the length beyond the fixed header. Ids and
// counts are taken as raw spans and decoded little-endian after the inner section has been read.
Result<CrossGroupHeader> parse_cross_group_header(ByteSpan block) {
  if (block.size() < 2 || block[kTagOffset] != tag_byte(BlockTag::String) ||
      block[kLayoutAt] != layout_byte(StringLayout::CrossColumn))
    return fail(CoreError::invalid_file("not a cross-column group block"));
  if (block.size() <= kHeaderSize) return fail(CoreError::unexpected_eof());
  ByteReader r(block);
  VESK_RETURN_IF_ERROR(r.skip(kHeaderSize));
  VESK_ASSIGN_OR_RETURN(const uint8_t k, r.u8());
  // A group with no members is rejected, which lets decode_cross_column read counts[0] and keeps k
  // nonzero in inner_row_limit.
  if (k == 0) return fail(CoreError::invalid_file("cross-column group lists no members"));
  VESK_ASSIGN_OR_RETURN(ByteSpan ids, r.bytes(size_t(2) * k));
  VESK_ASSIGN_OR_RETURN(ByteSpan counts, r.bytes(size_t(4) * k));
  CrossGroupHeader header;
  VESK_ASSIGN_OR_RETURN(header.inner, read_section(r));
  header.column_ids.resize(k);
  header.counts.resize(k);
  for (size_t i = 0; i < k; ++i) {
    header.column_ids[i] = load_le<uint16_t>(ids.data() + 2 * i);
    header.counts[i] = load_le<uint32_t>(counts.data() + 4 * i);
  }
  return header;
}

// A member's start is the sum of the counts before it, and the first matching id wins. With ids a,
// b, c and counts 3, 5, 2, slice_of(c) is {8, 2}.
std::optional<std::pair<uint64_t, uint64_t>> CrossGroupHeader::slice_of(uint16_t column_id) const {
  uint64_t start = 0;
  for (size_t i = 0; i < column_ids.size(); ++i) {
    if (column_ids[i] == column_id) return std::pair<uint64_t, uint64_t>{start, counts[i]};
    start += counts[i];
  }
  return std::nullopt;
}

CoreError CrossGroupHeader::missing_member(uint16_t column_id) {
  return CoreError::invalid_file("cross-group block has no column_id " + std::to_string(column_id));
}

CoreError cross_group_counts_exceed(size_t strings) {
  return CoreError::invalid_file("cross-group member counts exceed the " + std::to_string(strings) +
                                 " strings of the block");
}

// Every member of the group has at most member_rows strings, so the inner block holds at most k
// times that. The product saturates at UINT64_MAX instead of wrapping; for example, 1000 rows and
// 3 members give 3000.
uint64_t CrossGroupHeader::inner_row_limit(uint64_t member_rows) const {
  const uint64_t k = column_ids.size();
  return member_rows > UINT64_MAX / k ? UINT64_MAX : member_rows * k;
}

// depth grows by one for each nested group, which bounds recursion through decode_joined. Without
// a column the first member's slice is returned.
Result<StringValues> decode_cross_column(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows, int depth) {
  if (depth >= kMaxGroupDepth) return fail(CoreError::invalid_file("cross-column group blocks nested too deeply"));
  VESK_ASSIGN_OR_RETURN(CrossGroupHeader header, parse_cross_group_header(block));
  std::pair<uint64_t, uint64_t> slice{0, header.counts[0]};
  if (column) {
    auto found = header.slice_of(*column);
    if (!found) return fail(CrossGroupHeader::missing_member(*column));
    slice = *found;
  }
  // The count read from the header is checked against the caller's bound before the inner block is
  // decoded and allocated.
  if (slice.second > max_rows) return fail(rows_exceed_bound(slice.second, max_rows));
  VESK_ASSIGN_OR_RETURN(StringValues all,
                        decode_joined(header.inner, true, std::nullopt, header.inner_row_limit(max_rows), depth + 1));
  const auto [start, count] = slice;
  // The counts come from the file and can claim more strings than the inner block decoded.
  if (start + count > all.size()) return fail(cross_group_counts_exceed(all.size()));
  StringValues out;
  const uint64_t from = all.offsets[start], to = all.offsets[start + count];
  out.data.assign(all.data.begin() + static_cast<ptrdiff_t>(from), all.data.begin() + static_cast<ptrdiff_t>(to));
  out.offsets.resize(count + 1);
  // Offsets are rebased so the slice starts at 0; with inner offsets 0, 2, 5, 9 and slice {1, 2},
  // from is 2 and the result is 0, 3, 7.
  for (uint64_t i = 0; i <= count; ++i) out.offsets[i] = all.offsets[start + i] - from;
  return out;
}

}  // namespace vesk::string_compressor
