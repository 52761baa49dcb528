/*
 * Checks the RLE block codec against hand-written bytes. A block is a tag byte, a zero byte and a
 * little-endian 32-bit run count, followed by 18 bytes per run: a 16-byte little-endian value and
 * a 16-bit little-endian count. The helpers in the anonymous namespace build those bytes, so the
 * tests can compare rle::compress output byte for byte and forge blocks for rle::decompress to
 * read or reject. Further tests round-trip every unsigned width from 8 to 128 bits and damage
 * blocks to bound how many values a decode may return.
 */
#include <gtest/gtest.h>

#include <random>

#include "codecs/numeric/rle.h"
#include "format/block_tags.h"
#include "test_util.h"

using namespace vesk;

namespace {

using test_util::error_of;
using test_util::expect_error;
using test_util::kEof;

// Compresses at the widest width; this is the reference that the typed test compares the narrower
// encodings against.
Bytes encode128(const std::vector<u128>& values) {
  auto r = rle::compress<u128>(values);
  EXPECT_TRUE(r.has_value());
  return *r;
}

void put_u32(Bytes& b, uint32_t v) {
  // Writes v least significant byte first, so 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_run(Bytes& b, u128 value, uint16_t count) {
  // The value takes 16 bytes, low byte first, and the count takes 2 more, so every run is 18 bytes
  // whatever the value type is.
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
  b.push_back(static_cast<uint8_t>(count));
  b.push_back(static_cast<uint8_t>(count >> 8));
}
Bytes header(uint32_t runs) {
  // Six bytes: the RLE tag, a zero byte and the four run-count bytes from put_u32.
  Bytes b = {tag_byte(BlockTag::Rle), 0};
  put_u32(b, runs);
  return b;
}

}  // namespace

TEST(RleCompressor, GoldenBlocks) {
  // No values give zero runs and no run bytes, six bytes in all, with the tag expected to be 0x01.
  EXPECT_EQ(encode128({}), (Bytes{0x01, 0, 0, 0, 0, 0}));

  Bytes single = header(1);
  put_run(single, 42, 1);
  EXPECT_EQ(encode128({42}), single);
  // 6 header bytes plus one 18-byte run.
  EXPECT_EQ(single.size(), 24u);

  Bytes three = header(3);
  // Equal values merge only when they are adjacent, so the final 7 starts a new run after the 8.
  put_run(three, 7, 2);
  put_run(three, 8, 1);
  put_run(three, 7, 1);
  EXPECT_EQ(encode128({7, 7, 8, 7}), three);

  // A 128-bit value keeps both halves, low half first.
  const u128 big = (u128(0x0102030405060708ULL) << 64) | 0x1112131415161718ULL;
  Bytes wide = header(1);
  put_run(wide, big, 2);
  EXPECT_EQ(encode128({big, big}), wide);
}

TEST(RleCompressor, RunsStopAt65535) {
  struct Case {
    size_t rows;
    std::vector<uint16_t> counts;
  };
  // A count has 16 bits, so a longer stretch splits: 70000 rows give 65535 and then 70000 − 65535
  // = 4465, and 65536 rows leave a trailing run of 1.
  for (const Case& c : {Case{65535, {65535}}, Case{65536, {65535, 1}}, Case{70000, {65535, 4465}}}) {
    std::vector<uint64_t> values(c.rows, 9);
    auto block = rle::compress<uint64_t>(values);
    ASSERT_TRUE(block);
    Bytes expected = header(static_cast<uint32_t>(c.counts.size()));
    for (uint16_t count : c.counts) put_run(expected, 9, count);
    EXPECT_EQ(*block, expected) << c.rows;
    auto back = rle::decompress<uint64_t>(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, values);
  }
}

// The block bytes depend only on the numbers, not on the width of the type that carries them.
template <class T>
class RleTyped : public ::testing::Test {};
using BlockTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(RleTyped, BlockTypes);

TYPED_TEST(RleTyped, RoundTripAndSameBytesAsWide) {
  using T = TypeParam;
  std::mt19937_64 rng(7);
  for (size_t n : {0, 1, 2, 100, 5000, 70000}) {
    std::vector<T> values;
    while (values.size() < n) {
      T v = static_cast<T>(rng());
      // For u128 the first draw moves to the high half and a second draw fills the low half.
      if constexpr (std::same_as<T, u128>) v = (v << 64) | rng();
      // Mostly short runs, sometimes one longer than a u16 count.
      size_t len = rng() % 50 == 0 ? 66000 : 1 + rng() % 20;
      for (size_t k = 0; k < len && values.size() < n; ++k) values.push_back(v);
    }
    auto block = rle::compress<T>(values);
    ASSERT_TRUE(block);
    // Widening every value to u128 must give the same block, because each run stores its value in
    // 16 bytes regardless of T.
    std::vector<u128> wide(values.begin(), values.end());
    EXPECT_EQ(*block, encode128(wide));
    auto back = rle::decompress<T>(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, values);
  }
}

