// FSST layouts: every string rewritten with a trained symbol table, offsets over the rewritten
// strings as an integer array, their concatenation compressed by one codec (fsst with LZ4 or
// Zstandard, layouts 9 and 10; fsst_brotli, 17). The symbol table is stored with a u16 length.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

// The block after the common header holds the u16 table length, the serialized table, the offsets
// section (n + 1 offsets over the code bytes) and the packed code section. Compression and the
// offset array come first, so a failure in either returns before anything reaches the sink.
Status write_fsst(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink) {
  VESK_ASSERT(options.table != nullptr, "fsst layout without a symbol table");
  const fsst::SymbolTable& table = *options.table;
  fsst::CompressedStrings compressed = table.compress_many(strings);
  Bytes packed;
  switch (id) {
    case StringLayout::FsstZstd: {
      VESK_ASSIGN_OR_RETURN(packed,
                            zstd_pack(compressed.codes, options.zstd_level, "zstd fsst data", options.zstd_min_match));
      break;
    }
    case StringLayout::FsstBrotli: {
      VESK_ASSIGN_OR_RETURN(packed, brotli_pack(compressed.codes));
      break;
    }
    // FsstLz4, and any other id that reaches here, takes the LZ4 path through
    // lz4::compress_prepended.
    default:
      packed = lz4::compress_prepended(compressed.codes);
      break;
  }
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(compressed.offsets, options.profile, options.selection));
  sink.header(id, strings.size());
  Bytes stored = table.serialize();
  // A stored table is at most kMaxTableBytes (2296) bytes, so this u16 cast never truncates.
  sink.u16(static_cast<uint16_t>(stored.size()));
  sink.bytes(ByteSpan(stored));
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

// Uses the profile's FSST layout with the default options otherwise: Specified selection,
// Zstandard level 9 and no minimum match.
Result<Bytes> encode_fsst(Strings strings, const fsst::SymbolTable& table, Profile profile) {
  return encode_layout(fsst_layout(profile), strings, LayoutOptions{.profile = profile, .table = &table});
}

Result<fsst::SymbolTable> read_fsst_table(ByteReader& r, fsst::TableBytes mode) {
  VESK_ASSIGN_OR_RETURN(const uint16_t len, r.u16());
  // The length is checked before reading, so a short block reports BufferOverflow with the end the
  // table would need (position + len) against the block size.
  if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
  VESK_ASSIGN_OR_RETURN(ByteSpan stored, r.bytes(len));
  return fsst::SymbolTable::deserialize(stored, mode);
}

namespace {

// Strings per task when an FSST block is expanded in parallel.
constexpr size_t kFsstChunkStrings = 16384;

}  // namespace

Result<StringParts> fsst_expand(const fsst::SymbolTable& table, const Bytes& codes, std::vector<uint64_t>& offsets,
                                const char* out_of_range, bool parallel) {
  // The offsets must be non-decreasing and lie within the decoded code bytes. An empty list also
  // fails, since n + 1 values are needed.
  if (offsets.empty() || offsets[0] > codes.size()) return fail(CoreError::invalid_file(out_of_range));
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1] || offsets[i] > codes.size()) return fail(CoreError::invalid_file(out_of_range));
  const size_t n = offsets.size() - 1;
  // Without parallelism, or below kParallelThreshold strings, one chunk takes every string. max(n,
  // 1) keeps the divisor nonzero for n = 0, which gives zero chunks. Example: 40,000 strings in
  // parallel give chunks of 16,384, so 3 chunks, the last with 7,232 strings.
  const size_t chunk = parallel && n >= fsst::kParallelThreshold ? kFsstChunkStrings : std::max<size_t>(n, 1);
  const size_t chunks = (n + chunk - 1) / chunk;
  const std::span<const uint64_t> all(offsets);
  // Each chunk has one slot, written only by its own task, so the tasks need no lock.
  std::vector<std::optional<Result<StringValues>>> decoded(chunks);
  tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
    const size_t begin = c * chunk;
    // Each chunk takes count + 1 offsets and shares its boundary offsets with its neighbours. The
    // offsets index the whole code buffer, and each chunk decodes sequentially inside its task.
    // For the last chunk above, begin is 32,768 and the span holds 7,233 offsets.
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
    // Every slot has been filled once parallel_for returns, so each optional holds a result;
    // errors are taken in chunk order.
    if (!*d) return fail(d->error());
    parts.push_back(std::move(**d));
  }
  // With no strings there are no chunks, so one empty part is returned rather than none.
  if (parts.empty()) parts.emplace_back();
  return parts;
}

Result<StringParts> read_fsst(ByteReader& r, uint32_t n, const LayoutRead& read) {
  // Only fsst_brotli tolerates bytes after the last stored symbol within the u16 table length. The
  // LZ4 and Zstandard variants need an exact fit.
  const bool brotli = read.layout == StringLayout::FsstBrotli;
  VESK_ASSIGN_OR_RETURN(fsst::SymbolTable table,
                        read_fsst_table(r, brotli ? fsst::TableBytes::AllowTrailing : fsst::TableBytes::Exact));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  // The count is checked here even though read_int_array was asked for n + 1 values. The message
  // prefix names the layout and, for fsst_brotli, the Arrow entry point.
  if (offsets.size() != uint64_t(n) + 1)
    return fail(offsets_count_error(!brotli         ? "fsst"
                                    : read.to_arrow ? "fsst_brotli to_arrow"
                                                    : "fsst_brotli",
                                    offsets.size(), n));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  Result<Bytes> codes;
  switch (read.layout) {
    case StringLayout::FsstLz4:
      codes = lz4_unpack(bytes_section);
      break;
    case StringLayout::FsstZstd:
      codes = zstd_unpack(bytes_section, "zstd fsst data");
      break;
    // FsstBrotli; the layout table routes only the three FSST layouts to read_fsst.
    default:
      codes = brotli_unpack(bytes_section);
      break;
  }
  if (!codes) return fail(std::move(codes).error());
  // Parallel expansion is requested only for the Arrow-facing entry point.
  return fsst_expand(table, *codes, offsets, brotli ? "fsst_brotli offsets out of range" : "fsst offsets out of range",
                     read.to_arrow);
}

}  // namespace vesk::string_compressor
