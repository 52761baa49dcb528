/*
 * Turns a column of strings into one String block and back again. compress measures the data and
 * chooses one of several layouts: front coding, a distinct-value dictionary, plain compressed
 * bytes, FSST codes, a trained Zstandard dictionary, or row groups for very large or
 * Brotli-profile columns. Every layout starts with a header holding the tag, a sub-strategy byte
 * and a u32 row count, followed by u32-length sections. Offsets and indexes are stored as numeric
 * integer arrays. decode checks the row count against max_rows and dispatches on the sub-strategy.
 * Grouped and cross-column blocks re-enter decode one level deeper, up to kMaxGroupDepth.
 */
#include "string_compressor.h"

#include <zdict.h>
#include <zstd.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>

#include "text_format.h"
#include <memory>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "block_codec.h"
#include "byte_codecs.h"
#include "classifier.h"
#include "decompressors/block_reader.h"
#include "lz4_compressor.h"

namespace vesk::string_compressor {

namespace {

// Header length: tag byte, sub-strategy byte and u32 row count, as start_block writes them. decode
// refuses anything shorter.
constexpr size_t kHeader = 6;

// Writes the six header bytes. Each encoder then appends its own sections after them.
ByteWriter start_block(SubStrategy sub, size_t n) {
  ByteWriter w;
  w.u8(kTag);
  w.u8(static_cast<uint8_t>(sub));
  w.u32(static_cast<uint32_t>(n));
  return w;
}

// The writing side of read_section: a u32 byte length followed by the bytes themselves.
void put_section(ByteWriter& w, ByteSpan section) {
  w.u32(static_cast<uint32_t>(section.size()));
  w.bytes(section);
}

// A u32 length, then that many bytes of the block.
Result<ByteSpan> read_section(ByteReader& r) {
  VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
  // An oversized length is refused before any read, and the error reports the end position the
  // section would have needed.
  if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
  return r.bytes(len);
}

// Returns n+1 entries, where entry i is the start of string i and the last entry is the total
// length. For example, ["ab", "", "c"] gives 0, 2, 2, 3.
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

// `total` must equal the sum of the lengths, which callers take from running_offsets or
// total_bytes. Empty views are skipped because their data pointer may be null.
Bytes concatenate(Strings strings, uint64_t total) {
  Bytes out(total);
  size_t at = 0;
  for (std::string_view s : strings) {
    if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
    at += s.size();
  }
  return out;
}

// Slices `data` by offsets that must be non-decreasing and inside it.
Result<StringValues> slice_by_offsets(Bytes data, std::vector<uint64_t> offsets, const char* out_of_range) {
  if (offsets.empty() || offsets[0] > data.size()) return fail(CoreError::invalid_file(out_of_range));
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1] || offsets[i] > data.size()) return fail(CoreError::invalid_file(out_of_range));
  StringValues out;
  // Offsets that span the whole buffer take it over by move, with no copy.
  if (offsets[0] == 0 && offsets.back() == data.size()) {
    out.data = std::move(data);
    out.offsets = std::move(offsets);
    return out;
  }
  // Offsets that do not start at 0 or stop short of the end: keep only the referenced bytes.
  out.data.assign(data.begin() + static_cast<ptrdiff_t>(offsets[0]), data.begin() + static_cast<ptrdiff_t>(offsets.back()));
  const uint64_t base = offsets[0];
  // Example: offsets 3, 5, 9 over 12 bytes keep bytes 3 to 9, and the offsets are rebased to 0, 2,
  // 6.
  for (auto& o : offsets) o -= base;
  out.offsets = std::move(offsets);
  return out;
}

Result<Bytes> lz4_unpack(ByteSpan payload) { return lz4::decompress_prepended(payload); }

// These pack and unpack helpers only translate library error strings into CoreError::internal. The
// caller's `what` label becomes the message prefix.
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

Result<Bytes> zstd_pack(ByteSpan raw, int level, const char* what) {
  auto r = byte_codecs::zstd_compress(raw, level);
  if (!r) return fail(CoreError::internal(std::string(what) + ": " + r.error()));
  return std::move(*r);
}

Result<Bytes> brotli_pack(ByteSpan raw) {
  auto r = byte_codecs::brotli_compress(raw);
  if (!r) return fail(CoreError::internal("brotli compress: " + r.error()));
  return std::move(*r);
}

// Little-endian base-128: seven bits per byte, low bits first, with the high bit set on every byte
// but the last. For example, 300 becomes 0xAC 0x02.
void put_leb128(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads at most ten bytes. The first nine carry 63 bits, and the tenth adds only its lowest bit as
// bit 63. A tenth byte with its high bit set is refused, and running out of stream is reported as
// truncation.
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
  // Layout: a u32 entry count, that many length-prefixed entries, then one section holding the
  // index array. The entries are views into the block, not copies.
  VESK_ASSIGN_OR_RETURN(const uint32_t d, r.u32());
  std::vector<std::string_view> entries;
  // Each entry costs at least its 4-byte length, so the reservation can never exceed what the
  // remaining bytes could actually hold, whatever `d` claims.
  entries.reserve(std::min<size_t>(d, r.remaining() / 4));
  for (uint32_t i = 0; i < d; ++i) {
    VESK_ASSIGN_OR_RETURN(ByteSpan entry, read_section(r));
    entries.emplace_back(reinterpret_cast<const char*>(entry.data()), entry.size());
  }
  VESK_ASSIGN_OR_RETURN(ByteSpan index_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> indexes, read_int_array(index_section, n));
  StringValues out;
  out.offsets.reserve(indexes.size() + 1);
  uint64_t total = 0;
  // The first pass checks every index and sums the lengths, so the output buffer is reserved once
  // before the second pass appends the strings.
  for (uint64_t idx : indexes) {
    if (idx >= entries.size())
      return fail(CoreError::invalid_file("string dict index " + std::to_string(idx) + " out of range"));
    total += entries[idx].size();
  }
  out.data.reserve(total);
  for (uint64_t idx : indexes) out.append(entries[idx]);
  return out;
}

