#include <gtest/gtest.h>

#include <random>

#include "codecs/numeric/dictionary.h"
#include "format/bit_io.h"
#include "format/block_tags.h"
#include "test_util.h"

using namespace vesk;

namespace {

using test_util::error_of;
using test_util::expect_error;
using test_util::kEof;

void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u128(Bytes& b, u128 v) {
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A block from its parts; the packed length is the stream's size unless given.
Bytes make_block(uint32_t n, const std::vector<u128>& entries, uint8_t width, const Bytes& stream,
                 std::optional<uint32_t> packed_length = std::nullopt) {
  Bytes b = {tag_byte(BlockTag::Dictionary), 0};
  put_u32(b, n);
  put_u16(b, static_cast<uint16_t>(entries.size()));
  for (u128 e : entries) put_u128(b, e);
  b.push_back(width);
  put_u32(b, packed_length.value_or(static_cast<uint32_t>(stream.size())));
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

Bytes pack(const std::vector<uint64_t>& values, uint8_t width) {
  BitWriter w(width);
  for (uint64_t v : values) w.write(v);
  return std::move(w).finish();
}

}  // namespace

TEST(DictCompressor, GoldenBlocks) {
  struct Case {
    std::vector<u128> values;
    Bytes expected;
  };
  const u128 big = (u128(5) << 64) | 1;
  const Case cases[] = {
      {{}, make_block(0, {}, 1, {})},
      {{9, 9, 9}, make_block(3, {9}, 1, {0x00})},
      // First appearance, not sorted: indexes 0, 1, 0, 2 at two bits.
      {{30, 10, 30, 20}, make_block(4, {30, 10, 20}, 2, {0x84})},
      {{big, 0, big}, make_block(3, {big, 0}, 1, {0x02})},
  };
  for (const Case& c : cases) {
    auto block = dict::compress<u128>(c.values);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, c.expected);
    auto back = dict::decompress<u128>(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.values);
  }
  EXPECT_EQ(make_block(0, {}, 1, {}).size(), 13u);
}

TEST(DictCompressor, IndexWidthFollowsDictionarySize) {
  for (auto [d, w] : std::vector<std::pair<uint32_t, uint8_t>>{
           {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}, {65535, 16}}) {
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < d; ++i) values.push_back(i * 7919u);
    values.push_back(0);
    auto block = dict::compress<uint32_t>(values);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[8 + 16 * d], w) << d;
    EXPECT_EQ(block->size(), 13 + 16 * d + packed_size(values.size(), w));
    EXPECT_EQ(*dict::decompress<uint32_t>(*block), values);
  }
}

TEST(DictCompressor, TooManyDistinctValues) {
  std::vector<uint64_t> values(65536);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i * 3;
  auto r = dict::compress<uint64_t>(values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().display(), "internal: dictionary too large");
  // Every 16-bit value once: one too many as well.
  std::vector<uint16_t> all16(65536);
  for (size_t i = 0; i < all16.size(); ++i) all16[i] = static_cast<uint16_t>(i);
  EXPECT_FALSE(dict::compress<uint16_t>(all16));
  all16.pop_back();
  EXPECT_TRUE(dict::compress<uint16_t>(all16));
}

template <class T>
class DictTyped : public ::testing::Test {};
using BlockTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(DictTyped, BlockTypes);

TYPED_TEST(DictTyped, RoundTripAndSameBytesAsWide) {
  using T = TypeParam;
  std::mt19937_64 rng(3);
  for (size_t n : {0, 1, 7, 1000, 65536}) {
    for (size_t cardinality : {1, 2, 3, 17, 200, 5000}) {
      std::vector<T> pool;
      for (size_t i = 0; i < cardinality; ++i) {
        T v = static_cast<T>(rng());
        if constexpr (std::same_as<T, u128>) v = (v << 64) | rng();
        pool.push_back(v);
      }
      std::vector<T> values(n);
      for (T& v : values) v = pool[rng() % cardinality];
      auto block = dict::compress<T>(values);
      ASSERT_TRUE(block);
      std::vector<u128> wide(values.begin(), values.end());
      EXPECT_EQ(*block, *dict::compress<u128>(wide));
      auto back = dict::decompress<T>(*block);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, values);
    }
  }
}

