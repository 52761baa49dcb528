// The string codec: string blocks (tag 6) in one of the layouts of layouts.h, chosen by the fixed
// rules or measured; cross-column groups and row groups; segmented integer arrays; and the two
// decoding entry points.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/block_values.h"
#include "codecs/selection.h"
#include "codecs/string/fsst.h"
#include "format/block_tags.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk::string_compressor {

// Decoded strings: string i is data[offsets[i] .. offsets[i + 1]).
struct StringValues {
  Bytes data;
  std::vector<uint64_t> offsets{0};

  size_t size() const { return offsets.size() - 1; }
  std::string_view at(size_t i) const {
    return {reinterpret_cast<const char*>(data.data()) + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
  void append(std::string_view s) {
    data.insert(data.end(), s.begin(), s.end());
    offsets.push_back(data.size());
  }
};

using Strings = std::span<const std::string_view>;

// Unsigned integers as numeric blocks planned by the segmenter, under the profile's wrapping.
Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile);
// A segmented array yielding more than `max_values` integers fails before they are decoded.
Result<std::vector<uint64_t>> read_int_array(ByteSpan array, uint64_t max_values);

// The 14-byte block of a column with no strings.
Bytes empty_block();
// Individual layouts, each a complete block.
Result<Bytes> encode_dictionary(Strings strings, Profile profile);
Result<Bytes> encode_plain(Strings strings, Profile profile);
Result<Bytes> encode_front_coded(Strings strings, Profile profile);

// Trained Zstandard dictionaries: capacity 114,688 for a block's own dictionary, 8,192 for
// the writer's cache. Nothing when the column is under 512 KiB, the sample has fewer than 32
// strings, or training fails.
inline constexpr size_t kBlockDictionaryCapacity = 114688;
inline constexpr size_t kCachedDictionaryCapacity = 8192;
std::optional<Bytes> train_dictionary(Strings strings, size_t capacity);
// A raw_zstd_dict block primed with `dictionary` at `level` (9 for a block's own dictionary,
// 5 for a cached one, whose failures carry the "cached" texts).
Result<Bytes> compress_with_dictionary(Strings strings, ByteSpan dictionary, int level, bool cached);

// The whole string codec: chooses the layout for these strings under the profile, by the fixed
// layout rules or, searched, by measuring the layouts on the block.
Result<Bytes> compress(Strings strings, Profile profile);
Result<Bytes> compress(Strings strings, Profile profile, Selection selection);
// The searched selection (string_search.cpp).
Result<Bytes> compress_searched(Strings strings, Profile profile);
// One cross-column group block holding the strings of every member (column_id, strings), in
// order. At most 255 members.
inline constexpr size_t kMaxCrossGroupMembers = 255;
Result<Bytes> compress_columns(std::span<const std::pair<uint16_t, Strings>> columns, Profile profile);
Result<Bytes> compress_columns(std::span<const std::pair<uint16_t, Strings>> columns, Profile profile,
                               Selection selection);
// Splits a list of `members` group members into consecutive runs of at most 255, as even as
// possible; returns the run lengths.
std::vector<size_t> split_cross_group(size_t members);

// FSST layouts with a trained table: 9, 10 or 17 by profile, or 12 with a trained dictionary.
Result<Bytes> encode_fsst(Strings strings, const fsst::SymbolTable& table, Profile profile);
Result<Bytes> encode_fsst_with_dictionary(Strings strings, const fsst::SymbolTable& table, ByteSpan dictionary);

// The header of a cross-column group block: members in stored order and the inner block.
struct CrossGroupHeader {
  std::vector<uint16_t> column_ids;
  std::vector<uint32_t> counts;
  ByteSpan inner;

  // The first string and the string count of a member, or nullopt when it is no member.
  std::optional<std::pair<uint64_t, uint64_t>> slice_of(uint16_t column_id) const;
  // The most strings the inner block may hold when each member holds at most `member_rows`
  // (the members of one group are columns of one record batch).
  uint64_t inner_row_limit(uint64_t member_rows) const;
  // The "cross-group block has no column_id {}" error.
  static CoreError missing_member(uint16_t column_id);
};
Result<CrossGroupHeader> parse_cross_group_header(ByteSpan block);
// The "member counts exceed" error when a slice runs past the decoded strings.
CoreError cross_group_counts_exceed(size_t strings);

// Both decoders take the row bound `max_rows`: the most strings the caller accepts (a reader
// passes the row_count of the block's footer entry; kNoRowLimit when nothing is known). A block
// whose header announces more, or whose integer arrays would yield more, fails with InvalidFile
// before those rows are allocated. For a cross-column group the bound applies to the member's
// slice, and the whole group may hold at most as many strings per member.

// Byte strings back from any block (cross-column groups excepted).
Result<StringValues> decompress_values(ByteSpan block, uint64_t max_rows);
// The strings behind string_compressor::decompress (the Arrow-facing entry point): the same
// layouts with their own messages, plus cross-column groups, which yield the slice of the member
// `column` (the first member when none is asked for).
Result<StringValues> decompress_for_arrow(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows);

// The same strings in consecutive parts, unjoined: the row groups of a grouped block (nested
// groups flattened), or the whole block as one part. A reader that writes every part once
// into its final buffers saves the join.
using StringParts = std::vector<StringValues>;
Result<StringParts> decompress_values_parts(ByteSpan block, uint64_t max_rows);
Result<StringParts> decompress_for_arrow_parts(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows);
// Parts joined in order into one StringValues (the part itself when there is one).
// Hands the parts of a block to `sink` in row order: a grouped block a window of row groups at
// a time (the parts of earlier windows are gone by then), any other block in one call. `sink`
// also hears which share of the block's row-group bytes is decoded so far (1 at the end), so
// that it can size what it writes into. Errors are decompress_*_parts' own.
using PartsSink = std::function<Status(StringParts& parts, double share_done)>;
Status stream_parts(ByteSpan block, bool for_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                    const PartsSink& sink);
StringValues join_parts(StringParts parts);

}  // namespace vesk::string_compressor