// Layout: the offsets section first, then the compressed data section. RawLz4 and RawZstd pick
// their codec by name, and every other sub-strategy reaching here is unpacked with Brotli.
Result<StringValues> decode_plain(ByteReader& r, uint32_t n, SubStrategy sub, bool to_arrow) {
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  // The error prefix records the sub-strategy and, for Brotli, whether the Arrow path was taken.
  if (offsets.size() != uint64_t(n) + 1) {
    const char* prefix = sub != SubStrategy::RawBrotli ? "string raw_v2 offsets length "
                         : to_arrow                   ? "raw_brotli to_arrow offsets length "
                                                      : "raw_brotli offsets length ";
    return fail(CoreError::invalid_file(prefix + std::to_string(offsets.size()) + " != count+1 " +
                                        std::to_string(uint64_t(n) + 1)));
  }
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  Result<Bytes> data;
  switch (sub) {
    case SubStrategy::RawLz4: data = lz4_unpack(bytes_section); break;
    case SubStrategy::RawZstd: data = zstd_unpack(bytes_section, "zstd data"); break;
    default: data = brotli_unpack(bytes_section); break;
  }
  if (!data) return fail(std::move(data).error());
  return slice_by_offsets(std::move(*data), std::move(offsets),
                          sub == SubStrategy::RawBrotli ? "raw_brotli offsets out of range" : "raw_v2 offsets out of range");
}

Result<StringValues> decode_front_coded(ByteReader& r, uint32_t n) {
  VESK_ASSIGN_OR_RETURN(const uint8_t codec, r.u8());
  // The codec byte follows encode_front_coded: 1 is LZ4, 2 is Zstandard, 3 is Brotli. Any other
  // value is refused before unpacking.
  if (codec < 1 || codec > 3) return fail(CoreError::invalid_file("front-coded: bad codec " + std::to_string(codec)));
  VESK_ASSIGN_OR_RETURN(ByteSpan payload, read_section(r));
  Result<Bytes> stream;
  switch (codec) {
    case 1: stream = lz4_unpack(payload); break;
    case 2: stream = zstd_unpack(payload, "zstd front-coded"); break;
    default: stream = brotli_unpack(payload); break;
  }
  if (!stream) return fail(std::move(stream).error());
  ByteSpan s(*stream);
  StringValues out;
  // Every string costs at least two stream bytes, which bounds what n can make us reserve.
  out.offsets.reserve(std::min<size_t>(n, s.size() / 2) + 1);
  size_t pos = 0;
  uint64_t prev_start = 0, prev_len = 0;
  // Each record is a shared-prefix length, a suffix length and the suffix bytes. Any bytes left in
  // the stream after n records are not read.
  for (uint32_t i = 0; i < n; ++i) {
    VESK_ASSIGN_OR_RETURN(const uint64_t shared, read_leb128(s, pos));
    VESK_ASSIGN_OR_RETURN(const uint64_t rest, read_leb128(s, pos));
    // The suffix length is checked against the stream bytes left before any copy, and the shared
    // length against the previous string's length.
    if (rest > s.size() - pos) return fail(CoreError::invalid_file("front-coded: suffix out of range"));
    if (shared > prev_len) return fail(CoreError::invalid_file("front-coded: shared > prev"));
    const uint64_t start = out.data.size();
    // The shared prefix comes from the previous string, already in the output.
    out.data.resize(start + shared + rest);
    // The source and destination lie in the same buffer, and the resize may have moved it, so the
    // previous string is found by its offset, not a pointer. For example, after "apple", the
    // record (4, 1, "y") copies "appl" and then appends "y".
    if (shared) std::memmove(out.data.data() + start, out.data.data() + prev_start, shared);
    if (rest) std::memcpy(out.data.data() + start + shared, s.data() + pos, rest);
    pos += rest;
    out.offsets.push_back(out.data.size());
    prev_start = start;
    prev_len = shared + rest;
  }
  return out;
}

