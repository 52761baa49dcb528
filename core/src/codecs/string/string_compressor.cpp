#include "codecs/string/string_compressor.h"

#include <zdict.h>
#include <zstd.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include "format/text_format.h"

#include "codecs/byte_codecs.h"
#include "codecs/classifier.h"
#include "codecs/numeric/lz4.h"
#include "compressors/block_codec.h"
#include "decompressors/block_reader.h"

namespace vesk::string_compressor {

namespace {

constexpr size_t kHeader = 6;

// A u32 length, then that many bytes of the block.
Result<ByteSpan> read_section(ByteReader& r) {
  VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
  if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
  return r.bytes(len);
}

// Slices `data` by offsets that must be non-decreasing and inside it.
Result<StringValues> slice_by_offsets(Bytes data, std::vector<uint64_t> offsets, const char* out_of_range) {
  if (offsets.empty() || offsets[0] > data.size()) return fail(CoreError::invalid_file(out_of_range));
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1] || offsets[i] > data.size()) return fail(CoreError::invalid_file(out_of_range));
  StringValues out;
  if (offsets[0] == 0 && offsets.back() == data.size()) {
    out.data = std::move(data);
    out.offsets = std::move(offsets);
    return out;
  }
  // Offsets that do not start at 0 or stop short of the end: keep only the referenced bytes.
  out.data.assign(data.begin() + static_cast<ptrdiff_t>(offsets[0]),
                  data.begin() + static_cast<ptrdiff_t>(offsets.back()));
  const uint64_t base = offsets[0];
  for (auto& o : offsets) o -= base;
  out.offsets = std::move(offsets);
  return out;
}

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

Result<uint64_t> read_leb128(ByteSpan stream, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= stream.size()) return fail(CoreError::invalid_file("front-coded: varint truncated"));
    const uint8_t b = stream[pos++];
    if (i == 9) {
      if (b & 0x80) return fail(CoreError::invalid_file("front-coded: varint overflow"));
      return v | (static_cast<uint64_t>(b & 1) << 63);
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;
}

// --- decoders -------------------------------------------------------------------------------

Result<StringValues> decode_dictionary(ByteReader& r, uint32_t n) {
  VESK_ASSIGN_OR_RETURN(const uint32_t d, r.u32());
  std::vector<std::string_view> entries;
  entries.reserve(std::min<size_t>(d, r.remaining() / 4));
  for (uint32_t i = 0; i < d; ++i) {
    VESK_ASSIGN_OR_RETURN(ByteSpan entry, read_section(r));
    entries.emplace_back(reinterpret_cast<const char*>(entry.data()), entry.size());
  }
  VESK_ASSIGN_OR_RETURN(ByteSpan index_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> indexes, read_int_array(index_section, n));
  // Offsets in one pass, then every string copied to its place.
  StringValues out;
  out.offsets.resize(indexes.size() + 1);
  uint64_t total = 0;
  for (size_t k = 0; k < indexes.size(); ++k) {
    const uint64_t idx = indexes[k];
    if (idx >= entries.size())
      return fail(CoreError::invalid_file("string dict index " + std::to_string(idx) + " out of range"));
    total += entries[idx].size();
    out.offsets[k + 1] = total;
  }
  out.data.resize(total);
  uint8_t* dst = out.data.data();
  for (size_t k = 0; k < indexes.size(); ++k) {
    const std::string_view e = entries[indexes[k]];
    if (!e.empty()) std::memcpy(dst + out.offsets[k], e.data(), e.size());
  }
  return out;
}

Result<StringValues> decode_plain(ByteReader& r, uint32_t n, SubStrategy sub, bool to_arrow) {
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1) {
    const char* prefix = sub != SubStrategy::RawBrotli ? "string raw_v2 offsets length "
                         : to_arrow                    ? "raw_brotli to_arrow offsets length "
                                                       : "raw_brotli offsets length ";
    return fail(CoreError::invalid_file(prefix + std::to_string(offsets.size()) + " != count+1 " +
                                        std::to_string(uint64_t(n) + 1)));
  }
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  Result<Bytes> data;
  switch (sub) {
    case SubStrategy::RawLz4:
      data = lz4_unpack(bytes_section);
      break;
    case SubStrategy::RawZstd:
      data = zstd_unpack(bytes_section, "zstd data");
      break;
    default:
      data = brotli_unpack(bytes_section);
      break;
  }
  if (!data) return fail(std::move(data).error());
  return slice_by_offsets(
      std::move(*data), std::move(offsets),
      sub == SubStrategy::RawBrotli ? "raw_brotli offsets out of range" : "raw_v2 offsets out of range");
}