TEST(RleCompressor, NarrowDecodeKeepsLowBits) {
  Bytes block = header(2);
  const u128 v = (u128(0xAB) << 64) | 0x1122334455667788ULL;
  put_run(block, v, 2);
  // Narrow decodes keep only the low bytes of each stored value: the first run gives 0x88 as
  // uint8_t and 0x7788 as uint16_t, and 0x1FF loses its top bit only at 8 bits.
  put_run(block, 0x1FF, 1);
  EXPECT_EQ(*rle::decompress<uint8_t>(block), (std::vector<uint8_t>{0x88, 0x88, 0xFF}));
  EXPECT_EQ(*rle::decompress<uint16_t>(block), (std::vector<uint16_t>{0x7788, 0x7788, 0x1FF}));
  EXPECT_EQ(*rle::decompress<uint32_t>(block), (std::vector<uint32_t>{0x55667788, 0x55667788, 0x1FF}));
  EXPECT_EQ(*rle::decompress<uint64_t>(block),
            (std::vector<uint64_t>{0x1122334455667788ULL, 0x1122334455667788ULL, 0x1FF}));
  EXPECT_EQ(*rle::decompress<u128>(block), (std::vector<u128>{v, v, 0x1FF}));
}

TEST(RleCompressor, DecodeErrors) {
  // A missing or wrong tag is an InvalidFile error, while the right tag followed by too few header
  // bytes is an Io end-of-input error.
  expect_error(rle::decompress<u128>(Bytes{}), ErrorKind::InvalidFile, "invalid vesk file: not an RLE block");
  expect_error(rle::decompress<u128>(Bytes{0x02, 0, 0, 0, 0, 0}), ErrorKind::InvalidFile,
               "invalid vesk file: not an RLE block");
  // Five bytes stop one byte short of the full 32-bit run count.
  expect_error(rle::decompress<u128>(Bytes{0x01, 0, 0, 0, 0}), ErrorKind::Io, kEof);

  // The second run is cut short: the complete first run does not rescue the block.
  Bytes cut = header(2);
  put_run(cut, 5, 3);
  put_run(cut, 6, 3);
  // Dropping the last byte leaves the second run 17 bytes long.
  cut.pop_back();
  expect_error(rle::decompress<u128>(cut), ErrorKind::Io, kEof);

  // A forged run count fails before anything is allocated.
  Bytes forged = header(0xFFFFFFFF);
  // The header promises 0xFFFFFFFF runs, but only one 18-byte run follows, so reading the second
  // run reaches the end of the input.
  put_run(forged, 1, 65535);
  expect_error(rle::decompress<u128>(forged), ErrorKind::Io, kEof);
}

TEST(RleCompressor, ZeroCountsAndTrailingBytes) {
  Bytes block = header(3);
  // Runs with a zero count add no values, so the three runs yield only the two sixes.
  put_run(block, 5, 0);
  put_run(block, 6, 2);
  put_run(block, 7, 0);
  // Whatever follows the last run (e.g. the next block) is not read.
  block.insert(block.end(), {0xEE, 0xEE, 0xEE});
  EXPECT_EQ(*rle::decompress<u128>(block), (std::vector<u128>{6, 6}));
  // A zero run count decodes to an empty vector.
  EXPECT_EQ(*rle::decompress<u128>(header(0)), std::vector<u128>{});
}

TEST(RleCompressor, TruncationsAndByteFlips) {
  std::vector<uint64_t> values;
  // Forty runs of 1 to 5 copies of the values 1000 to 1039, so the block holds forty 18-byte runs.
  for (int i = 0; i < 40; ++i) values.insert(values.end(), 1 + i % 5, 1000 + i);
  Bytes block = *rle::compress<uint64_t>(values);
  for (size_t len = 0; len < block.size(); ++len) {
    // Every strict prefix must fail: only the empty one lacks the tag and gives InvalidFile, and
    // every longer one ends early and gives Io.
    auto r = rle::decompress<uint64_t>(ByteSpan(block.data(), len));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().kind(), len == 0 ? ErrorKind::InvalidFile : ErrorKind::Io) << len;
  }
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes damaged = block;
    // One to three positions are XORed with a nonzero mask, so each chosen byte really changes.
    for (int f = 0; f < 1 + trial % 3; ++f) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = rle::decompress<uint64_t>(damaged);
    // Any decoded result may hold at most 65535 rows per 18 bytes of input.
    if (r) EXPECT_LE(r->size(), (damaged.size() / 18) * 65535);
  }
}

// Arbitrary bytes behind a valid tag: an error or some values, never a crash or a huge result.
TEST(RleCompressor, ArbitraryBytes) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 20000; ++trial) {
    // Up to 63 bytes, with roughly one byte in four drawn from 0 to 3, so small and zero counts
    // turn up often.
    Bytes blob(rng() % 64);
    for (auto& b : blob) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
    if (!blob.empty()) blob[0] = tag_byte(BlockTag::Rle);
    if (blob.size() > 1) blob[1] = 0;
    auto r = rle::decompress<uint32_t>(blob);
    // Whatever decodes must stay under 255 × 65536 values.
    if (r) EXPECT_LE(r->size(), 255 * 65536u);
  }
}