// Legacy order is reversed: the data section comes before the offsets section. Both use the same
// codec, Zstandard for LegacyZstd and LZ4 otherwise.
Result<StringValues> decode_legacy(ByteReader& r, uint32_t n, SubStrategy sub) {
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  const bool zstd = sub == SubStrategy::LegacyZstd;
  Result<Bytes> data = zstd ? zstd_unpack(bytes_section, "zstd data") : lz4_unpack(bytes_section);
  if (!data) return fail(std::move(data).error());
  Result<Bytes> raw_offsets = zstd ? zstd_unpack(offsets_section, "zstd offsets") : lz4_unpack(offsets_section);
  if (!raw_offsets) return fail(std::move(raw_offsets).error());
  // The offsets are little-endian u32 values. At least n+1 are required, and any extra ones are
  // ignored.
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
  if (declared == ZSTD_CONTENTSIZE_ERROR) return fail(CoreError::internal("zstd dict decompress: Unknown frame descriptor"));
  // Example: a 100-byte frame may declare up to 3407872 bytes. A larger recorded size fails here
  // without allocating.
  const uint64_t plausible = static_cast<uint64_t>(frame.size()) * 32768 + (uint64_t(1) << 17);
  uint64_t capacity;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    // With no recorded size, the buffer is 512 times the frame, but never less than 1 MiB.
    capacity = std::max<uint64_t>(uint64_t(512) * frame.size(), uint64_t(1) << 20);
  } else if (declared <= plausible) {
    capacity = declared;
  } else {
    return fail(CoreError::internal("zstd dict decompress: frame declares " + std::to_string(declared) +
                                    " bytes, more than its length can hold"));
  }
  Bytes out(capacity);
  const size_t n = ZSTD_decompress_usingDDict(dctx.get(), out.data(), out.size(), frame.data(), frame.size(), ddict.get());
  if (ZSTD_isError(n)) return fail(CoreError::internal(std::string("zstd dict decompress: ") + ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

// One-shot compression with a loaded dictionary; records the content size.
Result<Bytes> zstd_dict_pack(ByteSpan raw, ByteSpan dictionary, int level, bool cached) {
  // `cached` only changes the labels in error messages. Every call builds a fresh context and
  // loads the dictionary.
  const char* enc = cached ? "zstd cached dict enc: " : "zstd dict enc: ";
  const char* comp = cached ? "zstd cached dict compress: " : "zstd dict compress: ";
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail(CoreError::internal(std::string(enc) + "Allocation error : not enough memory"));
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  // The level is set before the dictionary is loaded, and the first error stops the sequence.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(cctx.get(), dictionary.data(), dictionary.size());
  if (ZSTD_isError(rc)) return fail(CoreError::internal(std::string(enc) + ZSTD_getErrorName(rc)));
  // The buffer is sized to ZSTD_compressBound so that one call always has room, then shrunk to the
  // compressed length.
  Bytes packed(ZSTD_compressBound(raw.size()));
  const size_t c = ZSTD_compress2(cctx.get(), packed.data(), packed.size(), raw.data(), raw.size());
  if (ZSTD_isError(c)) return fail(CoreError::internal(std::string(comp) + ZSTD_getErrorName(c)));
  packed.resize(c);
  return packed;
}

// A u16 length followed by the serialized table. `mode` decides whether the table bytes may carry
// a trailing excess.
Result<fsst::SymbolTable> read_fsst_table(ByteReader& r, fsst::TableBytes mode) {
  VESK_ASSIGN_OR_RETURN(const uint16_t len, r.u16());
  if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
  VESK_ASSIGN_OR_RETURN(ByteSpan stored, r.bytes(len));
  return fsst::SymbolTable::deserialize(stored, mode);
}

// Checks the offsets over the code bytes, then expands every string with the table.
Result<StringValues> fsst_expand(const fsst::SymbolTable& table, const Bytes& codes, std::vector<uint64_t>& offsets,
                                 const char* out_of_range, bool parallel) {
  // The same checks as slice_by_offsets, but over the code bytes. `parallel` is passed on to
  // decompress_many, and callers supply to_arrow for it.
  if (offsets.empty() || offsets[0] > codes.size()) return fail(CoreError::invalid_file(out_of_range));
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1] || offsets[i] > codes.size()) return fail(CoreError::invalid_file(out_of_range));
  VESK_ASSIGN_OR_RETURN(fsst::DecodedStrings decoded, table.decompress_many(codes, offsets, parallel));
  StringValues out;
  out.data = std::move(decoded.bytes);
  out.offsets = std::move(decoded.offsets);
  return out;
}

// For example, prefix "fsst", found 4 and n 5 give "fsst offsets length 4 != count+1 6".
std::string count_message(const char* prefix, size_t found, uint64_t n) {
  return std::string(prefix) + " offsets length " + std::to_string(found) + " != count+1 " + std::to_string(n + 1);
}

Result<StringValues> decode_fsst(ByteReader& r, uint32_t n, SubStrategy sub, bool to_arrow) {
  // Only FsstBrotli tables are read with trailing bytes allowed, while the LZ4 and Zstandard
  // variants require the table bytes to match exactly.
  const bool brotli = sub == SubStrategy::FsstBrotli;
  VESK_ASSIGN_OR_RETURN(fsst::SymbolTable table,
                        read_fsst_table(r, brotli ? fsst::TableBytes::AllowTrailing : fsst::TableBytes::Exact));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1)
    return fail(CoreError::invalid_file(
        count_message(!brotli ? "fsst" : to_arrow ? "fsst_brotli to_arrow" : "fsst_brotli", offsets.size(), n)));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  Result<Bytes> codes;
  switch (sub) {
    case SubStrategy::FsstLz4: codes = lz4_unpack(bytes_section); break;
    case SubStrategy::FsstZstd: codes = zstd_unpack(bytes_section, "zstd fsst data"); break;
    default: codes = brotli_unpack(bytes_section); break;
  }
  if (!codes) return fail(std::move(codes).error());
  return fsst_expand(table, *codes, offsets, brotli ? "fsst_brotli offsets out of range" : "fsst offsets out of range",
                     to_arrow);
}