Result<StringValues> decode_front_coded(ByteReader& r, uint32_t n) {
  VESK_ASSIGN_OR_RETURN(const uint8_t codec, r.u8());
  if (codec < 1 || codec > 3) return fail(CoreError::invalid_file("front-coded: bad codec " + std::to_string(codec)));
  VESK_ASSIGN_OR_RETURN(ByteSpan payload, read_section(r));
  Result<Bytes> stream;
  switch (codec) {
    case 1:
      stream = lz4_unpack(payload);
      break;
    case 2:
      stream = zstd_unpack(payload, "zstd front-coded");
      break;
    default:
      stream = brotli_unpack(payload);
      break;
  }
  if (!stream) return fail(std::move(stream).error());
  ByteSpan s(*stream);
  StringValues out;
  // Every string costs at least two stream bytes, which bounds what n can make us reserve.
  out.offsets.reserve(std::min<size_t>(n, s.size() / 2) + 1);
  size_t pos = 0;
  uint64_t prev_start = 0, prev_len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    VESK_ASSIGN_OR_RETURN(const uint64_t shared, read_leb128(s, pos));
    VESK_ASSIGN_OR_RETURN(const uint64_t rest, read_leb128(s, pos));
    if (rest > s.size() - pos) return fail(CoreError::invalid_file("front-coded: suffix out of range"));
    if (shared > prev_len) return fail(CoreError::invalid_file("front-coded: shared > prev"));
    const uint64_t start = out.data.size();
    // The shared prefix comes from the previous string, already in the output.
    out.data.resize(start + shared + rest);
    if (shared) std::memmove(out.data.data() + start, out.data.data() + prev_start, shared);
    if (rest) std::memcpy(out.data.data() + start + shared, s.data() + pos, rest);
    pos += rest;
    out.offsets.push_back(out.data.size());
    prev_start = start;
    prev_len = shared + rest;
  }
  return out;
}

Result<StringValues> decode_legacy(ByteReader& r, uint32_t n, SubStrategy sub) {
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  const bool zstd = sub == SubStrategy::LegacyZstd;
  Result<Bytes> data = zstd ? zstd_unpack(bytes_section, "zstd data") : lz4_unpack(bytes_section);
  if (!data) return fail(std::move(data).error());
  Result<Bytes> raw_offsets = zstd ? zstd_unpack(offsets_section, "zstd offsets") : lz4_unpack(offsets_section);
  if (!raw_offsets) return fail(std::move(raw_offsets).error());
  const size_t count = raw_offsets->size() / 4;
  if (count < uint64_t(n) + 1)
    return fail(CoreError::invalid_file("legacy raw offsets: " + std::to_string(count) + " offsets for " +
                                        std::to_string(n) + " strings"));
  std::vector<uint64_t> offsets(uint64_t(n) + 1);
  for (size_t i = 0; i <= n; ++i) offsets[i] = load_le<uint32_t>(raw_offsets->data() + 4 * i);
  return slice_by_offsets(std::move(*data), std::move(offsets), "legacy raw offsets out of range");
}

