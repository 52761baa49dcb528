#include "codecs/numeric/lz4.h"

#include <lz4.h>

#include <climits>
#include <limits>
#include <string>

#include "format/block_tags.h"

namespace vesk::lz4 {
namespace {

// Header: tag, codec byte, u32 row count, u32 length of the raw values, u32 length of the
// size-prepended LZ4 payload that follows.
constexpr size_t kRowsAt = 2;
constexpr size_t kRawLengthAt = 6;
constexpr size_t kPayloadLengthAt = 10;
constexpr size_t kHeaderSize = 14;
constexpr size_t kPrefixSize = 4;
constexpr size_t kValueSize = 16;
// Each LZ4 sequence yields at most 255 bytes per byte it occupies (a match length grows by
// 255 per extension byte), so a block can never expand beyond this factor.
constexpr uint64_t kMaxExpansion = 255;

// Appends the size prefix and one LZ4 block of raw to out.
void append_prepended(ByteSpan raw, Bytes& out) {
  VESK_ASSERT(raw.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE), "block too large");
  const int raw_len = static_cast<int>(raw.size());
  const size_t at = out.size();
  const int bound = LZ4_compressBound(raw_len);
  out.resize(at + kPrefixSize + static_cast<size_t>(bound));
  store_le<uint32_t>(out.data() + at, static_cast<uint32_t>(raw.size()));
  // An empty input still gets a valid (one-byte) block; the pointer must not be null.
  static const char kEmpty = 0;
  const char* src = raw.empty() ? &kEmpty : reinterpret_cast<const char*>(raw.data());
  const int written = LZ4_compress_default(src, reinterpret_cast<char*>(out.data() + at + kPrefixSize), raw_len, bound);
  VESK_ASSERT(written > 0, "LZ4 compression failed within its own bound");
  out.resize(at + kPrefixSize + static_cast<size_t>(written));
}

}  // namespace

Bytes compress_prepended(ByteSpan raw) {
  Bytes out;
  append_prepended(raw, out);
  return out;
}

Result<Bytes> decompress_prepended(ByteSpan payload) {
  if (payload.size() < kPrefixSize) {
    return fail(CoreError::lz4("compressed payload of " + std::to_string(payload.size()) +
                               " bytes has no room for its 4-byte size prefix"));
  }
  const uint64_t expected = load_le<uint32_t>(payload.data());
  const ByteSpan body = payload.subspan(kPrefixSize);
  // A forged prefix must not make us allocate more than the block could ever produce.
  if (expected > kMaxExpansion * body.size()) {
    return fail(CoreError::lz4("size prefix " + std::to_string(expected) + " exceeds what " +
                               std::to_string(body.size()) + " compressed bytes can expand to"));
  }
  if (body.size() > static_cast<size_t>(INT_MAX) || expected > static_cast<uint64_t>(INT_MAX)) {
    return fail(CoreError::lz4("block exceeds the LZ4 size limit"));
  }
  Bytes out(expected);
  char spare = 0;
  char* dst = expected == 0 ? &spare : reinterpret_cast<char*>(out.data());
  static const char kEmpty = 0;
  const char* src = body.empty() ? &kEmpty : reinterpret_cast<const char*>(body.data());
  const int got = LZ4_decompress_safe(src, dst, static_cast<int>(body.size()), static_cast<int>(expected));
  if (got < 0) {
    return fail(CoreError::lz4("LZ4 block of " + std::to_string(body.size()) +
                               " bytes is malformed or expands beyond its size prefix of " + std::to_string(expected) +
                               " bytes"));
  }
  if (static_cast<uint64_t>(got) != expected) {
    return fail(CoreError::lz4("LZ4 block expanded to " + std::to_string(got) + " bytes, size prefix says " +
                               std::to_string(expected)));
  }
  return out;
}

template <BlockValue T>
Result<Bytes> compress(std::span<const T> values) {
  const size_t n = values.size();
  VESK_ASSERT(n <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE) / kValueSize, "block too large");
  // Every value as 16 little-endian bytes; narrower types leave the high bytes zero.
  Bytes raw(kValueSize * n);
  uint8_t* p = raw.data();
  for (size_t i = 0; i < n; ++i, p += kValueSize) {
    if constexpr (std::same_as<T, u128>) {
      store_u128(p, values[i]);
    } else {
      store_le<uint64_t>(p, static_cast<uint64_t>(values[i]));
    }
  }

  Bytes out(kHeaderSize);
  out[kTagOffset] = tag_byte(BlockTag::Lz4);
  out[kCodecOffset] = 0;
  store_le<uint32_t>(out.data() + kRowsAt, static_cast<uint32_t>(n));
  store_le<uint32_t>(out.data() + kRawLengthAt, static_cast<uint32_t>(raw.size()));
  append_prepended(raw, out);
  store_le<uint32_t>(out.data() + kPayloadLengthAt, static_cast<uint32_t>(out.size() - kHeaderSize));
  return out;
}

template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows) {
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::Lz4))
    return fail(CoreError::invalid_file("not an LZ4 block"));
  if (block.size() < kHeaderSize) return fail(CoreError::unexpected_eof());
  const uint64_t n = load_le<uint32_t>(block.data() + kRowsAt);
  // The raw length repeats the payload's own prefix and is not needed.
  const uint64_t compressed = load_le<uint32_t>(block.data() + kPayloadLengthAt);
  if (block.size() < kHeaderSize + compressed) {
    return fail(CoreError::buffer_overflow(kHeaderSize + compressed, block.size()));
  }
  VESK_ASSIGN_OR_RETURN(Bytes raw, decompress_prepended(block.subspan(kHeaderSize, compressed)));
  // Rows come out of the decompressed bytes, so a forged n cannot size the result.
  if (raw.size() < kValueSize * n) return fail(CoreError::buffer_overflow(kValueSize * n, raw.size()));
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));

  std::vector<T> out(n);
  const uint8_t* p = raw.data();
  for (uint64_t i = 0; i < n; ++i, p += kValueSize) {
    if constexpr (std::same_as<T, u128>) {
      out[i] = load_u128(p);
    } else {
      out[i] = load_le<T>(p);
    }
  }
  return out;
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_LZ4(T)                                  \
  template Result<Bytes> compress<T>(std::span<const T> values); \
  template Result<std::vector<T>> decompress<T>(ByteSpan block, uint64_t max_rows);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_LZ4)
#undef VESK_INSTANTIATE_LZ4
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::lz4