// The dictionary section sits between the table and the offsets, in the order
// encode_fsst_with_dictionary writes it.
Result<StringValues> decode_fsst_zstd_dict(ByteReader& r, uint32_t n, bool to_arrow) {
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

// Sections are read in the order compress_with_dictionary writes them: dictionary, offsets, data.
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

// Declared ahead because decode_grouped and decode_cross_column call back into it.
Result<StringValues> decode(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                            int depth = 0);

// The row count n of a string block's header, when the block has one.
std::optional<uint32_t> header_rows(ByteSpan block) {
  // Only a block with the String tag and a full 6-byte header yields a count, and anything else
  // gives nullopt.
  if (block.size() < 6 || block[0] != kTag) return std::nullopt;
  return load_le<uint32_t>(block.data() + 2);
}

Result<StringValues> decode_grouped(ByteReader& r, uint32_t n, bool to_arrow, int depth) {
  if (depth >= kMaxGroupDepth) return fail(CoreError::invalid_file("grouped string blocks nested too deeply"));
  // Layout: a u32 group count, 8 bytes per group (a skipped row count and a u32 length), then the
  // group blocks back to back. The reservation is bounded by remaining / 8 for the same reason as
  // in decode_dictionary.
  VESK_ASSIGN_OR_RETURN(const uint32_t groups, r.u32());
  std::vector<uint32_t> lengths;
  lengths.reserve(std::min<size_t>(groups, r.remaining() / 8));
  for (uint32_t g = 0; g < groups; ++g) {
    VESK_RETURN_IF_ERROR(r.skip(4));  // the group's row count is informational
    VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
    lengths.push_back(len);
  }
  std::vector<ByteSpan> blocks;
  blocks.reserve(lengths.size());
  for (uint32_t len : lengths) {
    if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
    VESK_ASSIGN_OR_RETURN(ByteSpan b, r.bytes(len));
    blocks.push_back(b);
  }
  // The groups are decoded in parallel, so the block's row count is shared out before any of
  // them starts: each group may yield what its own header says, and together no more than n.
  std::vector<uint64_t> bounds(blocks.size(), 0);
  uint64_t announced = 0;
  for (size_t g = 0; g < blocks.size(); ++g) {
    // A group with no readable header gets a bound of 0. Its decode then succeeds only if it
    // declares zero rows; otherwise it is refused.
    bounds[g] = header_rows(blocks[g]).value_or(0);
    announced += bounds[g];
  }
  // For example, n = 10 with groups announcing 6 and 5 gives a total of 11, so the block fails
  // before any group is decoded.
  if (announced > n) return fail(rows_exceed_bound(announced, n));
  std::vector<std::optional<Result<StringValues>>> parts(blocks.size());
  tbb::parallel_for(size_t(0), blocks.size(),
                    [&](size_t g) { parts[g] = decode(blocks[g], to_arrow, std::nullopt, bounds[g], depth + 1); });
  StringValues out;
  size_t total = 0, rows = 0;
  for (auto& p : parts) {
    // All groups finish before any error is looked at, and the first failing group in order
    // decides the error returned.
    if (!*p) return fail(p->error());
    total += (*p)->data.size();
    rows += (*p)->size();
  }
  out.data.reserve(total);
  out.offsets.reserve(rows + 1);
  for (auto& p : parts) {
    const StringValues& part = **p;
    const uint64_t base = out.data.size();
    out.data.insert(out.data.end(), part.data.begin(), part.data.end());
    // Each part's leading offset is skipped, and its other offsets are shifted by the bytes
    // already appended. For example, with 7 bytes written, part offsets 0, 3, 5 add 10 and 12.
    for (size_t i = 1; i < part.offsets.size(); ++i) out.offsets.push_back(base + part.offsets[i]);
  }
  return out;
}

Result<StringValues> decode_cross_column(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows,
                                         int depth) {
  // Without a column, the slice is the first member's rows. With a column, its start and count
  // come from slice_of, and the count is checked against max_rows before the shared inner block is
  // decoded with a limit of k times max_rows.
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
  // The member counts in the header are trusted only up to the number of strings the inner block
  // actually held.
  if (start + count > all.size()) return fail(cross_group_counts_exceed(all.size()));
  StringValues out;
  const uint64_t from = all.offsets[start], to = all.offsets[start + count];
  out.data.assign(all.data.begin() + static_cast<ptrdiff_t>(from), all.data.begin() + static_cast<ptrdiff_t>(to));
  out.offsets.resize(count + 1);
  // The member's strings are copied out and their offsets rebased so the first one is 0.
  for (uint64_t i = 0; i <= count; ++i) out.offsets[i] = all.offsets[start + i] - from;
  return out;
}

Result<StringValues> decode(ByteSpan block, bool to_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                            int depth) {
  if (block.empty() || block[0] != kTag) return fail(CoreError::invalid_file("not a String block"));
  const bool cross = block.size() >= 2 && block[1] == static_cast<uint8_t>(SubStrategy::CrossColumn);
  // A cross-column block is only expanded on the Arrow path. On the values path it reaches the
  // switch below, which does not list it.
  if (cross && to_arrow) return decode_cross_column(block, column, max_rows, depth);
  ByteReader r(block);
  if (block.size() < kHeader) return fail(CoreError::unexpected_eof());
  VESK_RETURN_IF_ERROR(r.skip(1));
  VESK_ASSIGN_OR_RETURN(const uint8_t sub, r.u8());
  VESK_ASSIGN_OR_RETURN(const uint32_t n, r.u32());
  if (n == 0) {
    // For a non-Arrow read with a nonzero sub-strategy byte, a block with no rows must still hold
    // 14 bytes, the length empty_block writes.
    if (!to_arrow && sub != 0 && block.size() < 14) return fail(CoreError::unexpected_eof());
    return StringValues{};
  }
  // The row count is checked before any layout decoder allocates.
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));
  switch (static_cast<SubStrategy>(sub)) {
    case SubStrategy::Dictionary: return decode_dictionary(r, n);
    case SubStrategy::RawLz4:
    case SubStrategy::RawZstd:
    case SubStrategy::RawBrotli: return decode_plain(r, n, static_cast<SubStrategy>(sub), to_arrow);
    case SubStrategy::FrontCoded: return decode_front_coded(r, n);
    case SubStrategy::RawZstdDict: return decode_raw_zstd_dict(r, n);
    case SubStrategy::FsstLz4:
    case SubStrategy::FsstZstd:
    case SubStrategy::FsstBrotli: return decode_fsst(r, n, static_cast<SubStrategy>(sub), to_arrow);
    case SubStrategy::FsstZstdDict: return decode_fsst_zstd_dict(r, n, to_arrow);
    case SubStrategy::Grouped: return decode_grouped(r, n, to_arrow, depth);
    case SubStrategy::LegacyLz4:
    case SubStrategy::LegacyZstd: return decode_legacy(r, n, static_cast<SubStrategy>(sub));
    default: return fail(CoreError::invalid_file("unknown string sub_strategy: " + hex_u8(sub)));
  }
}

}  // namespace

