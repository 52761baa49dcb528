// The table of string layouts and what their encoders and decoders share: offsets,
// concatenation, integer arrays, the byte compressors with their failure texts, the FSST
// training sample, sections.
#include <zstd.h>

#include <array>
#include <memory>

#include "codecs/byte_codecs.h"
#include "codecs/classifier.h"
#include "codecs/numeric/lz4.h"
#include "codecs/numeric/search.h"
#include "codecs/registry.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

// Each layout's encoder and decoder, defined in the layout's own file.
Status write_dictionary(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
Result<StringParts> read_dictionary(ByteReader& r, uint32_t n, const LayoutRead& read);
Status write_plain(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
Result<StringParts> read_plain(ByteReader& r, uint32_t n, const LayoutRead& read);
Result<StringParts> read_legacy(ByteReader& r, uint32_t n, const LayoutRead& read);
Status write_front_coded(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
Result<StringParts> read_front_coded(ByteReader& r, uint32_t n, const LayoutRead& read);
Status write_fsst(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
Result<StringParts> read_fsst(ByteReader& r, uint32_t n, const LayoutRead& read);
Status write_raw_zstd_dict(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
Result<StringParts> read_raw_zstd_dict(ByteReader& r, uint32_t n, const LayoutRead& read);
Status write_fsst_zstd_dict(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink);
Result<StringParts> read_fsst_zstd_dict(ByteReader& r, uint32_t n, const LayoutRead& read);
Result<StringParts> read_grouped(ByteReader& r, uint32_t n, const LayoutRead& read);

namespace {

// Integer arrays of the searched selection: the largest segments, each the smallest block.
constexpr size_t kSearchedSegmentRows = classifier::kMaxSegmentRows;

// The writer is null for the two legacy layouts, cross-column groups and row groups. The legacy
// and current raw layouts share the names "raw+lz4" and "raw+zstd", so a name alone does not
// identify a layout.
constexpr std::array<Layout, 14> kLayouts{{
    {StringLayout::Dictionary, "string-dict", &write_dictionary, &read_dictionary},
    {StringLayout::LegacyLz4, "raw+lz4", nullptr, &read_legacy},
    {StringLayout::LegacyZstd, "raw+zstd", nullptr, &read_legacy},
    {StringLayout::RawLz4, "raw+lz4", &write_plain, &read_plain},
    {StringLayout::RawZstd, "raw+zstd", &write_plain, &read_plain},
    {StringLayout::FsstLz4, "fsst+lz4", &write_fsst, &read_fsst},
    {StringLayout::FsstZstd, "fsst+zstd", &write_fsst, &read_fsst},
    {StringLayout::RawZstdDict, "raw+zstd-dict", &write_raw_zstd_dict, &read_raw_zstd_dict},
    {StringLayout::FsstZstdDict, "fsst+zstd-dict", &write_fsst_zstd_dict, &read_fsst_zstd_dict},
    {StringLayout::FrontCoded, "front-coded", &write_front_coded, &read_front_coded},
    {StringLayout::CrossColumn, "cross-column", nullptr, nullptr},
    {StringLayout::Grouped, "row-groups", nullptr, &read_grouped},
    {StringLayout::RawBrotli, "raw+brotli", &write_plain, &read_plain},
    {StringLayout::FsstBrotli, "fsst+brotli", &write_fsst, &read_fsst},
}};

// The layouts by byte, for the decoders' dispatch.
constexpr std::array<const Layout*, 256> kByByte = [] {
  // Value-initialization makes every entry null, so any byte that no layout claims maps to nullptr
  // in find_layout.
  std::array<const Layout*, 256> out{};
  for (const Layout& l : kLayouts) out[layout_byte(l.id)] = &l;
  return out;
}();

}  // namespace

std::span<const Layout> layouts() { return kLayouts; }

// Any uint8_t value indexes one of the 256 entries, so no bounds check is needed.
const Layout* find_layout(uint8_t layout) { return kByByte[layout]; }

// Archive writes Zstandard, Brotli writes Brotli, and every other profile writes LZ4; fsst_layout
// below follows the same mapping.
StringLayout plain_layout(Profile profile) {
  switch (profile) {
    case Profile::Archive:
      return StringLayout::RawZstd;
    case Profile::Brotli:
      return StringLayout::RawBrotli;
    default:
      return StringLayout::RawLz4;
  }
}

StringLayout fsst_layout(Profile profile) {
  switch (profile) {
    case Profile::Archive:
      return StringLayout::FsstZstd;
    case Profile::Brotli:
      return StringLayout::FsstBrotli;
    default:
      return StringLayout::FsstLz4;
  }
}

Result<Bytes> encode_layout(StringLayout id, Strings strings, const LayoutOptions& options) {
  const Layout* layout = find_layout(layout_byte(id));
  // A layout without an encoder is an assertion, not an error result, so callers must only ask for
  // layouts the table can write.
  VESK_ASSERT(layout != nullptr && layout->encode != nullptr, "no encoder for this string layout");
  BlockSink sink = BlockSink::writing();
  VESK_RETURN_IF_ERROR(layout->encode(strings, id, options, sink));
  return std::move(sink).finish();
}

Result<uint64_t> estimate_layout(StringLayout id, Strings strings, const LayoutOptions& options) {
  const Layout* layout = find_layout(layout_byte(id));
  VESK_ASSERT(layout != nullptr && layout->encode != nullptr, "no encoder for this string layout");
  // The same encoder runs into a counting sink, so the result equals the length encode_layout
  // returns for these arguments. The encoder still does all its compression work; only the bytes
  // are not kept.
  BlockSink sink = BlockSink::counting();
  VESK_RETURN_IF_ERROR(layout->encode(strings, id, options, sink));
  return sink.size();
}

uint64_t total_bytes(Strings strings) {
  uint64_t total = 0;
  for (std::string_view s : strings) total += s.size();
  return total;
}

// Example: "ab", "", "xyz" give 0, 2, 2, 5.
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

// total must cover the sum of the lengths, as total_bytes gives. Empty strings skip memcpy because
// their data pointer may be null.
Bytes concatenate(Strings strings, uint64_t total) {
  Bytes out(total);
  size_t at = 0;
  for (std::string_view s : strings) {
    if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
    at += s.size();
  }
  return out;
}

// The two-argument form uses the Specified selection.
Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile) {
  return write_int_array(values, profile, Selection::Specified);
}

// Both selections write a u32 segment count, then for each segment a u32 block length, a u32 row
// count and the block itself.
Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile, Selection selection) {
  ByteWriter w;
  if (selection == Selection::Searched) {
    // Searched selection cuts fixed segments of kSearchedSegmentRows values, the last one shorter,
    // each encoded by numeric_search::encode. An empty array gives zero segments and writes only
    // the count.
    const size_t segments = (values.size() + kSearchedSegmentRows - 1) / kSearchedSegmentRows;
    std::vector<Bytes> blocks(segments);
    // This is the exact output size (4 for the count, plus 8 of framing and the block for each
    // segment), so the writer reserves once.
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
      w.u32(static_cast<uint32_t>(std::min(kSearchedSegmentRows, values.size() - k * kSearchedSegmentRows)));
      w.bytes(ByteSpan(blocks[k]));
    }
    return std::move(w).finish();
  }
  // Specified selection lets the classifier plan the segments and their strategies, and
  // encode_block writes each one.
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

Result<Bytes> zstd_pack(ByteSpan raw, int level, const char* what, int min_match) {
  // A min_match of 0 calls the overload without it, leaving the level's own value.
  auto r = min_match ? byte_codecs::zstd_compress(raw, level, min_match) : byte_codecs::zstd_compress(raw, level);
  if (!r) return fail(CoreError::internal(std::string(what) + ": " + r.error()));
  return std::move(*r);
}

Result<Bytes> brotli_pack(ByteSpan raw) {
  auto r = byte_codecs::brotli_compress(raw);
  if (!r) return fail(CoreError::internal("brotli compress: " + r.error()));
  return std::move(*r);
}

Result<Bytes> zstd_dict_pack(ByteSpan raw, ByteSpan dictionary, int level, bool cached) {
  const char* enc = cached ? "zstd cached dict enc: " : "zstd dict enc: ";
  const char* comp = cached ? "zstd cached dict compress: " : "zstd dict compress: ";
  // ZSTD_freeCCtx releases the context on every return path.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail(CoreError::internal(std::string(enc) + "Allocation error : not enough memory"));
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  // The dictionary is loaded only if setting the level succeeded; either failure carries the enc
  // text.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(cctx.get(), dictionary.data(), dictionary.size());
  if (ZSTD_isError(rc)) return fail(CoreError::internal(std::string(enc) + ZSTD_getErrorName(rc)));
  // ZSTD_compressBound is the worst-case frame size, so the buffer always suffices; it is shrunk
  // to the written length afterwards.
  Bytes packed(ZSTD_compressBound(raw.size()));
  const size_t c = ZSTD_compress2(cctx.get(), packed.data(), packed.size(), raw.data(), raw.size());
  if (ZSTD_isError(c)) return fail(CoreError::internal(std::string(comp) + ZSTD_getErrorName(c)));
  packed.resize(c);
  return packed;
}

fsst::SymbolTable train_fsst_table(Strings strings) {
  const size_t n = strings.size();
  // Below 4096 strings every string is sampled; otherwise every (n / 4096)-th string. Example:
  // 10,000 strings give a stride of 2.
  const size_t stride = n < 4096 ? 1 : n / 4096;
  std::vector<std::string_view> sample;
  uint64_t sampled = 0;
  // Sampling stops at 4096 strings, or once more than 16,383 bytes are taken; the string that
  // crosses the limit is kept. With no strings the sample is empty.
  for (size_t i = 0; i < n && sample.size() < 4096; i += stride) {
    sample.push_back(strings[i]);
    sampled += strings[i].size();
    if (sampled > 16383) break;
  }
  return fsst::SymbolTable::train(sample);
}

Result<ByteSpan> read_section(ByteReader& r) {
  VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
  // Comparing against the remaining bytes first makes an oversize section report BufferOverflow
  // with the end it would need, rather than a plain read failure.
  if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
  return r.bytes(len);
}

Result<StringValues> slice_by_offsets(Bytes data, std::vector<uint64_t> offsets, const char* out_of_range) {
  // This is the same offset validation as fsst_expand; an empty list fails too.
  if (offsets.empty() || offsets[0] > data.size()) return fail(CoreError::invalid_file(out_of_range));
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1] || offsets[i] > data.size()) return fail(CoreError::invalid_file(out_of_range));
  StringValues out;
  // When the offsets span the whole buffer, the data and offsets move into the result without a
  // copy.
  if (offsets[0] == 0 && offsets.back() == data.size()) {
    out.data = std::move(data);
    out.offsets = std::move(offsets);
    return out;
  }
  // Offsets that do not start at 0 or stop short of the end: keep only the referenced bytes.
  out.data.assign(data.begin() + static_cast<ptrdiff_t>(offsets[0]),
                  data.begin() + static_cast<ptrdiff_t>(offsets.back()));
  // The offsets are rebased to start at 0. Example: offsets 3, 5, 9 over 12 bytes keep bytes 3 to
  // 8 and become 0, 2, 6.
  const uint64_t base = offsets[0];
  for (auto& o : offsets) o -= base;
  out.offsets = std::move(offsets);
  return out;
}

// Errors from the LZ4 decoder pass through unchanged. The Zstandard and Brotli wrappers below
// instead wrap the library text as Internal.
Result<Bytes> lz4_unpack(ByteSpan payload) { return lz4::decompress_prepended(payload); }

Result<Bytes> zstd_unpack(ByteSpan payload, const char* what) {
  auto r = byte_codecs::zstd_decompress(payload);
  if (!r) return fail(CoreError::internal(std::string(what) + ": " + r.error()));
  return std::move(*r);
}

Result<Bytes> brotli_unpack(ByteSpan payload) {
  auto r = byte_codecs::brotli_decompress(payload);
  if (!r) return fail(CoreError::internal("brotli decompress: " + r.error()));
  return std::move(*r);
}

// Example: prefix "fsst", found 4 and n 5 give "fsst offsets length 4 != count+1 6".
CoreError offsets_count_error(const char* prefix, size_t found, uint64_t n) {
  return CoreError::invalid_file(std::string(prefix) + " offsets length " + std::to_string(found) + " != count+1 " +
                                 std::to_string(n + 1));
}

// A failure passes through unchanged; a success becomes a single part.
Result<StringParts> one_part(Result<StringValues> values) {
  if (!values) return fail(std::move(values).error());
  StringParts parts;
  parts.push_back(std::move(*values));
  return parts;
}

}  // namespace vesk::string_compressor