// Decompresses one frame primed with a dictionary. The output is sized from the frame's
// recorded content size, or 512 times the compressed length (at least 1 MiB) when it records
// none; a recorded size no honest frame of this length could reach is refused unallocated.
Result<Bytes> zstd_dict_unpack(ByteSpan frame, ByteSpan dictionary) {
  std::unique_ptr<ZSTD_DDict, size_t (*)(ZSTD_DDict*)> ddict(ZSTD_createDDict(dictionary.data(), dictionary.size()),
                                                             ZSTD_freeDDict);
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ddict || !dctx) return fail(CoreError::internal("zstd dict dec: Dictionary is corrupted"));
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR)
    return fail(CoreError::internal("zstd dict decompress: Unknown frame descriptor"));
  const uint64_t plausible = static_cast<uint64_t>(frame.size()) * 32768 + (uint64_t(1) << 17);
  uint64_t capacity;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    capacity = std::max<uint64_t>(uint64_t(512) * frame.size(), uint64_t(1) << 20);
  } else if (declared <= plausible) {
    capacity = declared;
  } else {
    return fail(CoreError::internal("zstd dict decompress: frame declares " + std::to_string(declared) +
                                    " bytes, more than its length can hold"));
  }
  Bytes out(capacity);
  const size_t n =
      ZSTD_decompress_usingDDict(dctx.get(), out.data(), out.size(), frame.data(), frame.size(), ddict.get());
  if (ZSTD_isError(n)) return fail(CoreError::internal(std::string("zstd dict decompress: ") + ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

Result<fsst::SymbolTable> read_fsst_table(ByteReader& r, fsst::TableBytes mode) {
  VESK_ASSIGN_OR_RETURN(const uint16_t len, r.u16());
  if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
  VESK_ASSIGN_OR_RETURN(ByteSpan stored, r.bytes(len));
  return fsst::SymbolTable::deserialize(stored, mode);
}

// Strings per task when an FSST block is expanded in parallel.
constexpr size_t kFsstChunkStrings = 16384;

// Checks the offsets over the code bytes, then expands every string with the table: in chunks
// of kFsstChunkStrings strings, one task and one part each, when `parallel` and the block is
// large enough, else as one part.
Result<StringParts> fsst_expand(const fsst::SymbolTable& table, const Bytes& codes, std::vector<uint64_t>& offsets,
                                const char* out_of_range, bool parallel) {
  if (offsets.empty() || offsets[0] > codes.size()) return fail(CoreError::invalid_file(out_of_range));
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1] || offsets[i] > codes.size()) return fail(CoreError::invalid_file(out_of_range));
  const size_t n = offsets.size() - 1;
  const size_t chunk = parallel && n >= fsst::kParallelThreshold ? kFsstChunkStrings : std::max<size_t>(n, 1);
  const size_t chunks = (n + chunk - 1) / chunk;
  const std::span<const uint64_t> all(offsets);
  std::vector<std::optional<Result<StringValues>>> decoded(chunks);
  tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
    const size_t begin = c * chunk;
    auto d = table.decompress_many(codes, all.subspan(begin, std::min(chunk, n - begin) + 1), false);
    if (!d) {
      decoded[c].emplace(fail(std::move(d).error()));
      return;
    }
    StringValues part;
    part.data = std::move(d->bytes);
    part.offsets = std::move(d->offsets);
    decoded[c].emplace(std::move(part));
  });
  // The first failing chunk holds the first failing string, as when expanded in one piece.
  StringParts parts;
  parts.reserve(chunks);
  for (auto& d : decoded) {
    if (!*d) return fail(d->error());
    parts.push_back(std::move(**d));
  }
  if (parts.empty()) parts.emplace_back();
  return parts;
}

std::string count_message(const char* prefix, size_t found, uint64_t n) {
  return std::string(prefix) + " offsets length " + std::to_string(found) + " != count+1 " + std::to_string(n + 1);
}

Result<StringParts> decode_fsst(ByteReader& r, uint32_t n, SubStrategy sub, bool to_arrow) {
  const bool brotli = sub == SubStrategy::FsstBrotli;
  VESK_ASSIGN_OR_RETURN(fsst::SymbolTable table,
                        read_fsst_table(r, brotli ? fsst::TableBytes::AllowTrailing : fsst::TableBytes::Exact));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1)
    return fail(CoreError::invalid_file(count_message(!brotli    ? "fsst"
                                                      : to_arrow ? "fsst_brotli to_arrow"
                                                                 : "fsst_brotli",
                                                      offsets.size(), n)));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  Result<Bytes> codes;
  switch (sub) {
    case SubStrategy::FsstLz4:
      codes = lz4_unpack(bytes_section);
      break;
    case SubStrategy::FsstZstd:
      codes = zstd_unpack(bytes_section, "zstd fsst data");
      break;
    default:
      codes = brotli_unpack(bytes_section);
      break;
  }
  if (!codes) return fail(std::move(codes).error());
  return fsst_expand(table, *codes, offsets, brotli ? "fsst_brotli offsets out of range" : "fsst offsets out of range",
                     to_arrow);
}

