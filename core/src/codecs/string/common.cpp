// What the string layout encoders share: offsets, concatenation, integer arrays, the byte
// compressors with their failure texts, the FSST training sample, row groups and the table of
// layouts.
#include <tbb/parallel_for.h>
#include <zstd.h>

#include <array>
#include <memory>

#include "codecs/byte_codecs.h"
#include "codecs/classifier.h"
#include "codecs/numeric/search.h"
#include "codecs/string/layouts.h"
#include "compressors/block_codec.h"

namespace vesk::string_compressor {

namespace {

// Integer arrays of the searched selection: the largest segments, each the smallest block.
constexpr size_t kSearchedSegmentRows = classifier::kMaxSegmentRows;

// layout(id) indexes this table by the numeric value of the id, so the entry at position k must be
// the layout whose LayoutId casts to k, and an id must be below 6.
constexpr std::array<Layout, 6> kLayouts{{
    {LayoutId::Dictionary, "dictionary", &write_dictionary},
    {LayoutId::Plain, "plain", &write_plain},
    {LayoutId::FrontCoded, "front-coded", &write_front_coded},
    {LayoutId::Fsst, "fsst", &write_fsst},
    {LayoutId::RawZstdDict, "raw_zstd_dict", &write_raw_zstd_dict},
    {LayoutId::FsstZstdDict, "fsst_zstd_dict", &write_fsst_zstd_dict},
}};

}  // namespace

std::span<const Layout> layouts() { return kLayouts; }

const Layout& layout(LayoutId id) { return kLayouts[static_cast<size_t>(id)]; }

// The layout's encoder runs into a writing sink. estimate_layout runs the same encoder into a
// counting sink, so an estimate and the block written come from one code path.
Result<Bytes> encode_layout(LayoutId id, Strings strings, const LayoutOptions& options) {
  BlockSink sink = BlockSink::writing();
  VESK_RETURN_IF_ERROR(layout(id).encode(strings, options, sink));
  return std::move(sink).finish();
}

// The counting sink keeps no bytes and only reports how many the encoder would have written.
Result<uint64_t> estimate_layout(LayoutId id, Strings strings, const LayoutOptions& options) {
  BlockSink sink = BlockSink::counting();
  VESK_RETURN_IF_ERROR(layout(id).encode(strings, options, sink));
  return sink.size();
}

uint64_t total_bytes(Strings strings) {
  uint64_t total = 0;
  for (std::string_view s : strings) total += s.size();
  return total;
}

// Gives n + 1 entries, and string i spans offsets[i] to offsets[i + 1]; for example "ab", "", "c"
// give 0, 2, 2, 3.
std::vector<uint64_t> running_offsets(Strings strings) {
  std::vector<uint64_t> offsets(strings.size() + 1);
  uint64_t total = 0;
  offsets[0] = 0;
  for (size_t i = 0; i < strings.size(); ++i) {
    total += strings[i].size();
    offsets[i + 1] = total;
  }
  return offsets;
}

// total must be at least the sum of the string sizes, as total_bytes gives it. Empty strings are
// skipped before memcpy because their data pointer may be null.
Bytes concatenate(Strings strings, uint64_t total) {
  Bytes out(total);
  size_t at = 0;
  for (std::string_view s : strings) {
    if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
    at += s.size();
  }
  return out;
}

Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile) {
  return write_int_array(values, profile, Selection::Specified);
}

// Both branches write the same layout: a u32 segment count, then for each segment a u32 block
// length, a u32 row count and the block bytes. The searched branch cuts fixed segments and keeps
// numeric_search's smallest block for each. The specified branch follows the classifier's plan and
// its strategies.
Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile, Selection selection) {
  ByteWriter w;
  if (selection == Selection::Searched) {
    // Ceiling division, so a partial last segment gets its own block; an empty array writes a
    // count of 0 and nothing else.
    const size_t segments = (values.size() + kSearchedSegmentRows - 1) / kSearchedSegmentRows;
    std::vector<Bytes> blocks(segments);
    // The 4 bytes are the segment count and each segment adds 8 header bytes. All blocks are
    // encoded before writing so the writer can reserve the exact length once.
    size_t total = 4;
    for (size_t k = 0; k < segments; ++k) {
      const size_t start = k * kSearchedSegmentRows;
      const auto segment = values.subspan(start, std::min(kSearchedSegmentRows, values.size() - start));
      VESK_ASSIGN_OR_RETURN(auto choice, numeric_search::encode<uint64_t>(segment, profile));
      blocks[k] = std::move(choice.block);
      total += 8 + blocks[k].size();
    }
    w.reserve(total);
    w.u32(static_cast<uint32_t>(segments));
    for (size_t k = 0; k < segments; ++k) {
      w.u32(static_cast<uint32_t>(blocks[k].size()));
      // The row count is recomputed the way the segment was cut, so the last segment records only
      // its remainder.
      w.u32(static_cast<uint32_t>(std::min(kSearchedSegmentRows, values.size() - k * kSearchedSegmentRows)));
      w.bytes(ByteSpan(blocks[k]));
    }
    return std::move(w).finish();
  }
  auto plan = classifier::plan_segments(values, 0);
  w.u32(static_cast<uint32_t>(plan.size()));
  for (const auto& seg : plan) {
    VESK_ASSIGN_OR_RETURN(Bytes block,
                          encode_block(values.subspan(seg.start, seg.end - seg.start), seg.strategy, profile));
    w.u32(static_cast<uint32_t>(block.size()));
    w.u32(static_cast<uint32_t>(seg.end - seg.start));
    w.bytes(ByteSpan(block));
  }
  return std::move(w).finish();
}

