// Plain layouts: offsets as an integer array and the concatenated strings compressed by the
// profile's codec (raw_v2 with LZ4 or Zstandard, sub-strategies 7 and 8; raw_brotli, 16).
#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

Status write_plain(Strings strings, const LayoutOptions& options, BlockSink& sink) {
  const std::vector<uint64_t> offsets = running_offsets(strings);
  const Bytes raw = concatenate(strings, offsets.back());
  SubStrategy sub;
  Bytes packed;
  switch (options.profile) {
    case Profile::Archive: {
      sub = SubStrategy::RawZstd;
      VESK_ASSIGN_OR_RETURN(packed, zstd_pack(raw, options.zstd_level, "zstd data", options.zstd_min_match));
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
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(offsets, options.profile, options.selection));
  sink.header(sub, strings.size());
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

Result<Bytes> encode_plain(Strings strings, Profile profile) {
  return encode_layout(LayoutId::Plain, strings, LayoutOptions{.profile = profile});
}

Bytes empty_block() {
  BlockSink w = BlockSink::writing();
  w.header(SubStrategy::RawLz4, 0);
  w.u32(0);
  w.u32(0);
  return std::move(w).finish();
}

}  // namespace vesk::string_compressor