Result<StringParts> decode_fsst_zstd_dict(ByteReader& r, uint32_t n, bool to_arrow) {
  VESK_ASSIGN_OR_RETURN(fsst::SymbolTable table, read_fsst_table(r, fsst::TableBytes::AllowTrailing));
  VESK_ASSIGN_OR_RETURN(ByteSpan dictionary, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1)
    return fail(CoreError::invalid_file(count_message("fsst_zstd_dict", offsets.size(), n)));
  VESK_ASSIGN_OR_RETURN(Bytes codes, zstd_dict_unpack(bytes_section, dictionary));
  return fsst_expand(table, codes, offsets, "fsst_zstd_dict offsets out of range", to_arrow);
}

Result<StringValues> decode_raw_zstd_dict(ByteReader& r, uint32_t n) {
  VESK_ASSIGN_OR_RETURN(ByteSpan dictionary, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1)
    return fail(CoreError::invalid_file("raw_zstd_dict offsets length " + std::to_string(offsets.size()) +
                                        " != count+1 " + std::to_string(uint64_t(n) + 1)));
  VESK_ASSIGN_OR_RETURN(Bytes data, zstd_dict_unpack(bytes_section, dictionary));
  return slice_by_offsets(std::move(data), std::move(offsets), "raw_zstd_dict offsets out of range");
}

// Row groups may nest; hostile input must not recurse without bound.
constexpr int kMaxGroupDepth = 8;

Result<StringParts> decode_parts(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                                 int depth = 0);
Result<StringValues> decode(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                            int depth = 0);

// The row count n of a string block's header, when the block has one.
std::optional<uint32_t> header_rows(ByteSpan block) {
  if (block.size() < 6 || block[0] != kTag) return std::nullopt;
  return load_le<uint32_t>(block.data() + 2);
}

// The row groups of a grouped block and the most strings each may yield.
struct RowGroups {
  std::vector<ByteSpan> blocks;
  std::vector<uint64_t> bounds;
};

Result<RowGroups> read_row_groups(ByteReader& r, uint32_t n, int depth) {
  if (depth >= kMaxGroupDepth) return fail(CoreError::invalid_file("grouped string blocks nested too deeply"));
  VESK_ASSIGN_OR_RETURN(const uint32_t groups, r.u32());
  std::vector<uint32_t> lengths;
  lengths.reserve(std::min<size_t>(groups, r.remaining() / 8));
  for (uint32_t g = 0; g < groups; ++g) {
    VESK_RETURN_IF_ERROR(r.skip(4));  // the group's row count is informational
    VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
    lengths.push_back(len);
  }
  RowGroups out;
  out.blocks.reserve(lengths.size());
  for (uint32_t len : lengths) {
    if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
    VESK_ASSIGN_OR_RETURN(ByteSpan b, r.bytes(len));
    out.blocks.push_back(b);
  }
  // The groups are decoded in parallel, so the block's row count is shared out before any of
  // them starts: each group may yield what its own header says, and together no more than n.
  out.bounds.assign(out.blocks.size(), 0);
  uint64_t announced = 0;
  for (size_t g = 0; g < out.blocks.size(); ++g) {
    out.bounds[g] = header_rows(out.blocks[g]).value_or(0);
    announced += out.bounds[g];
  }
  if (announced > n) return fail(rows_exceed_bound(announced, n));
  return out;
}

// Decodes the groups `window` at a time (in parallel within a window) and hands each window's
// parts to `sink` in row order, with the share of the groups' bytes decoded so far; the first
// failing group in row order reports, whatever the window.
Status decode_row_groups(const RowGroups& groups, bool to_arrow, int depth, size_t window, const PartsSink& sink) {
  const size_t count = groups.blocks.size();
  uint64_t total = 0, consumed = 0;
  for (ByteSpan b : groups.blocks) total += b.size();
  for (size_t first = 0; first < count; first += window) {
    const size_t last = std::min(count, first + window);
    std::vector<std::optional<Result<StringParts>>> decoded(last - first);
    tbb::parallel_for(first, last, [&](size_t g) {
      decoded[g - first] = decode_parts(groups.blocks[g], to_arrow, std::nullopt, groups.bounds[g], depth + 1);
    });
    StringParts parts;
    for (size_t g = first; g < last; ++g) {
      auto& d = decoded[g - first];
      if (!*d) return fail(d->error());
      for (StringValues& v : **d) parts.push_back(std::move(v));
      d.reset();
      consumed += groups.blocks[g].size();
    }
    VESK_RETURN_IF_ERROR(sink(parts, total == 0 ? 1.0 : static_cast<double>(consumed) / static_cast<double>(total)));
  }
  return {};
}

