// The string layouts on the encoding side, one file each (string_layout_*.cpp), behind one
// table: every layout encodes a column into a complete string block through a BlockSink, which
// either keeps the bytes or only counts them, so estimating a layout on a sample runs the very
// encoder that writes it. Both the specified layout rules and the searched selection pick from
// this table; decoding stays with the two entry points of string_compressor.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/selection.h"
#include "codecs/string/fsst.h"
#include "codecs/string/string_compressor.h"
#include "format/byte_io.h"
#include "format/dtype.h"

namespace vesk::string_compressor {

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
  // The common header: tag 6, the sub-strategy and the row count.
  void header(SubStrategy sub, size_t n) {
    u8(kTag);
    u8(static_cast<uint8_t>(sub));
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
  std::optional<ByteSpan> dictionary;
};

enum class LayoutId : uint8_t { Dictionary, Plain, FrontCoded, Fsst, RawZstdDict, FsstZstdDict };

struct Layout {
  LayoutId id;
  const char* name;
  // Writes the whole block for the strings into the sink.
  Status (*encode)(Strings strings, const LayoutOptions& options, BlockSink& sink);
};

// Every layout, in LayoutId order.
std::span<const Layout> layouts();
const Layout& layout(LayoutId id);

// The block of a layout, and the length it would have (the same encoder, counting only).
Result<Bytes> encode_layout(LayoutId id, Strings strings, const LayoutOptions& options);
Result<uint64_t> estimate_layout(LayoutId id, Strings strings, const LayoutOptions& options);

// The distinct strings in order of first appearance and every row's index into them; nullopt
// as soon as more than `limit` distinct strings are seen.
struct StringDictionary {
  std::vector<std::string_view> entries;
  std::vector<uint64_t> indexes;
};
std::optional<StringDictionary> build_string_dictionary(Strings strings, size_t limit);
Status write_dictionary_of(const StringDictionary& dictionary, const LayoutOptions& options, BlockSink& sink);

// Layout encoders (one file each).
Status write_dictionary(Strings strings, const LayoutOptions& options, BlockSink& sink);
Status write_plain(Strings strings, const LayoutOptions& options, BlockSink& sink);
Status write_front_coded(Strings strings, const LayoutOptions& options, BlockSink& sink);
Status write_fsst(Strings strings, const LayoutOptions& options, BlockSink& sink);
Status write_raw_zstd_dict(Strings strings, const LayoutOptions& options, BlockSink& sink);
Status write_fsst_zstd_dict(Strings strings, const LayoutOptions& options, BlockSink& sink);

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

}  // namespace vesk::string_compressor
