/*
 * Tests the LZ4 block codec for numeric columns: the exact header layout, round trips for every
 * value width, and how decoding reports damaged or forged input. Blocks are built by hand with
 * make_block around a size-prepended payload from compress_prepended, whose raw bytes come from
 * raw_values, and are then fed to decompress or decompress_prepended. Decoding random, truncated
 * or byte-flipped input must end in an error or in a result whose size stays within a fixed bound.
 */
#include <gtest/gtest.h>

#include <random>

#include "codecs/numeric/lz4.h"
#include "format/block_tags.h"
#include "test_util.h"

using namespace vesk;

namespace {

using test_util::error_of;
using test_util::expect_error;
using test_util::kEof;

// Writes the value little-endian, lowest byte first, so 48 becomes 30 00 00 00.
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A block around a size-prepended payload.
Bytes make_block(uint32_t n, uint32_t raw_length, const Bytes& payload) {
  // Layout is tag byte, zero byte, row count n, raw length, payload length L, then the payload;
  // the header is 14 bytes, which is why HeaderAndPayloadLayout reads fields at offsets 2, 6 and
  // 10 and skips 14 bytes to reach the payload.
  Bytes b = {tag_byte(BlockTag::Lz4), 0};
  put_u32(b, n);
  put_u32(b, raw_length);
  put_u32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Each value becomes 16 little-endian bytes whatever the column type, so two values give 32 bytes,
// the "have 32" seen in the error tests.
Bytes raw_values(const std::vector<u128>& values) {
  Bytes raw;
  for (u128 v : values)
    for (int i = 0; i < 16; ++i) raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return raw;
}

}  // namespace

TEST(Lz4Compressor, EmptyBlock) {
  auto block = lz4::compress<u128>({});
  ASSERT_TRUE(block);
  // Prefix 0, then the one-token LZ4 block of empty input.
  EXPECT_EQ(*block, make_block(0, 0, Bytes{0, 0, 0, 0, 0x00}));
  EXPECT_EQ(*lz4::decompress<u128>(*block), std::vector<u128>{});
}

TEST(Lz4Compressor, HeaderAndPayloadLayout) {
  std::vector<u128> values = {1, (u128(2) << 64) | 3, 0xFFFF};
  Bytes block = *lz4::compress<u128>(values);
  EXPECT_EQ(block[0], 5);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(load_le<uint32_t>(block.data() + 2), 3u);
  // The raw length counts 16 bytes per row, so three values give 48.
  EXPECT_EQ(load_le<uint32_t>(block.data() + 6), 48u);
  EXPECT_EQ(load_le<uint32_t>(block.data() + 10), block.size() - 14);
  // Skipping the 14 header bytes leaves exactly the size-prepended payload, which decodes to the
  // 16-byte-per-value raw form.
  auto raw = lz4::decompress_prepended(ByteSpan(block).subspan(14));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, raw_values(values));
}

TEST(Lz4Compressor, EqualValuesCompressWell) {
  std::vector<uint64_t> values(1024, 0x123456789ULL);
  Bytes block = *lz4::compress<uint64_t>(values);
  // 1024 equal values are 16384 raw bytes, yet repeated bytes let LZ4 shrink the whole block below
  // 128 bytes.
  EXPECT_LT(block.size(), 128u);
  EXPECT_EQ(*lz4::decompress<uint64_t>(block), values);
}

template <class T>
class Lz4Typed : public ::testing::Test {};
using BlockTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(Lz4Typed, BlockTypes);

TYPED_TEST(Lz4Typed, RoundTripAndSameBytesAsWide) {
  using T = TypeParam;
  std::mt19937_64 rng(9);
  for (size_t n : {1, 2, 100, 4097, 65536}) {
    std::vector<T> values(n);
    for (size_t i = 0; i < n; ++i) {
      // About three in four values are i / 3, giving runs of three equal values to match; the rest
      // are random, and for u128 the high half gets 0, 1 or 2 so both halves are exercised.
      T v = static_cast<T>(rng() % 4 == 0 ? rng() : i / 3);
      if constexpr (std::same_as<T, u128>) v = (static_cast<u128>(rng() % 3) << 64) | v;
      values[i] = v;
    }
    auto block = lz4::compress<T>(values);
    ASSERT_TRUE(block);
    std::vector<u128> wide(values.begin(), values.end());
    // The bytes equal those from encoding the zero-extended 128-bit values, so the block does not
    // depend on the column type.
    EXPECT_EQ(*block, *lz4::compress<u128>(wide));
    auto back = lz4::decompress<T>(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, values);
  }
}