// --- integer arrays -----------------------------------------------------------------------------

Result<Bytes> write_int_array(std::span<const uint64_t> values, Profile profile) {
  // plan_segments splits the values into segments, each with its own strategy. The array is a u32
  // segment count, then per segment a u32 block length, a u32 value count and the block bytes,
  // matching read_int_array's reading order.
  auto plan = classifier::plan_segments(values, 0);
  ByteWriter w;
  w.u32(static_cast<uint32_t>(plan.size()));
  for (const auto& seg : plan) {
    VESK_ASSIGN_OR_RETURN(Bytes block, encode_block(values.subspan(seg.start, seg.end - seg.start), seg.strategy, profile));
    w.u32(static_cast<uint32_t>(block.size()));
    w.u32(static_cast<uint32_t>(seg.end - seg.start));
    w.bytes(ByteSpan(block));
  }
  return std::move(w).finish();
}

// Each block is decoded with the allowance still left under max_values, so the values never add up
// to more than that. A shorter result is possible, and callers compare the count themselves.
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
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// --- encoders -------------------------------------------------------------------------------

Bytes empty_block() {
  // A RawLz4 header with zero rows and two empty section lengths, 14 bytes in all.
  ByteWriter w = start_block(SubStrategy::RawLz4, 0);
  w.u32(0);
  w.u32(0);
  return std::move(w).finish();
}

// Entries appear in order of first appearance. For example, ["b", "a", "b"] gives entries b, a and
// indexes 0, 1, 0. The map keys are views into `strings`, so those strings must outlive this call.
Result<Bytes> encode_dictionary(Strings strings, Profile profile) {
  std::unordered_map<std::string_view, uint32_t> index_of;
  index_of.reserve(strings.size());
  std::vector<std::string_view> entries;
  std::vector<uint64_t> indexes(strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    auto [it, inserted] = index_of.try_emplace(strings[i], static_cast<uint32_t>(entries.size()));
    if (inserted) entries.push_back(strings[i]);
    indexes[i] = it->second;
  }
  ByteWriter w = start_block(SubStrategy::Dictionary, strings.size());
  w.u32(static_cast<uint32_t>(entries.size()));
  // Each entry is written as a u32 length and its bytes, the same form read_section expects in
  // decode_dictionary.
  for (std::string_view e : entries) {
    w.u32(static_cast<uint32_t>(e.size()));
    w.bytes(e);
  }
  VESK_ASSIGN_OR_RETURN(Bytes index_array, write_int_array(indexes, profile));
  put_section(w, index_array);
  return std::move(w).finish();
}

// Archive packs with Zstandard level 9, Brotli with Brotli, and every other profile with
// size-prefixed LZ4. The offsets array follows the same profile, and the offsets section is
// written before the data section.
Result<Bytes> encode_plain(Strings strings, Profile profile) {
  const std::vector<uint64_t> offsets = running_offsets(strings);
  Bytes raw = concatenate(strings, offsets.back());
  SubStrategy sub;
  Bytes packed;
  switch (profile) {
    case Profile::Archive: {
      sub = SubStrategy::RawZstd;
      VESK_ASSIGN_OR_RETURN(packed, zstd_pack(raw, 9, "zstd data"));
      break;
    }
    case Profile::Brotli: {
      sub = SubStrategy::RawBrotli;
      VESK_ASSIGN_OR_RETURN(packed, brotli_pack(raw));
      break;
    }
    default:
      sub = SubStrategy::RawLz4;
      packed = lz4::compress_prepended(raw);
      break;
  }
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(offsets, profile));
  ByteWriter w = start_block(sub, strings.size());
  put_section(w, offset_array);
  put_section(w, packed);
  return std::move(w).finish();
}

// Each string is stored as its shared-prefix length with the previous string, its suffix length
// and the suffix. For example, "apple" then "apply" give 0, 5, "apple", then 4, 1, "y". The first
// string always shares 0.
Result<Bytes> encode_front_coded(Strings strings, Profile profile) {
  Bytes stream;
  std::string_view prev;
  for (std::string_view s : strings) {
    size_t shared = 0;
    const size_t limit = std::min(prev.size(), s.size());
    while (shared < limit && prev[shared] == s[shared]) ++shared;
    put_leb128(stream, shared);
    put_leb128(stream, s.size() - shared);
    stream.insert(stream.end(), s.begin() + static_cast<ptrdiff_t>(shared), s.end());
    prev = s;
  }
  uint8_t codec;
  Bytes packed;
  switch (profile) {
    case Profile::Archive: {
      codec = 2;
      VESK_ASSIGN_OR_RETURN(packed, zstd_pack(stream, 9, "zstd front-coded"));
      break;
    }
    case Profile::Brotli: {
      codec = 3;
      VESK_ASSIGN_OR_RETURN(packed, brotli_pack(stream));
      break;
    }
    default:
      codec = 1;
      packed = lz4::compress_prepended(stream);
      break;
  }
  // The codec byte stands before the packed section so decode_front_coded can choose the unpacker
  // first.
  ByteWriter w = start_block(SubStrategy::FrontCoded, strings.size());
  w.u8(codec);
  put_section(w, packed);
  return std::move(w).finish();
}

// --- trained dictionaries ---------------------------------------------------------------------

