// Layouts that carry a trained Zstandard dictionary: raw_zstd_dict (11), the concatenated
// strings, and fsst_zstd_dict (12), the concatenated FSST codes, each compressed with the
// dictionary stored in the block. Their offsets are always written as under Archive.
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

// Returns nullopt when the column holds under 512 KiB in all, when fewer than 32 strings were
// sampled, or when Zstandard training reports an error. Otherwise the dictionary buffer is
// allocated at `capacity` and shrunk to the length training actually wrote.
std::optional<Bytes> train_dictionary(Strings strings, size_t capacity) {
  constexpr uint64_t kMinColumnBytes = 524288;
  constexpr uint64_t kSampleLimit = 1048576;
  constexpr size_t kMinSamples = 32;
  const size_t n = strings.size();
  if (total_bytes(strings) < kMinColumnBytes) return std::nullopt;
  // The sample takes every stride-th string. For example, 10000 strings give a stride of 4 and up
  // to 2500 samples, while fewer than 4096 strings give a stride of 1 and sample every string.
  const size_t stride = std::max<size_t>(1, n / 2048);
  Bytes sample;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < n; i += stride) {
    sample.insert(sample.end(), strings[i].begin(), strings[i].end());
    sizes.push_back(strings[i].size());
    // The size check comes after the insert, so the string that crosses 1 MiB is still kept and
    // the sample can end a little past the limit.
    if (sample.size() >= kSampleLimit) break;
  }
  if (sizes.size() < kMinSamples) return std::nullopt;
  Bytes dictionary(capacity);
  // ZDICT_trainFromBuffer needs the sample bytes laid end to end and one length per sample, which
  // is why `sizes` is kept in step with `sample`.
  const size_t got = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), sample.data(), sizes.data(),
                                           static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(got)) return std::nullopt;
  dictionary.resize(got);
  return dictionary;
}

namespace {

// Writes the header, then three sections in this order: dictionary, offsets, packed data.
// read_raw_zstd_dict reads them back in the same order. There are n+1 offsets, starting at 0, and
// the last one equals the concatenated length handed to the packer.
Status write_raw_with_dictionary(Strings strings, ByteSpan dictionary, int level, bool cached, Selection selection,
                                 BlockSink& sink) {
  const std::vector<uint64_t> offsets = running_offsets(strings);
  const Bytes raw = concatenate(strings, offsets.back());
  VESK_ASSIGN_OR_RETURN(Bytes packed, zstd_dict_pack(raw, dictionary, level, cached));
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(offsets, Profile::Archive, selection));
  sink.header(StringLayout::RawZstdDict, strings.size());
  sink.section(dictionary);
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

}  // namespace

// The layout argument is ignored. The dictionary must already be set in the options. Data is
// packed at level 9 with the uncached labels in error messages.
Status write_raw_zstd_dict(Strings strings, StringLayout, const LayoutOptions& options, BlockSink& sink) {
  VESK_ASSERT(options.dictionary.has_value(), "raw_zstd_dict layout without a dictionary");
  return write_raw_with_dictionary(strings, *options.dictionary, 9, false, options.selection, sink);
}

// The strings become FSST codes first, and only those codes are packed with the dictionary. The
// stored offsets are the code offsets from compress_many, not the string offsets.
Status write_fsst_zstd_dict(Strings strings, StringLayout, const LayoutOptions& options, BlockSink& sink) {
  VESK_ASSERT(options.table != nullptr && options.dictionary.has_value(),
              "fsst_zstd_dict layout without a symbol table or dictionary");
  fsst::CompressedStrings compressed = options.table->compress_many(strings);
  VESK_ASSIGN_OR_RETURN(Bytes packed, zstd_dict_pack(compressed.codes, *options.dictionary, 9, false));
  VESK_ASSIGN_OR_RETURN(Bytes offset_array, write_int_array(compressed.offsets, Profile::Archive, options.selection));
  sink.header(StringLayout::FsstZstdDict, strings.size());
  // The serialized symbol table goes before the sections, behind a u16 length, because
  // read_fsst_zstd_dict expects the table first and then the dictionary, offsets and data
  // sections.
  Bytes stored = options.table->serialize();
  sink.u16(static_cast<uint16_t>(stored.size()));
  sink.bytes(ByteSpan(stored));
  sink.section(*options.dictionary);
  sink.section(offset_array);
  sink.section(packed);
  return {};
}

