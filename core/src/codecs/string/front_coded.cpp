// Front coding (sub-strategy 13): each string as the length of the prefix it shares with the
// previous one, the length of the rest and the rest's bytes (LEB128 lengths), the whole stream
// compressed once by the profile's codec.
#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

namespace {

void put_leb128(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool front_coding_suits(Strings strings) {
  const size_t m = std::min<size_t>(strings.size(), 16384);
  if (m < 8) return false;
  size_t ordered = 0;
  uint64_t shared = 0;
  for (size_t i = 1; i < m; ++i) {
    std::string_view a = strings[i - 1], b = strings[i];
    const size_t limit = std::min(a.size(), b.size());
    size_t k = 0;
    while (k < limit && a[k] == b[k]) ++k;
    shared += k;
    // Byte-wise order, a proper prefix being smaller.
    const bool less = k < limit ? static_cast<uint8_t>(b[k]) < static_cast<uint8_t>(a[k]) : b.size() < a.size();
    ordered += !less;
  }
  const double pairs = static_cast<double>(m - 1);
  return static_cast<double>(ordered) / pairs >= 0.98 && static_cast<double>(shared) / pairs >= 8.0;
}

Status write_front_coded(Strings strings, const LayoutOptions& options, BlockSink& sink) {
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
  switch (options.profile) {
    case Profile::Archive: {
      codec = 2;
      VESK_ASSIGN_OR_RETURN(packed, zstd_pack(stream, options.zstd_level, "zstd front-coded"));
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
  sink.header(SubStrategy::FrontCoded, strings.size());
  sink.u8(codec);
  sink.section(packed);
  return {};
}

Result<Bytes> encode_front_coded(Strings strings, Profile profile) {
  return encode_layout(LayoutId::FrontCoded, strings, LayoutOptions{.profile = profile});
}

}  // namespace vesk::string_compressor