std::optional<Bytes> train_dictionary(Strings strings, size_t capacity) {
  // The same training as in the layout writer: nullopt below 512 KiB, below 32 samples, or on a
  // training error. The sample stops just past 1 MiB.
  constexpr uint64_t kMinColumnBytes = 524288;
  constexpr uint64_t kSampleLimit = 1048576;
  constexpr size_t kMinSamples = 32;
  const size_t n = strings.size();
  uint64_t total = 0;
  for (std::string_view s : strings) total += s.size();
  if (total < kMinColumnBytes) return std::nullopt;
  const size_t stride = std::max<size_t>(1, n / 2048);
  Bytes sample;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < n; i += stride) {
    sample.insert(sample.end(), strings[i].begin(), strings[i].end());
    sizes.push_back(strings[i].size());
    if (sample.size() >= kSampleLimit) break;
  }
  if (sizes.size() < kMinSamples) return std::nullopt;
  Bytes dictionary(capacity);
  const size_t got = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), sample.data(), sizes.data(),
                                           static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(got)) return std::nullopt;
  dictionary.resize(got);
  return dictionary;
}

// Sections go dictionary, offsets, data, which is the order decode_raw_zstd_dict reads.
Result<Bytes> compress_with_dictionary(Strings strings, ByteSpan dictionary, int level, bool cached) {
  const std::vector<uint64_t> offsets = running_offsets(strings);
  const Bytes raw = concatenate(strings, offsets.back());
  VESK_ASSIGN_OR_RETURN(Bytes packed, zstd_dict_pack(raw, dictionary, level, cached));
  // The offsets of these blocks are always written as under Archive.
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(offsets, Profile::Archive));
  ByteWriter w = start_block(SubStrategy::RawZstdDict, strings.size());
  put_section(w, dictionary);
  put_section(w, offset_array);
  put_section(w, packed);
  return std::move(w).finish();
}

// --- FSST layouts ---------------------------------------------------------------------------

Result<Bytes> encode_fsst(Strings strings, const fsst::SymbolTable& table, Profile profile) {
  // The profile picks the codec for the FSST codes exactly as encode_plain does for raw bytes. The
  // table goes first behind a u16 length, followed by the code offsets and the packed codes.
  fsst::CompressedStrings compressed = table.compress_many(strings);
  SubStrategy sub;
  Bytes packed;
  switch (profile) {
    case Profile::Archive: {
      sub = SubStrategy::FsstZstd;
      VESK_ASSIGN_OR_RETURN(packed, zstd_pack(compressed.codes, 9, "zstd fsst data"));
      break;
    }
    case Profile::Brotli: {
      sub = SubStrategy::FsstBrotli;
      VESK_ASSIGN_OR_RETURN(packed, brotli_pack(compressed.codes));
      break;
    }
    default:
      sub = SubStrategy::FsstLz4;
      packed = lz4::compress_prepended(compressed.codes);
      break;
  }
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(compressed.offsets, profile));
  ByteWriter w = start_block(sub, strings.size());
  Bytes stored = table.serialize();
  w.u16(static_cast<uint16_t>(stored.size()));
  w.bytes(ByteSpan(stored));
  put_section(w, offset_array);
  put_section(w, packed);
  return std::move(w).finish();
}

Result<Bytes> encode_fsst_with_dictionary(Strings strings, const fsst::SymbolTable& table, ByteSpan dictionary) {
  // Always level 9 Zstandard with the dictionary, with offsets under Archive. The dictionary
  // section comes right after the table.
  fsst::CompressedStrings compressed = table.compress_many(strings);
  VESK_ASSIGN_OR_RETURN(Bytes packed, zstd_dict_pack(compressed.codes, dictionary, 9, false));
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(compressed.offsets, Profile::Archive));
  ByteWriter w = start_block(SubStrategy::FsstZstdDict, strings.size());
  Bytes stored = table.serialize();
  w.u16(static_cast<uint16_t>(stored.size()));
  w.bytes(ByteSpan(stored));
  put_section(w, dictionary);
  put_section(w, offset_array);
  put_section(w, packed);
  return std::move(w).finish();
}

// --- layout selection -------------------------------------------------------------------------

namespace {

// Above a million rows, compress splits the column into groups of 500000 rows. For example,
// 1200001 rows give groups of 500000, 500000 and 200001.
constexpr size_t kMaxUngroupedRows = 1000000;
constexpr size_t kRowsPerLargeGroup = 500000;

// Compressed length under the profile's probe codec; only the length is kept.
Result<uint64_t> probe_size(ByteSpan raw, Profile profile) {
  switch (profile) {
    case Profile::Archive: {
      auto z = byte_codecs::zstd_compress(raw, 9);
      if (!z) return fail(CoreError::internal("zstd probe: " + z.error()));
      return z->size();
    }
    case Profile::Brotli: {
      // Under the Brotli profile, sizes are measured with Zstandard level 3 as a proxy, not with
      // Brotli itself.
      auto z = byte_codecs::zstd_compress(raw, 3);
      if (!z) return fail(CoreError::internal("zstd proxy probe: " + z.error()));
      return z->size();
    }
    default: return lz4::compress_prepended(raw).size();
  }
}

uint64_t total_bytes(Strings strings) {
  uint64_t total = 0;
  for (std::string_view s : strings) total += s.size();
  return total;
}

// Each group is compressed in parallel by compress, which may choose a different layout per group.
// Errors are checked in group order after all tasks end. The layout (row count and length per
// group, then the blocks) is what decode_grouped reads.
Result<Bytes> encode_grouped(Strings strings, size_t rows_per_group, Profile profile) {
  const size_t n = strings.size();
  const size_t groups = (n + rows_per_group - 1) / rows_per_group;
  std::vector<std::optional<Result<Bytes>>> blocks(groups);
  tbb::parallel_for(size_t(0), groups, [&](size_t g) {
    const size_t start = g * rows_per_group;
    blocks[g] = compress(strings.subspan(start, std::min(rows_per_group, n - start)), profile);
  });
  ByteWriter w = start_block(SubStrategy::Grouped, n);
  w.u32(static_cast<uint32_t>(groups));
  for (size_t g = 0; g < groups; ++g) {
    if (!*blocks[g]) return fail(blocks[g]->error());
    w.u32(static_cast<uint32_t>(std::min(rows_per_group, n - g * rows_per_group)));
    w.u32(static_cast<uint32_t>((*blocks[g])->size()));
  }
  for (auto& b : blocks) w.bytes(ByteSpan(**b));
  return std::move(w).finish();
}

// Bytes are compared as unsigned, so bytes of 0x80 and above sort after ASCII whatever the
// signedness of char.
bool byte_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
}