// Writes into a fresh in-memory sink with Selection::Specified. Any error from the writer returns
// before finish, so no partial block ever leaves this function.
Result<Bytes> compress_with_dictionary(Strings strings, ByteSpan dictionary, int level, bool cached) {
  BlockSink sink = BlockSink::writing();
  VESK_RETURN_IF_ERROR(write_raw_with_dictionary(strings, dictionary, level, cached, Selection::Specified, sink));
  return std::move(sink).finish();
}

// Goes through encode_layout with both the table and the dictionary set, which satisfies the
// assertion in write_fsst_zstd_dict.
Result<Bytes> encode_fsst_with_dictionary(Strings strings, const fsst::SymbolTable& table, ByteSpan dictionary) {
  return encode_layout(StringLayout::FsstZstdDict, strings, LayoutOptions{.table = &table, .dictionary = dictionary});
}

namespace {

// Decompresses one frame primed with a dictionary. The output is sized from the frame's
// recorded content size, or 512 times the compressed length (at least 1 MiB) when it records
// none; a recorded size no honest frame of this length could reach is refused unallocated.
Result<Bytes> zstd_dict_unpack(ByteSpan frame, ByteSpan dictionary) {
  std::unique_ptr<ZSTD_DDict, size_t (*)(ZSTD_DDict*)> ddict(ZSTD_createDDict(dictionary.data(), dictionary.size()),
                                                             ZSTD_freeDDict);
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // A null handle from either create call is reported with the same message, whether it was the
  // dictionary or the context that failed.
  if (!ddict || !dctx) return fail(CoreError::internal("zstd dict dec: Dictionary is corrupted"));
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR)
    return fail(CoreError::internal("zstd dict decompress: Unknown frame descriptor"));
  // This bounds what a recorded content size may claim. For example, a 100-byte frame may declare
  // up to 100 × 32768 + 131072 = 3407872 bytes, and anything larger fails before allocation.
  const uint64_t plausible = static_cast<uint64_t>(frame.size()) * 32768 + (uint64_t(1) << 17);
  uint64_t capacity;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    // Example: with no recorded size, a 1000-byte frame gets 512000 bytes, raised to the 1 MiB
    // floor, while a 4096-byte frame gets 2 MiB. If the content does not fit, the decompress call
    // returns an error code.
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
  // The buffer is cut to the bytes actually produced, which matters when it was sized by the
  // fallback and not by a recorded size.
  out.resize(n);
  return out;
}

}  // namespace

// Reads the symbol table (trailing bytes allowed), then the dictionary, offsets and data sections
// in the writer's order. The offsets array must hold exactly n+1 entries before the codes are
// unpacked and expanded, in parallel when read.to_arrow is set.
Result<StringParts> read_fsst_zstd_dict(ByteReader& r, uint32_t n, const LayoutRead& read) {
  VESK_ASSIGN_OR_RETURN(fsst::SymbolTable table, read_fsst_table(r, fsst::TableBytes::AllowTrailing));
  VESK_ASSIGN_OR_RETURN(ByteSpan dictionary, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1) return fail(offsets_count_error("fsst_zstd_dict", offsets.size(), n));
  VESK_ASSIGN_OR_RETURN(Bytes codes, zstd_dict_unpack(bytes_section, dictionary));
  return fsst_expand(table, codes, offsets, "fsst_zstd_dict offsets out of range", read.to_arrow);
}

// Same as the FSST reader without the table. The unpacked bytes are sliced directly by the n+1
// offsets, each checked to be non-decreasing and within the data.
Result<StringParts> read_raw_zstd_dict(ByteReader& r, uint32_t n, const LayoutRead&) {
  VESK_ASSIGN_OR_RETURN(ByteSpan dictionary, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan offsets_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(ByteSpan bytes_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> offsets, read_int_array(offsets_section, uint64_t(n) + 1));
  if (offsets.size() != uint64_t(n) + 1) return fail(offsets_count_error("raw_zstd_dict", offsets.size(), n));
  VESK_ASSIGN_OR_RETURN(Bytes data, zstd_dict_unpack(bytes_section, dictionary));
  return one_part(slice_by_offsets(std::move(data), std::move(offsets), "raw_zstd_dict offsets out of range"));
}

}  // namespace vesk::string_compressor
