// Layouts that carry a trained Zstandard dictionary: raw_zstd_dict (11), the concatenated
// strings, and fsst_zstd_dict (12), the concatenated FSST codes, each compressed with the
// dictionary stored in the block. Their offsets are always written as under Archive.
#include <zdict.h>

#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

std::optional<Bytes> train_dictionary(Strings strings, size_t capacity) {
  constexpr uint64_t kMinColumnBytes = 524288;
  constexpr uint64_t kSampleLimit = 1048576;
  constexpr size_t kMinSamples = 32;
  const size_t n = strings.size();
  if (total_bytes(strings) < kMinColumnBytes) return std::nullopt;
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

namespace {

Status write_raw_with_dictionary(Strings strings, ByteSpan dictionary, int level, bool cached, Selection selection,
                                 BlockSink& sink) {
  const std::vector<uint64_t> offsets = running_offsets(strings);
  const Bytes raw = concatenate(strings, offsets.back());
  VESK_ASSIGN_OR_RETURN(Bytes packed, zstd_dict_pack(raw, dictionary, level, cached));
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(offsets, Profile::Archive, selection));
  sink.header(SubStrategy::RawZstdDict, strings.size());
  sink.section(dictionary);
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

}  // namespace

Status write_raw_zstd_dict(Strings strings, const LayoutOptions& options, BlockSink& sink) {
  VESK_ASSERT(options.dictionary.has_value(), "raw_zstd_dict layout without a dictionary");
  return write_raw_with_dictionary(strings, *options.dictionary, 9, false, options.selection, sink);
}

Status write_fsst_zstd_dict(Strings strings, const LayoutOptions& options, BlockSink& sink) {
  VESK_ASSERT(options.table != nullptr && options.dictionary.has_value(),
              "fsst_zstd_dict layout without a symbol table or dictionary");
  fsst::CompressedStrings compressed = options.table->compress_many(strings);
  VESK_ASSIGN_OR_RETURN(Bytes packed, zstd_dict_pack(compressed.codes, *options.dictionary, 9, false));
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(compressed.offsets, Profile::Archive, options.selection));
  sink.header(SubStrategy::FsstZstdDict, strings.size());
  Bytes stored = options.table->serialize();
  sink.u16(static_cast<uint16_t>(stored.size()));
  sink.bytes(ByteSpan(stored));
  sink.section(*options.dictionary);
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

Result<Bytes> compress_with_dictionary(Strings strings, ByteSpan dictionary, int level, bool cached) {
  BlockSink sink = BlockSink::writing();
  VESK_RETURN_IF_ERROR(write_raw_with_dictionary(strings, dictionary, level, cached, Selection::Specified, sink));
  return std::move(sink).finish();
}

Result<Bytes> encode_fsst_with_dictionary(Strings strings, const fsst::SymbolTable& table, ByteSpan dictionary) {
  return encode_layout(LayoutId::FsstZstdDict, strings, LayoutOptions{.table = &table, .dictionary = dictionary});
}

}  // namespace vesk::string_compressor
