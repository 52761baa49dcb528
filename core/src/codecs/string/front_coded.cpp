// Front coding (layout 13): each string as the length of the prefix it shares with the
// previous one, the length of the rest and the rest's bytes (LEB128 lengths), the whole stream
// compressed once by the profile's codec.
#include <cstring>
#include <string>

#include "codecs/numeric/lz4.h"
#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

namespace {

// Writes v seven bits at a time, lowest group first, with the high bit set on every byte but the
// last. For example, 300 becomes 0xAC 0x02.
void put_leb128(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Looks only at the first 16384 strings and needs at least 8 of them. It returns true when at
// least 98% of neighbouring pairs are in byte-wise ascending or equal order, and pairs share at
// least 8 prefix bytes on average. With 8 strings there are 7 pairs, so one descending pair gives
// 6/7 ≈ 0.86 and fails.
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
    // Equal neighbours count as ordered.
    ordered += !less;
  }
  const double pairs = static_cast<double>(m - 1);
  return static_cast<double>(ordered) / pairs >= 0.98 && static_cast<double>(shared) / pairs >= 8.0;
}

// prev starts empty, so the first string is stored with shared 0 and all of its bytes.
Status write_front_coded(Strings strings, StringLayout, const LayoutOptions& options, BlockSink& sink) {
  Bytes stream;
  std::string_view prev;
  for (std::string_view s : strings) {
    size_t shared = 0;
    const size_t limit = std::min(prev.size(), s.size());
    while (shared < limit && prev[shared] == s[shared]) ++shared;
    put_leb128(stream, shared);
    put_leb128(stream, s.size() - shared);
    // Only the bytes after the shared prefix go into the stream.
    stream.insert(stream.end(), s.begin() + static_cast<ptrdiff_t>(shared), s.end());
    prev = s;
  }
  // Codec byte 1, 2 or 3 names LZ4, zstd or Brotli; read_front_coded accepts only these three
  // values.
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
  // After the header, the codec byte and then the section follow, in the order read_front_coded
  // reads them.
  sink.header(StringLayout::FrontCoded, strings.size());
  sink.u8(codec);
  sink.section(packed);
  return {};
}

Result<Bytes> encode_front_coded(Strings strings, Profile profile) {
  return encode_layout(StringLayout::FrontCoded, strings, LayoutOptions{.profile = profile});
}

namespace {

// Reads at most 10 bytes and advances pos past each byte read. The tenth byte contributes only bit
// 63 of the value, and a continuation bit on that byte is rejected.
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

}  // namespace

// Rebuilds each string from a prefix of the previous one plus the stored rest. For example, after
// "apple", an entry with shared 3 and rest "ly" gives "apply".
Result<StringParts> read_front_coded(ByteReader& r, uint32_t n, const LayoutRead&) {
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
    // pos never exceeds s.size(), so the subtraction cannot wrap. The check comes before the
    // resize, so a huge rest fails instead of allocating.
    if (rest > s.size() - pos) return fail(CoreError::invalid_file("front-coded: suffix out of range"));
    // The first string has prev_len 0, so it must have shared 0.
    if (shared > prev_len) return fail(CoreError::invalid_file("front-coded: shared > prev"));
    const uint64_t start = out.data.size();
    // The shared prefix comes from the previous string, already in the output.
    out.data.resize(start + shared + rest);
    // Both pointers are taken after the resize, which may move the buffer.
    if (shared) std::memmove(out.data.data() + start, out.data.data() + prev_start, shared);
    if (rest) std::memcpy(out.data.data() + start + shared, s.data() + pos, rest);
    pos += rest;
    // Each entry is the end offset of the string just decoded.
    out.offsets.push_back(out.data.size());
    prev_start = start;
    prev_len = shared + rest;
  }
  return one_part(std::move(out));
}

}  // namespace vesk::string_compressor
