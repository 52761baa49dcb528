// Plain layouts: offsets as an integer array and the concatenated strings compressed by one
// codec (raw_v2 with LZ4 or Zstandard, layouts 7 and 8; raw_brotli, 16). Also the legacy plain
// layouts (1 and 2), which are read but no longer written.
#include <string>

#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

// The offsets are taken before the bytes are concatenated because their last entry is used as the
// total length to size the concatenation.
Status write_plain(Strings strings, StringLayout id, const LayoutOptions& options, BlockSink& sink) {
  const std::vector<uint64_t> offsets = running_offsets(strings);
  const Bytes raw = concatenate(strings, offsets.back());
  Bytes packed;
  // Only RawZstd and RawBrotli are named here. Every other id, RawLz4 included, falls to the LZ4
  // branch, which prepends the raw length.
  switch (id) {
    case StringLayout::RawZstd: {
      VESK_ASSIGN_OR_RETURN(packed, zstd_pack(raw, options.zstd_level, "zstd data", options.zstd_min_match));
      break;
    }
    case StringLayout::RawBrotli: {
      VESK_ASSIGN_OR_RETURN(packed, brotli_pack(raw));
      break;
    }
    default:
      packed = lz4::compress_prepended(raw);
      break;
  }
  // The offset array is encoded after the bytes are packed but is written first. The section order
  // below must match read_plain, which reads the offsets section before the bytes section.
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(offsets, options.profile, options.selection));
  sink.header(id, strings.size());
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

// Only the profile is set in the options, so the Zstandard level and minimum match keep the
// LayoutOptions member defaults.
Result<Bytes> encode_plain(Strings strings, Profile profile) {
  return encode_layout(plain_layout(profile), strings, LayoutOptions{.profile = profile});
}

Bytes empty_block() {
  // The two zero words after the header pad the block to the 14 bytes that decode_parts requires
  // of a non-zero layout with no rows when it decodes values.
  BlockSink w = BlockSink::writing();
  w.header(StringLayout::RawLz4, 0);
  w.u32(0);
  w.u32(0);
  return std::move(w).finish();
}

Result<StringParts> read_plain(ByteReader& r, uint32_t n, const LayoutRead& read) {
  // The Brotli flag only picks the error texts. Choosing the decompressor is left to the switch
  // below.
  const bool brotli = read.layout == StringLayout::RawBrotli;
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  // Passing n + 1 as the bound makes an array that yields too many offsets fail inside
  // read_int_array. The check that follows catches one that yields too few: for n = 3, anything
  // other than 4 offsets fails.
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1)
    return fail(offsets_count_error(!brotli         ? "string raw_v2"
                                    : read.to_arrow ? "raw_brotli to_arrow"
                                                    : "raw_brotli",
                                    offsets.size(), n));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  Result<Bytes> data;
  switch (read.layout) {
    case StringLayout::RawLz4:
      data = lz4_unpack(bytes_section);
      break;
    case StringLayout::RawZstd:
      data = zstd_unpack(bytes_section, "zstd data");
      break;
    // Any layout other than RawLz4 and RawZstd that reaches this decoder is unpacked as Brotli.
    default:
      data = brotli_unpack(bytes_section);
      break;
  }
  if (!data) return fail(std::move(data).error());
  return one_part(slice_by_offsets(std::move(*data), std::move(offsets),
                                   brotli ? "raw_brotli offsets out of range" : "raw_v2 offsets out of range"));
}

Result<StringParts> read_legacy(ByteReader& r, uint32_t n, const LayoutRead& read) {
  // Legacy blocks store the bytes section before the offsets section, the reverse of read_plain.
  // Their offsets are compressed raw little-endian 32-bit words rather than an integer array.
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  const bool zstd = read.layout == StringLayout::LegacyZstd;
  Result<Bytes> data = zstd ? zstd_unpack(bytes_section, "zstd data") : lz4_unpack(bytes_section);
  if (!data) return fail(std::move(data).error());
  Result<Bytes> raw_offsets = zstd ? zstd_unpack(offsets_section, "zstd offsets") : lz4_unpack(offsets_section);
  if (!raw_offsets) return fail(std::move(raw_offsets).error());
  // Trailing bytes that do not fill a word are dropped. For example, 18 bytes give 4 offsets,
  // enough for at most 3 strings; any extra offsets beyond n + 1 are ignored.
  const size_t count = raw_offsets->size() / 4;
  if (count < uint64_t(n) + 1)
    return fail(CoreError::invalid_file("legacy raw offsets: " + std::to_string(count) + " offsets for " +
                                        std::to_string(n) + " strings"));
  std::vector<uint64_t> offsets(uint64_t(n) + 1);
  // The count check above guarantees that the n + 1 words read here lie inside the decompressed
  // buffer.
  for (size_t i = 0; i <= n; ++i) offsets[i] = load_le<uint32_t>(raw_offsets->data() + 4 * i);
  return one_part(slice_by_offsets(std::move(*data), std::move(offsets), "legacy raw offsets out of range"));
}

}  // namespace vesk::string_compressor
