// The string layouts behind one table keyed by the layout byte of a string block. Each layout
// lives in one file with its encoder and its decoder. Encoders write a complete block through a
// BlockSink, which either keeps the bytes or only counts them, so estimating a layout on a
// sample runs the very encoder that writes it; the fixed layout rules and the searched selection
// both pick from this table, and the two decoding entry points of string_compressor dispatch
// through it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/selection.h"
#include "codecs/string/fsst.h"
#include "codecs/string/string_compressor.h"
#include "format/block_tags.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk::string_compressor {

// The common header: tag 6, the layout byte and the u32 row count.
inline constexpr size_t kLayoutAt = 1;
inline constexpr size_t kRowsAt = 2;
inline constexpr size_t kHeaderSize = 6;

// Where a layout writes its block: the bytes, or only their count.
class BlockSink {
 public:
  static BlockSink counting() { return BlockSink(true); }
  static BlockSink writing() { return BlockSink(false); }

  void u8(uint8_t v) {
    count_ += 1;
    if (!counting_) out_.u8(v);
  }
  void u16(uint16_t v) {
    count_ += 2;
    if (!counting_) out_.u16(v);
  }
  void u32(uint32_t v) {
    count_ += 4;
    if (!counting_) out_.u32(v);
  }
  void bytes(ByteSpan b) {
    count_ += b.size();
    if (!counting_) out_.bytes(b);
  }
  void bytes(std::string_view s) {
    count_ += s.size();
    if (!counting_) out_.bytes(s);
  }
  // The common header.
  void header(StringLayout layout, size_t n) {
    u8(tag_byte(BlockTag::String));
    u8(layout_byte(layout));
    u32(static_cast<uint32_t>(n));
  }
  // A u32 length, then the bytes.
  void section(ByteSpan b) {
    u32(static_cast<uint32_t>(b.size()));
    bytes(b);
  }
  bool is_counting() const { return counting_; }
  uint64_t size() const { return count_; }
  Bytes finish() && { return std::move(out_).finish(); }

 private:
  explicit BlockSink(bool counting) : counting_(counting) {}
  bool counting_;
  uint64_t count_ = 0;
  ByteWriter out_;
};

// What a layout needs besides the strings.
struct LayoutOptions {
  Profile profile = Profile::Speed;
  // How the integer arrays (offsets, indexes) choose their numeric blocks.
  Selection selection = Selection::Specified;
  // Zstandard level of the byte sections of the plain, FSST and front-coded layouts, and the
  // shortest match its encoder looks for in the plain and FSST layouts (0: the level's own).
  int zstd_level = 9;
  int zstd_min_match = 0;
  // The FSST table of the FSST layouts (required by them).
  const fsst::SymbolTable* table = nullptr;
  // The trained dictionary of the raw_zstd_dict and fsst_zstd_dict layouts (required by them).
  std::optional<ByteSpan> dictionary = std::nullopt;
};

// What a decoder is told besides the block: its layout (one decoder serves the variants of a
// family), whether it serves the Arrow-facing entry point (some messages differ), and how deeply
// row groups are nested so far.
struct LayoutRead {
  StringLayout layout;
  bool to_arrow = false;
  int depth = 0;
};