TEST(DictCompressor, NarrowDecodeKeepsLowBits) {
  const u128 v = (u128(1) << 100) | 0xDEADBEEFCAFEF00DULL;
  Bytes block = make_block(2, {v, 0x1FF}, 1, {0x02});
  EXPECT_EQ(*dict::decompress<uint8_t>(block), (std::vector<uint8_t>{0x0D, 0xFF}));
  EXPECT_EQ(*dict::decompress<uint16_t>(block), (std::vector<uint16_t>{0xF00D, 0x1FF}));
  EXPECT_EQ(*dict::decompress<uint64_t>(block), (std::vector<uint64_t>{0xDEADBEEFCAFEF00DULL, 0x1FF}));
  EXPECT_EQ(*dict::decompress<u128>(block), (std::vector<u128>{v, 0x1FF}));
}

TEST(DictCompressor, DecodeErrorsInOrder) {
  expect_error(dict::decompress<u128>(Bytes{}), ErrorKind::InvalidFile, "invalid vesk file: not a Dict block");
  expect_error(dict::decompress<u128>(Bytes{0x04, 0, 0, 0, 0, 0, 0, 0}), ErrorKind::InvalidFile,
               "invalid vesk file: not a Dict block");
  // Header shorter than 8 bytes.
  expect_error(dict::decompress<u128>(Bytes{0x03, 0, 1, 0, 0, 0, 0}), ErrorKind::Io, kEof);
  // Entries that do not fit.
  Bytes no_room = make_block(2, {1, 2}, 1, {0x02});
  expect_error(dict::decompress<u128>(ByteSpan(no_room.data(), 8 + 16 + 7)), ErrorKind::Io, kEof);
  // Fewer than 5 bytes for w and P.
  expect_error(dict::decompress<u128>(ByteSpan(no_room.data(), 8 + 32 + 4)), ErrorKind::Io, kEof);
  // Packed length beyond the block; the width byte is checked only afterwards.
  Bytes overflow = make_block(4, {1, 2}, 0, {0x0F}, 3);
  expect_error(dict::decompress<u128>(overflow), ErrorKind::BufferOverflow,
               "buffer overflow: need " + std::to_string(13 + 32 + 3) + " bytes, have " + std::to_string(13 + 32 + 1));
  expect_error(dict::decompress<u128>(make_block(4, {1, 2}, 0, {0x0F})), ErrorKind::UnsupportedWidth,
               "unsupported bit width: 0");
  expect_error(dict::decompress<u128>(make_block(4, {1, 2}, 65, {0x0F})), ErrorKind::UnsupportedWidth,
               "unsupported bit width: 65");
  // Index 3 with three entries; the rows before it were fine.
  expect_error(dict::decompress<u128>(make_block(4, {1, 2, 3}, 2, pack({0, 2, 1, 3}, 2))), ErrorKind::InvalidFile,
               "invalid vesk file: dict index 3 out of range");
}

TEST(DictCompressor, MissingIndexesReadAsZero) {
  // Two indexes present for five rows; the others are entry 0.
  EXPECT_EQ(*dict::decompress<u128>(make_block(5, {40, 50}, 4, pack({1, 1}, 4))),
            (std::vector<u128>{50, 50, 40, 40, 40}));
  // A partial value at the stream's end is missing, not read.
  EXPECT_EQ(*dict::decompress<u128>(make_block(3, {40, 50, 60}, 5, {0x22})), (std::vector<u128>{60, 40, 40}));
  // With no entries a missing index is out of range too.
  expect_error(dict::decompress<u128>(make_block(3, {}, 1, {})), ErrorKind::InvalidFile,
               "invalid vesk file: dict index 0 out of range");
  expect_error(dict::decompress<u128>(make_block(3, {}, 2, {0x02})), ErrorKind::InvalidFile,
               "invalid vesk file: dict index 2 out of range");
  EXPECT_EQ(*dict::decompress<u128>(make_block(0, {}, 1, {})), std::vector<u128>{});
}