// A min_match of 0 selects the overload without that parameter, and any failure text is prefixed
// with `what`.
Result<Bytes> zstd_pack(ByteSpan raw, int level, const char* what, int min_match) {
  auto r = min_match ? byte_codecs::zstd_compress(raw, level, min_match) : byte_codecs::zstd_compress(raw, level);
  if (!r) return fail(CoreError::internal(std::string(what) + ": " + r.error()));
  return std::move(*r);
}

Result<Bytes> brotli_pack(ByteSpan raw) {
  auto r = byte_codecs::brotli_compress(raw);
  if (!r) return fail(CoreError::internal("brotli compress: " + r.error()));
  return std::move(*r);
}

// cached only changes the prefixes of the failure texts; compression is the same either way.
Result<Bytes> zstd_dict_pack(ByteSpan raw, ByteSpan dictionary, int level, bool cached) {
  const char* enc = cached ? "zstd cached dict enc: " : "zstd dict enc: ";
  const char* comp = cached ? "zstd cached dict compress: " : "zstd dict compress: ";
  // The deleter frees the context on every return path below.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail(CoreError::internal(std::string(enc) + "Allocation error : not enough memory"));
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  // The dictionary is loaded only if setting the level succeeded, so one error check covers both
  // calls.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(cctx.get(), dictionary.data(), dictionary.size());
  if (ZSTD_isError(rc)) return fail(CoreError::internal(std::string(enc) + ZSTD_getErrorName(rc)));
  // The buffer is sized by ZSTD_compressBound so the whole output fits, then it is shrunk to the
  // compressed length.
  Bytes packed(ZSTD_compressBound(raw.size()));
  const size_t c = ZSTD_compress2(cctx.get(), packed.data(), packed.size(), raw.data(), raw.size());
  if (ZSTD_isError(c)) return fail(CoreError::internal(std::string(comp) + ZSTD_getErrorName(c)));
  packed.resize(c);
  return packed;
}

// Takes at most 4096 strings spread evenly over the column and stops once the sampled bytes pass
// 16383; the string that crosses that limit is still included. With 10000 strings the stride is 2,
// so rows 0, 2, 4 and so on are sampled.
fsst::SymbolTable train_fsst_table(Strings strings) {
  const size_t n = strings.size();
  const size_t stride = n < 4096 ? 1 : n / 4096;
  std::vector<std::string_view> sample;
  uint64_t sampled = 0;
  for (size_t i = 0; i < n && sample.size() < 4096; i += stride) {
    sample.push_back(strings[i]);
    sampled += strings[i].size();
    if (sampled > 16383) break;
  }
  return fsst::SymbolTable::train(sample);
}

// Groups are compressed in parallel, each into its own slot, and errors are checked afterwards in
// group order, so the first failing group's error is returned. rows_per_group must be nonzero.
Result<Bytes> encode_grouped(Strings strings, size_t rows_per_group,
                             const std::function<Result<Bytes>(Strings)>& compress_group) {
  const size_t n = strings.size();
  const size_t groups = (n + rows_per_group - 1) / rows_per_group;
  std::vector<std::optional<Result<Bytes>>> blocks(groups);
  tbb::parallel_for(size_t(0), groups, [&](size_t g) {
    const size_t start = g * rows_per_group;
    blocks[g] = compress_group(strings.subspan(start, std::min(rows_per_group, n - start)));
  });
  BlockSink w = BlockSink::writing();
  w.header(SubStrategy::Grouped, n);
  w.u32(static_cast<uint32_t>(groups));
  for (size_t g = 0; g < groups; ++g) {
    // Every slot is filled, because parallel_for runs one task per group index.
    if (!*blocks[g]) return fail(blocks[g]->error());
    w.u32(static_cast<uint32_t>(std::min(rows_per_group, n - g * rows_per_group)));
    w.u32(static_cast<uint32_t>((*blocks[g])->size()));
  }
  // All group lengths and row counts come first, then all group bytes follow in order.
  for (auto& b : blocks) w.bytes(ByteSpan(**b));
  return std::move(w).finish();
}

}  // namespace vesk::string_compressor