TEST(Lz4Compressor, NarrowDecodeAndSurplusBytes) {
  const u128 v = (u128(7) << 64) | 0x0102030405060708ULL;
  // n = 1 while the payload holds two values: the surplus is ignored; the raw length field
  // is not consulted either.
  Bytes block = make_block(1, 12345, lz4::compress_prepended(raw_values({v, 99})));
  EXPECT_EQ(*lz4::decompress<u128>(block), std::vector<u128>{v});
  EXPECT_EQ(*lz4::decompress<uint8_t>(block), std::vector<uint8_t>{0x08});
  EXPECT_EQ(*lz4::decompress<uint32_t>(block), std::vector<uint32_t>{0x05060708});
  EXPECT_EQ(*lz4::decompress<uint64_t>(block), std::vector<uint64_t>{0x0102030405060708ULL});
  // Bytes after the block are not read.
  block.insert(block.end(), {1, 2, 3});
  EXPECT_EQ(*lz4::decompress<u128>(block), std::vector<u128>{v});
}

TEST(Lz4Compressor, DecodeErrorsInOrder) {
  expect_error(lz4::decompress<u128>(Bytes{}), ErrorKind::InvalidFile, "invalid vesk file: not an LZ4 block");
  expect_error(lz4::decompress<u128>(Bytes{4, 0}), ErrorKind::InvalidFile, "invalid vesk file: not an LZ4 block");
  // Thirteen bytes is one short of the 14-byte header, so this is an unexpected end of file rather
  // than an overflow.
  expect_error(lz4::decompress<u128>(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ErrorKind::Io, kEof);
  Bytes payload = lz4::compress_prepended(raw_values({1, 2}));
  Bytes block = make_block(2, 32, payload);
  // L beyond the bytes present: reported before any decompression.
  Bytes short_block(block.begin(), block.end() - 1);
  expect_error(
      lz4::decompress<u128>(short_block), ErrorKind::BufferOverflow,
      "buffer overflow: need " + std::to_string(block.size()) + " bytes, have " + std::to_string(block.size() - 1));
  // n beyond what the payload expands to.
  expect_error(lz4::decompress<u128>(make_block(3, 48, payload)), ErrorKind::BufferOverflow,
               "buffer overflow: need 48 bytes, have 32");
  // 0xFFFFFFFF rows at 16 bytes each need 68719476720 bytes, a product that only appears in the
  // message if it is computed in 64 bits.
  expect_error(lz4::decompress<u128>(make_block(0xFFFFFFFF, 0, payload)), ErrorKind::BufferOverflow,
               "buffer overflow: need 68719476720 bytes, have 32");
  // A payload too short for its prefix, and a malformed LZ4 block.
  auto short_payload = lz4::decompress<u128>(make_block(0, 0, Bytes{0, 0, 0}));
  ASSERT_FALSE(short_payload);
  EXPECT_EQ(short_payload.error().kind(), ErrorKind::Lz4);
  // The prefix claims 32 bytes while the LZ4 body is nothing but 0xFF bytes, which cannot form a
  // valid block.
  Bytes garbage = {32, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto malformed = lz4::decompress<u128>(make_block(2, 32, garbage));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), ErrorKind::Lz4);
}

TEST(Lz4Compressor, PrefixMustMatchExactly) {
  Bytes raw(1000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * i);
  Bytes payload = lz4::compress_prepended(raw);
  EXPECT_EQ(*lz4::decompress_prepended(payload), raw);
  // 999 and 1001 sit just either side of the true size 1000, while 0 and 2000 are far off; every
  // one of them is refused.
  for (uint32_t forged : {999u, 1001u, 0u, 2000u}) {
    Bytes bad = payload;
    store_le<uint32_t>(bad.data(), forged);
    auto r = lz4::decompress_prepended(bad);
    ASSERT_FALSE(r) << forged;
    EXPECT_EQ(r.error().kind(), ErrorKind::Lz4);
    EXPECT_FALSE(r.error().text().empty());
  }
  // Three bytes cannot hold the 4-byte prefix, and four zero bytes are a prefix with no LZ4 body
  // behind it.
  EXPECT_EQ(lz4::decompress_prepended(Bytes{1, 0, 0}).error().kind(), ErrorKind::Lz4);
  EXPECT_EQ(lz4::decompress_prepended(Bytes{0, 0, 0, 0}).error().kind(), ErrorKind::Lz4);
}