// Counts exactly up to 4096 strings. Beyond that, it samples the first 1024 and every (n/1024)-th
// string after them; for example, n = 8192 gives 1024 + 896 samples. An exact recount runs only
// when the estimate falls between 0.2 and 0.4, near the 0.3 dictionary cutoff.
double distinct_ratio(Strings strings) {
  const size_t n = strings.size();
  auto count_distinct = [&](auto&& visit) {
    std::unordered_set<std::string_view> seen;
    visit([&](std::string_view s) { seen.insert(s); });
    return seen.size();
  };
  if (n <= 4096) {
    size_t k = count_distinct([&](auto add) {
      for (auto s : strings) add(s);
    });
    return static_cast<double>(k) / static_cast<double>(n);
  }
  const size_t step = n / 1024;
  size_t k = count_distinct([&](auto add) {
    for (size_t i = 0; i < 1024; ++i) add(strings[i]);
    for (size_t i = 1024; i < n; i += step) add(strings[i]);
  });
  const double estimate = static_cast<double>(k) / static_cast<double>((n - 1024) / step + 1024);
  if (estimate < 0.2 || estimate > 0.4) return estimate;
  size_t exact = count_distinct([&](auto add) {
    for (auto s : strings) add(s);
  });
  return static_cast<double>(exact) / static_cast<double>(n);
}

}  // namespace

Result<Bytes> compress(Strings strings, Profile profile) {
  const size_t n = strings.size();
  if (n == 0) return empty_block();
  // Very large columns go straight to grouping without any probing of their own, and each group is
  // then probed separately.
  if (n > kMaxUngroupedRows) return encode_grouped(strings, kRowsPerLargeGroup, profile);
  const uint64_t total = total_bytes(strings);

  // Brotli columns of over 1 MiB are split so each worker gets about 256 KiB to 1 MiB. For
  // example, 1.5 MiB across 16 workers clamps the target to 256 KiB, giving 6 groups, each of at
  // least 256 rows.
  if (profile == Profile::Brotli && n >= 1025 && total > 1048576) {
    const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
    const uint64_t target = std::clamp<uint64_t>(total / workers, 262144, 1048576);
    uint64_t count = (total + target - 1) / target;
    // A count of 1 or 2 becomes 2, so this path always yields at least two groups.
    if (count < 3) count = 2;
    const size_t rows = std::max<size_t>((n + count - 1) / count, 256);
    return encode_grouped(strings, rows, profile);
  }

  // Sorted data with long shared prefixes: front coding, when a trial on the head beats the
  // plain probe by more than 5%.
  if (n >= 8) {
    // Front coding is only tried when at least 98% of adjacent pairs among the first 16384 strings
    // are non-decreasing and they share at least 8 bytes of prefix on average. The trial block is
    // returned as-is when the head is the whole column.
    const size_t m = std::min<size_t>(n, 16384);
    size_t ordered = 0;
    uint64_t shared = 0;
    for (size_t i = 1; i < m; ++i) {
      std::string_view a = strings[i - 1], b = strings[i];
      if (!byte_less(b, a)) ++ordered;
      size_t k = 0;
      const size_t limit = std::min(a.size(), b.size());
      while (k < limit && a[k] == b[k]) ++k;
      shared += k;
    }
    const double pairs = static_cast<double>(m - 1);
    if (static_cast<double>(ordered) / pairs >= 0.98 && static_cast<double>(shared) / pairs >= 8.0) {
      Strings head = strings.first(m);
      VESK_ASSIGN_OR_RETURN(Bytes trial, encode_front_coded(head, profile));
      VESK_ASSIGN_OR_RETURN(const uint64_t probe, probe_size(concatenate(head, total_bytes(head)), profile));
      if (0.95 * static_cast<double>(probe) > static_cast<double>(trial.size())) {
        if (m == n) return trial;
        return encode_front_coded(strings, profile);
      }
    }
  }

  // Up to 30% distinct values choose the dictionary layout. Below that, columns under 64 KiB go
  // plain without any FSST training.
  if (distinct_ratio(strings) <= 0.3) return encode_dictionary(strings, profile);
  if (total < 65536) return encode_plain(strings, profile);

  // FSST table from a strided sample of at most 4096 strings and about 16 KiB.
  const size_t stride = n < 4096 ? 1 : n / 4096;
  std::vector<std::string_view> sample;
  uint64_t sampled = 0;
  for (size_t i = 0; i < n && sample.size() < 4096; i += stride) {
    sample.push_back(strings[i]);
    sampled += strings[i].size();
    if (sampled > 16383) break;
  }
  const fsst::SymbolTable table = fsst::SymbolTable::train(sample);

  // All probes run on the first 1024 rows: `a` measures raw bytes, `b` the FSST codes under the
  // profile's codec, and `c` the code length. FSST counts as weak when it shrinks the raw rows by
  // less than 1.25 times; for example, 1000 raw bytes coded to 850 give 1.18.
  Strings probe_rows = strings.first(std::min<size_t>(n, 1024));
  const uint64_t raw_len = total_bytes(probe_rows);
  const Bytes raw = concatenate(probe_rows, raw_len);
  const fsst::CompressedStrings coded = table.compress_many(probe_rows, false);
  VESK_ASSIGN_OR_RETURN(const uint64_t a, probe_size(raw, profile));
  VESK_ASSIGN_OR_RETURN(const uint64_t b, probe_size(coded.codes, profile));
  const uint64_t c = coded.codes.size();
  const bool fsst_weak = c != 0 && static_cast<double>(raw_len) / static_cast<double>(c) < 1.25;

  std::optional<Bytes> dictionary;
  std::optional<uint64_t> d_raw, d_fsst;
  // A dictionary is trained only under Archive for columns of at least 512 KiB. Its trial sizes on
  // the probe rows stay unset when a trial pack fails.
  if (profile == Profile::Archive && total >= 524288) {
    dictionary = train_dictionary(strings, kBlockDictionaryCapacity);
    if (dictionary) {
      if (auto z = zstd_dict_pack(raw, *dictionary, 9, false)) d_raw = z->size();
      if (auto z = zstd_dict_pack(coded.codes, *dictionary, 9, false)) d_fsst = z->size();
    }
  }
  const double da = static_cast<double>(a), db = static_cast<double>(b);
  // FSST needs its probe under 95% of the raw probe. A dictionary variant then needs under 97% of
  // the probe it competes with. For example, a = 1000 and b = 900 pick FSST, and d_fsst = 870
  // (below 873) adds the dictionary.
  if (db < 0.95 * da) {
    if (fsst_weak) {
      if (dictionary && d_raw) return 0.97 * da > static_cast<double>(*d_raw) ? compress_with_dictionary(strings, *dictionary, 9, false)
                                                                           : encode_plain(strings, profile);
      return encode_plain(strings, profile);
    }
    if (dictionary && d_fsst)
      return 0.97 * db > static_cast<double>(*d_fsst) ? encode_fsst_with_dictionary(strings, table, *dictionary)
                                                    : encode_fsst(strings, table, profile);
    return encode_fsst(strings, table, profile);
  }
  if (dictionary && d_raw && 0.97 * da > static_cast<double>(*d_raw))
    return compress_with_dictionary(strings, *dictionary, 9, false);
  return encode_plain(strings, profile);
}