Result<StringParts> decode_grouped(ByteReader& r, uint32_t n, bool to_arrow, int depth) {
  VESK_ASSIGN_OR_RETURN(RowGroups row_groups, read_row_groups(r, n, depth));
  // Every group at once, handed on unjoined: the caller writes them once into wherever they end up.
  StringParts out;
  VESK_RETURN_IF_ERROR(decode_row_groups(row_groups, to_arrow, depth, std::max<size_t>(1, row_groups.blocks.size()),
                                         [&](StringParts& parts, double) -> Status {
                                           out = std::move(parts);
                                           return {};
                                         }));
  return out;
}

Result<StringValues> decode_cross_column(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows, int depth) {
  if (depth >= kMaxGroupDepth) return fail(CoreError::invalid_file("cross-column group blocks nested too deeply"));
  VESK_ASSIGN_OR_RETURN(CrossGroupHeader header, parse_cross_group_header(block));
  std::pair<uint64_t, uint64_t> slice{0, header.counts[0]};
  if (column) {
    auto found = header.slice_of(*column);
    if (!found) return fail(CrossGroupHeader::missing_member(*column));
    slice = *found;
  }
  if (slice.second > max_rows) return fail(rows_exceed_bound(slice.second, max_rows));
  VESK_ASSIGN_OR_RETURN(StringValues all,
                        decode(header.inner, true, std::nullopt, header.inner_row_limit(max_rows), depth + 1));
  const auto [start, count] = slice;
  if (start + count > all.size()) return fail(cross_group_counts_exceed(all.size()));
  StringValues out;
  const uint64_t from = all.offsets[start], to = all.offsets[start + count];
  out.data.assign(all.data.begin() + static_cast<ptrdiff_t>(from), all.data.begin() + static_cast<ptrdiff_t>(to));
  out.offsets.resize(count + 1);
  for (uint64_t i = 0; i <= count; ++i) out.offsets[i] = all.offsets[start + i] - from;
  return out;
}

Result<StringParts> one_part(Result<StringValues> values) {
  if (!values) return fail(std::move(values).error());
  StringParts parts;
  parts.push_back(std::move(*values));
  return parts;
}

Result<StringParts> decode_parts(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                                 int depth) {
  if (block.empty() || block[0] != kTag) return fail(CoreError::invalid_file("not a String block"));
  const bool cross = block.size() >= 2 && block[1] == static_cast<uint8_t>(SubStrategy::CrossColumn);
  if (cross && to_arrow) return one_part(decode_cross_column(block, column, max_rows, depth));
  ByteReader r(block);
  if (block.size() < kHeader) return fail(CoreError::unexpected_eof());
  VESK_RETURN_IF_ERROR(r.skip(1));
  VESK_ASSIGN_OR_RETURN(const uint8_t sub, r.u8());
  VESK_ASSIGN_OR_RETURN(const uint32_t n, r.u32());
  if (n == 0) {
    if (!to_arrow && sub != 0 && block.size() < 14) return fail(CoreError::unexpected_eof());
    return one_part(StringValues{});
  }
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));
  switch (static_cast<SubStrategy>(sub)) {
    case SubStrategy::Dictionary:
      return one_part(decode_dictionary(r, n));
    case SubStrategy::RawLz4:
    case SubStrategy::RawZstd:
    case SubStrategy::RawBrotli:
      return one_part(decode_plain(r, n, static_cast<SubStrategy>(sub), to_arrow));
    case SubStrategy::FrontCoded:
      return one_part(decode_front_coded(r, n));
    case SubStrategy::RawZstdDict:
      return one_part(decode_raw_zstd_dict(r, n));
    case SubStrategy::FsstLz4:
    case SubStrategy::FsstZstd:
    case SubStrategy::FsstBrotli:
      return decode_fsst(r, n, static_cast<SubStrategy>(sub), to_arrow);
    case SubStrategy::FsstZstdDict:
      return decode_fsst_zstd_dict(r, n, to_arrow);
    case SubStrategy::Grouped:
      return decode_grouped(r, n, to_arrow, depth);
    case SubStrategy::LegacyLz4:
    case SubStrategy::LegacyZstd:
      return one_part(decode_legacy(r, n, static_cast<SubStrategy>(sub)));
    default:
      return fail(CoreError::invalid_file("unknown string sub_strategy: " + hex_u8(sub)));
  }
}