TEST(Lz4Compressor, ForgedPrefixIsRejectedBeforeAllocating) {
  // 4 GiB claimed by a 5-byte block: far beyond the 255-fold expansion limit of LZ4.
  Bytes forged = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  auto r = lz4::decompress_prepended(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Lz4);
  // The most compressible input possible stays within the limit and decodes.
  Bytes zeros(1 << 20, 0);
  Bytes payload = lz4::compress_prepended(zeros);
  // The body after the 4-byte prefix, times 255, bounds the raw size, so even 1 MiB of zeros
  // passes the check made before allocating.
  EXPECT_LE(zeros.size(), 255 * (payload.size() - 4));
  EXPECT_EQ(*lz4::decompress_prepended(payload), zeros);
}

TEST(Lz4Compressor, TruncationsAndByteFlips) {
  std::vector<uint64_t> values;
  for (int i = 0; i < 200; ++i) values.push_back(i % 7 == 0 ? i * 0x9E3779B9ULL : i / 4);
  Bytes block = *lz4::compress<uint64_t>(values);
  // Every shorter cut fails, whether it falls inside the header or inside the payload, where L
  // then exceeds the bytes present.
  for (size_t len = 0; len < block.size(); ++len) {
    ASSERT_FALSE(lz4::decompress<uint64_t>(ByteSpan(block.data(), len))) << len;
  }
  std::mt19937 rng(13);
  for (int trial = 0; trial < 5000; ++trial) {
    Bytes damaged = block;
    for (int f = 0; f < 1 + trial % 3; ++f) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = lz4::decompress<uint64_t>(damaged);
    // An accepted result must keep its 16 raw bytes per row within 255 times the damaged block's
    // size.
    if (r) EXPECT_LE(r->size() * 16, 255 * damaged.size());
  }
}

// Arbitrary bytes behind a valid tag: an error or some values, never a crash or a huge result.
TEST(Lz4Compressor, ArbitraryBytes) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes blob(rng() % 64);
    // One byte in four is drawn from 0 to 3, so small length and count fields turn up often enough
    // to reach the deeper checks.
    for (auto& b : blob) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
    if (!blob.empty()) blob[0] = tag_byte(BlockTag::Lz4);
    if (blob.size() > 1) blob[1] = 0;
    auto r = lz4::decompress<uint32_t>(blob);
    if (r) EXPECT_LE(r->size(), 255 * 65536u);
  }
}

TEST(Lz4Compressor, PrependedErrorTexts) {
  Bytes raw(1000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * i);
  Bytes payload = lz4::compress_prepended(raw);
  // The body length is the LZ4 block after its prefix, the figure the malformed-block message
  // names.
  const std::string body = std::to_string(payload.size() - 4);
  auto with_prefix = [&](uint32_t prefix) {
    Bytes b = payload;
    store_le<uint32_t>(b.data(), prefix);
    return b;
  };
  struct Case {
    Bytes payload;
    std::string display;
  };
  const Case cases[] = {
      {Bytes{1, 0, 0}, "lz4 error: compressed payload of 3 bytes has no room for its 4-byte size prefix"},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0},
       "lz4 error: size prefix 4294967295 exceeds what 1 compressed bytes can expand to"},
      {with_prefix(999),
       "lz4 error: LZ4 block of " + body + " bytes is malformed or expands beyond its size prefix of 999 bytes"},
      {with_prefix(1001), "lz4 error: LZ4 block expanded to 1000 bytes, size prefix says 1001"},
  };
  // Each text shows which check fired: payload too short for its prefix, prefix beyond the
  // 255-fold limit, expansion past the prefix, and expansion short of it.
  for (const Case& c : cases) {
    auto r = lz4::decompress_prepended(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Lz4);
    EXPECT_EQ(r.error().display(), c.display);
  }
}