struct Layout {
  StringLayout id;
  // How inspection tools name the layout ("string-dict", "raw+lz4", ...).
  const char* name;
  // Writes the whole block for the strings into the sink; null for layouts that are only read
  // (legacy) or that hold other blocks (row groups, cross-column groups: their own entry points).
  Status (*encode)(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
  // Reads the n > 0 strings of a block after its common header; null where the decoding entry
  // points handle the layout themselves (cross-column groups).
  Result<StringParts> (*decode)(ByteReader& r, uint32_t n, const LayoutRead& read);
};

// Every layout, in layout byte order, and the layout of a byte (null for unassigned bytes).
std::span<const Layout> layouts();
const Layout* find_layout(uint8_t layout);

// The plain and FSST layouts a profile writes (raw_v2 with LZ4 or Zstandard, raw_brotli; fsst
// with LZ4 or Zstandard, fsst_brotli).
StringLayout plain_layout(Profile profile);
StringLayout fsst_layout(Profile profile);

// The block of a layout, and the length it would have (the same encoder, counting only).
Result<Bytes> encode_layout(StringLayout id, Strings strings, const LayoutOptions& options);
Result<uint64_t> estimate_layout(StringLayout id, Strings strings, const LayoutOptions& options);

// The distinct strings in order of first appearance and every row's index into them; nullopt
// as soon as more than `limit` distinct strings are seen.
struct StringDictionary {
  std::vector<std::string_view> entries;
  std::vector<uint64_t> indexes;
};
std::optional<StringDictionary> build_string_dictionary(Strings strings, size_t limit);
Status write_dictionary_of(const StringDictionary& dictionary, const LayoutOptions& options, BlockSink& sink);

// ---- helpers shared by the layout encoders ----

uint64_t total_bytes(Strings strings);
// 0, then the running total of the lengths (n + 1 values).
std::vector<uint64_t> running_offsets(Strings strings);
Bytes concatenate(Strings strings, uint64_t total);
// An integer array whose blocks are chosen as the options ask and wrapped under `profile`.
Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile, Selection selection);
// One Zstandard frame; a failure is Internal "{what}: {library text}".
Result<Bytes> zstd_pack(ByteSpan raw, int level, const char* what, int min_match = 0);
// One Brotli stream; a failure is Internal "brotli compress: {library text}".
Result<Bytes> brotli_pack(ByteSpan raw);
// One-shot Zstandard compression with a loaded dictionary (content size recorded); failures
// carry the "zstd dict" texts, or the "zstd cached dict" texts when `cached`.
Result<Bytes> zstd_dict_pack(ByteSpan raw, ByteSpan dictionary, int level, bool cached);
// The FSST table trained on the strided sample of the layout rules: at most 4096 strings and
// about 16 KiB.
fsst::SymbolTable train_fsst_table(Strings strings);
// Whether front coding can pay: among the first 16,384 strings (at least 8), at least 98% of
// neighbours in byte order and shared prefixes of at least 8 bytes on average.
bool front_coding_suits(Strings strings);
// Row groups: each group compressed on its own by `compress_group`, the groups in parallel.
Result<Bytes> encode_grouped(Strings strings, size_t rows_per_group,
                             const std::function<Result<Bytes>(Strings)>& compress_group);

// ---- helpers shared by the layout decoders ----

// A u32 length, then that many bytes of the block: a missing length is the unexpected end, a
// section past the block BufferOverflow.
Result<ByteSpan> read_section(ByteReader& r);
// Slices `data` by offsets that must be non-decreasing and inside it (else `out_of_range`).
Result<StringValues> slice_by_offsets(Bytes data, std::vector<uint64_t> offsets, const char* out_of_range);
// The byte compressors' decoders with the failure texts of the string layouts.
Result<Bytes> lz4_unpack(ByteSpan payload);
Result<Bytes> zstd_unpack(ByteSpan payload, const char* what);
Result<Bytes> brotli_unpack(ByteSpan payload);
// The "{prefix} offsets length {found} != count+1 {n + 1}" error.
CoreError offsets_count_error(const char* prefix, size_t found, uint64_t n);
// One decoded part, as the table's decoders return.
Result<StringParts> one_part(Result<StringValues> values);
// An FSST table stored with a u16 length.
Result<fsst::SymbolTable> read_fsst_table(ByteReader& r, fsst::TableBytes mode);
// Checks the offsets over the code bytes, then expands every string with the table (in
// parallel chunks, one part each, when decoding for Arrow and the block is large).
Result<StringParts> fsst_expand(const fsst::SymbolTable& table, const Bytes& codes, std::vector<uint64_t>& offsets,
                                const char* out_of_range, bool parallel);
// The strings of a whole string block in parts (row groups nest through here), and joined.
Result<StringParts> decode_parts(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                                 int depth = 0);
Result<StringValues> decode_joined(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                                   int depth = 0);
// The slice of member `column` (the first member when none is asked for) of a cross-column
// group block.
Result<StringValues> decode_cross_column(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows, int depth);
// Row groups and cross-column groups may nest; hostile input must not recurse without bound.
inline constexpr int kMaxGroupDepth = 8;

}  // namespace vesk::string_compressor