Result<StringValues> decode(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                            int depth) {
  VESK_ASSIGN_OR_RETURN(StringParts parts, decode_parts(block, to_arrow, column, max_rows, depth));
  return join_parts(std::move(parts));
}

}  // namespace

// --- integer arrays -----------------------------------------------------------------------------

Result<std::vector<uint64_t>> read_int_array(ByteSpan array, uint64_t max_values) {
  ByteReader r(array);
  VESK_ASSIGN_OR_RETURN(const uint32_t segments, r.u32());
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < segments; ++i) {
    VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
    // The segment's row count is informational; the block itself says how many values it holds.
    VESK_RETURN_IF_ERROR(r.skip(4));
    if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
    VESK_ASSIGN_OR_RETURN(ByteSpan block, r.bytes(len));
    VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> values, decode_block<uint64_t>(block, max_values - out.size()));
    if (out.empty()) {
      out = std::move(values);  // the first (often the only) segment is not copied
    } else {
      out.insert(out.end(), values.begin(), values.end());
    }
  }
  return out;
}

// --- cross-column group header -------------------------------------------------------------------

Result<CrossGroupHeader> parse_cross_group_header(ByteSpan block) {
  if (block.size() < 2 || block[0] != kTag || block[1] != static_cast<uint8_t>(SubStrategy::CrossColumn))
    return fail(CoreError::invalid_file("not a cross-column group block"));
  if (block.size() <= 6) return fail(CoreError::unexpected_eof());
  ByteReader r(block);
  VESK_RETURN_IF_ERROR(r.skip(6));
  VESK_ASSIGN_OR_RETURN(const uint8_t k, r.u8());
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

uint64_t CrossGroupHeader::inner_row_limit(uint64_t member_rows) const {
  const uint64_t k = column_ids.size();
  return member_rows > UINT64_MAX / k ? UINT64_MAX : member_rows * k;
}

Result<StringValues> decompress_values(ByteSpan block, uint64_t max_rows) {
  return decode(block, false, std::nullopt, max_rows);
}

Result<StringValues> decompress_for_arrow(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows) {
  return decode(block, true, column, max_rows);
}

Result<StringParts> decompress_values_parts(ByteSpan block, uint64_t max_rows) {
  return decode_parts(block, false, std::nullopt, max_rows);
}

Result<StringParts> decompress_for_arrow_parts(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows) {
  return decode_parts(block, true, column, max_rows);
}

Status stream_parts(ByteSpan block, bool for_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                    const PartsSink& sink) {
  const bool grouped =
      block.size() >= kHeader && block[0] == kTag && block[1] == static_cast<uint8_t>(SubStrategy::Grouped);
  const uint32_t n = grouped ? load_le<uint32_t>(block.data() + 2) : 0;
  if (!grouped || n == 0 || n > max_rows) {
    // One decode, with the same checks and messages as decode_parts.
    VESK_ASSIGN_OR_RETURN(StringParts parts, decode_parts(block, for_arrow, column, max_rows));
    return sink(parts, 1.0);
  }
  ByteReader r(block);
  VESK_RETURN_IF_ERROR(r.skip(kHeader));
  VESK_ASSIGN_OR_RETURN(RowGroups row_groups, read_row_groups(r, n, 0));
  // Two groups per worker at a time keeps every worker busy while a window is being copied out.
  const size_t window = std::max<size_t>(2, 2 * static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  return decode_row_groups(row_groups, for_arrow, 0, window, sink);
}

StringValues join_parts(StringParts parts) {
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
    if (!p.data.empty()) std::memcpy(out.data.data() + at, p.data.data(), p.data.size());
    for (size_t i = 1; i < p.offsets.size(); ++i) out.offsets[row + i] = at + p.offsets[i];
    at += p.data.size();
    row += p.size();
  }
  return out;
}

}  // namespace vesk::string_compressor