// Splits the members into the fewest runs of at most kMaxCrossGroupMembers each. Run sizes differ
// by at most one, with the larger runs first. Zero members give no runs.
std::vector<size_t> split_cross_group(size_t members) {
  std::vector<size_t> runs;
  if (members == 0) return runs;
  const size_t count = (members + kMaxCrossGroupMembers - 1) / kMaxCrossGroupMembers;
  for (size_t i = 0; i < count; ++i) runs.push_back(members / count + (i < members % count ? 1 : 0));
  return runs;
}

Result<Bytes> compress_columns(std::span<const std::pair<uint16_t, Strings>> columns, Profile profile) {
  if (columns.empty()) return fail(CoreError::internal("cross-column group: empty"));
  VESK_ASSERT(columns.size() <= kMaxCrossGroupMembers, "cross-column group of more than 255 members");
  std::vector<std::string_view> all;
  for (const auto& [id, strings] : columns) all.insert(all.end(), strings.begin(), strings.end());
  // All members' strings are compressed as one column, in member order. That order, together with
  // the stored counts, is what slice_of later uses to find each member's rows.
  VESK_ASSIGN_OR_RETURN(Bytes inner, compress(all, profile));
  // After the header come a u8 member count, one u16 id per member, one u32 row count per member
  // and the inner block as a section.
  ByteWriter w = start_block(SubStrategy::CrossColumn, all.size());
  w.u8(static_cast<uint8_t>(columns.size()));
  for (const auto& [id, strings] : columns) w.u16(id);
  for (const auto& [id, strings] : columns) w.u32(static_cast<uint32_t>(strings.size()));
  put_section(w, inner);
  return std::move(w).finish();
}

// --- cross-column group header -------------------------------------------------------------------

Result<CrossGroupHeader> parse_cross_group_header(ByteSpan block) {
  if (block.size() < 2 || block[0] != kTag || block[1] != static_cast<uint8_t>(SubStrategy::CrossColumn))
    return fail(CoreError::invalid_file("not a cross-column group block"));
  // The header must go beyond the first 6 bytes to hold the member count. Zero members are
  // refused, which keeps inner_row_limit from ever dividing by zero.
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

// A member's start is the sum of the counts listed before it. For example, ids 7 and 9 with counts
// 3 and 5 give slice_of(9) = (3, 5). For a repeated id, the first listing wins.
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

// Returns k times the member row limit, saturating at UINT64_MAX. For example, 3 members with 1000
// rows give 3000.
uint64_t CrossGroupHeader::inner_row_limit(uint64_t member_rows) const {
  const uint64_t k = column_ids.size();
  return member_rows > UINT64_MAX / k ? UINT64_MAX : member_rows * k;
}

// The values path: no column selection, and cross-column blocks are not expanded.
Result<StringValues> decompress_values(ByteSpan block, uint64_t max_rows) {
  return decode(block, false, std::nullopt, max_rows);
}

// The Arrow path: FSST expansion may run in parallel, and a cross-column block returns only the
// rows of `column`, or its first member when none is given.
Result<StringValues> decompress_for_arrow(ByteSpan block, std::optional<uint16_t> column, uint64_t max_rows) {
  return decode(block, true, column, max_rows);
}

}  // namespace vesk::string_compressor
