// FSST layouts: every string rewritten with a trained symbol table, offsets over the rewritten
// strings as an integer array, their concatenation compressed by the profile's codec (fsst with
// LZ4 or Zstandard, sub-strategies 9 and 10; fsst_brotli, 17).
#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

Status write_fsst(Strings strings, const LayoutOptions& options, BlockSink& sink) {
  VESK_ASSERT(options.table != nullptr, "fsst layout without a symbol table");
  const fsst::SymbolTable& table = *options.table;
  fsst::CompressedStrings compressed = table.compress_many(strings);
  SubStrategy sub;
  Bytes packed;
  switch (options.profile) {
    case Profile::Archive: {
      sub = SubStrategy::FsstZstd;
      VESK_ASSIGN_OR_RETURN(packed,
                            zstd_pack(compressed.codes, options.zstd_level, "zstd fsst data", options.zstd_min_match));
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
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(compressed.offsets, options.profile, options.selection));
  sink.header(sub, strings.size());
  Bytes stored = table.serialize();
  sink.u16(static_cast<uint16_t>(stored.size()));
  sink.bytes(ByteSpan(stored));
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

Result<Bytes> encode_fsst(Strings strings, const fsst::SymbolTable& table, Profile profile) {
  return encode_layout(LayoutId::Fsst, strings, LayoutOptions{.profile = profile, .table = &table});
}

}  // namespace vesk::string_compressor