TEST(DictCompressor, ForgedRowCountIsBounded) {
  // Up to one largest segment of missing rows decodes as entry 0.
  auto filled = dict::decompress<uint64_t>(make_block(65536, {77}, 1, {}));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->size(), 65536u);
  EXPECT_EQ((*filled)[65535], 77u);
  // Beyond that the block is reported as short of the stream its row count needs.
  expect_error(dict::decompress<u128>(make_block(0xFFFFFFFF, {77}, 1, {})), ErrorKind::BufferOverflow,
               "buffer overflow: need " + std::to_string(29 + (uint64_t(0xFFFFFFFF) + 7) / 8) + " bytes, have 29");
  expect_error(dict::decompress<u128>(make_block(65536 + 8 + 1, {77}, 1, {0xFF})), ErrorKind::BufferOverflow,
               "buffer overflow: need " + std::to_string(29 + (65536 + 9 + 7) / 8) + " bytes, have 30");
  // Indexes the stream does hold count towards the rows, however many.
  Bytes stream((70000 + 7) / 8, 0);
  EXPECT_EQ(dict::decompress<u128>(make_block(70000, {1, 2}, 1, stream))->size(), 70000u);
}

TEST(DictCompressor, WideIndexWidths) {
  // Widths above 16 never come from the encoder but are valid; an index past 2^32 is named in full.
  Bytes stream = pack({2, 0, 1}, 40);
  EXPECT_EQ(*dict::decompress<uint64_t>(make_block(3, {5, 6, 7}, 40, stream)), (std::vector<uint64_t>{7, 5, 6}));
  expect_error(dict::decompress<u128>(make_block(2, {5}, 40, pack({0, uint64_t(1) << 35}, 40))), ErrorKind::InvalidFile,
               "invalid vesk file: dict index 34359738368 out of range");
  expect_error(dict::decompress<u128>(make_block(1, {5}, 64, pack({~uint64_t(0)}, 64))), ErrorKind::InvalidFile,
               "invalid vesk file: dict index 18446744073709551615 out of range");
}

TEST(DictCompressor, TruncationsAndByteFlips) {
  std::vector<uint64_t> values;
  for (int i = 0; i < 300; ++i) values.push_back((i * 37) % 11 * 1000003);
  Bytes block = *dict::compress<uint64_t>(values);
  for (size_t len = 0; len < block.size(); ++len) {
    auto r = dict::decompress<uint64_t>(ByteSpan(block.data(), len));
    ASSERT_FALSE(r.has_value()) << len;
  }
  std::mt19937 rng(5);
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes damaged = block;
    for (int f = 0; f < 1 + trial % 3; ++f) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = dict::decompress<uint64_t>(damaged);
    if (r) EXPECT_LE(r->size(), damaged.size() * 8 + 65536);
  }
}

// Every width the encoder can write, with stream lengths that end inside and after the
// batches, decoded against a plain bit-by-bit reading of the same stream.
TEST(DictCompressor, EveryIndexWidthMatchesBitReader) {
  std::mt19937_64 rng(23);
  for (uint8_t w = 1; w <= 16; ++w) {
    const uint32_t d = w == 1 ? 2 : (1u << (w - 1)) + 1;
    std::vector<u128> entries(d);
    for (auto& e : entries) e = rng();
    for (uint32_t n : {1u, 7u, 8u, 9u, 63u, 511u, 512u, 513u, 1500u, 4099u}) {
      std::vector<uint64_t> indexes(n);
      for (auto& i : indexes) i = rng() % d;
      Bytes stream = pack(indexes, w);
      // Also a stream cut short by a few bytes: the rest of the rows read entry 0.
      for (size_t cut : {size_t(0), size_t(1), size_t(5)}) {
        if (cut > stream.size()) continue;
        Bytes shortened(stream.begin(), stream.end() - static_cast<ptrdiff_t>(cut));
        BitReader reader(shortened, w);
        std::vector<uint64_t> expected;
        for (uint32_t r = 0; r < n; ++r) {
          auto idx = reader.read();
          expected.push_back(entries[idx ? *idx : 0]);
        }
        auto got = dict::decompress<uint64_t>(make_block(n, entries, w, shortened));
        ASSERT_TRUE(got) << int(w) << " " << n << " " << cut;
        EXPECT_EQ(*got, expected) << int(w) << " " << n << " " << cut;
      }
    }
  }
}

// Arbitrary bytes behind a valid tag: an error or some values, never a crash or a huge result.
TEST(DictCompressor, ArbitraryBytes) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes blob(rng() % 64);
    for (auto& b : blob) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
    if (!blob.empty()) blob[0] = tag_byte(BlockTag::Dictionary);
    if (blob.size() > 1) blob[1] = 0;
    auto r = dict::decompress<uint32_t>(blob);
    if (r) EXPECT_LE(r->size(), 255 * 65536u);
  }
}
