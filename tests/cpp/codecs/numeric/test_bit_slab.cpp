#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs/numeric/bit_slab.h"
#include "format/bit_io.h"

using namespace vesk;

namespace {

template <class T>
Bytes encode(std::vector<T> values) {
  auto r = bit_slab::compress<T>(values);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Bytes{};
}

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u128(Bytes& b, u128 v) {
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A block assembled field by field, for the shapes the encoder never writes.
Bytes block(uint8_t width, uint32_t n, u128 base, const Bytes& packed, uint32_t count,
            const std::vector<u128>& outliers, std::optional<uint32_t> packed_len = std::nullopt) {
  Bytes b = {4, 0, width};
  put_u32(b, n);
  put_u128(b, base);
  put_u32(b, packed_len.value_or(static_cast<uint32_t>(packed.size())));
  b.insert(b.end(), packed.begin(), packed.end());
  put_u32(b, count);
  for (u128 v : outliers) put_u128(b, v);
  return b;
}

Bytes pack(unsigned width, const std::vector<uint64_t>& values) {
  BitWriter w(static_cast<uint8_t>(width));
  for (uint64_t v : values) w.write(v);
  return std::move(w).finish();
}

template <class T>
std::vector<T> decode_ok(const Bytes& b) {
  auto r = bit_slab::decompress<T>(b);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<T>{};
}

CoreError decode_err(const Bytes& b) {
  auto r = bit_slab::decompress<uint64_t>(b);
  EXPECT_FALSE(r.has_value());
  return r ? CoreError::internal("decoded") : r.error();
}

// Width choice written out the slow way: sort the offset sizes.
unsigned reference_width(const std::vector<u128>& values) {
  if (values.empty()) return 1;
  u128 base = *std::min_element(values.begin(), values.end());
  std::vector<unsigned> sizes;
  for (u128 v : values) sizes.push_back(v == base ? 1 : bit_length<u128>(v - base));
  std::sort(sizes.begin(), sizes.end());
  size_t p = std::min(static_cast<size_t>(static_cast<double>(values.size()) * 0.99), values.size() - 1);
  unsigned p99 = sizes[p], m = sizes.back();
  unsigned w = std::min(p99 + 32, 255u) >= m ? m : p99;
  return std::min(w, 64u);
}

}  // namespace

TEST(BitSlabCompressor, GoldenEmptyAndSingle) {
  Bytes empty = encode<uint64_t>({});
  Bytes want = {4, 0, 1};
  want.resize(31, 0);
  EXPECT_EQ(empty, want);
  EXPECT_TRUE(decode_ok<uint64_t>(empty).empty());

  Bytes one = encode<uint32_t>({42});
  EXPECT_EQ(one, block(1, 1, 42, {0x00}, 0, {}));
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(decode_ok<uint32_t>(one), std::vector<uint32_t>{42});

  std::vector<uint16_t> same(20, 7);
  EXPECT_EQ(encode(same), block(1, 20, 7, Bytes(3, 0), 0, {}));
}

TEST(BitSlabCompressor, GoldenEscapes) {
  // 0..255: width 8, 255 is the escape value itself and so lives in the outlier map.
  std::vector<uint8_t> ramp(256);
  for (int i = 0; i < 256; ++i) ramp[i] = static_cast<uint8_t>(i);
  Bytes packed(ramp.begin(), ramp.end());
  EXPECT_EQ(encode(ramp), block(8, 256, 0, packed, 1, {255}));
  EXPECT_EQ(decode_ok<uint8_t>(encode(ramp)), ramp);

  // 1023 values in 0..15 and one 2^40: P99 = 4, M = 41 > 36, so width 4; 15 and 2^40 escape.
  std::mt19937_64 rng(1);
  std::vector<uint64_t> values(1024);
  for (auto& v : values) v = rng() % 16;
  values[0] = 0;
  values[500] = uint64_t(1) << 40;
  std::vector<uint64_t> slots;
  std::vector<u128> outliers;
  for (uint64_t v : values) {
    slots.push_back(std::min<uint64_t>(v, 15));
    if (v >= 15) outliers.push_back(v);
  }
  Bytes got = encode(values);
  EXPECT_EQ(got, block(4, 1024, 0, pack(4, slots), static_cast<uint32_t>(outliers.size()), outliers));
  EXPECT_EQ(decode_ok<uint64_t>(got), values);

  // Values spanning more than 64 bits: width 64, the far one stored whole.
  std::vector<u128> wide = {0, u128(1) << 100};
  EXPECT_EQ(encode(wide), block(64, 2, 0, pack(64, {0, ~uint64_t(0)}), 1, {u128(1) << 100}));
  EXPECT_EQ(decode_ok<u128>(encode(wide)), wide);
}

// The histogram choice of width agrees with sorting the offset sizes, around the sizes where
// the percentile index moves (100/101 rows) and the 32-bit margin.
TEST(BitSlabCompressor, WidthMatchesSortedPercentile) {
  std::mt19937_64 rng(7);
  for (size_t n : {1, 2, 99, 100, 101, 102, 200, 1024, 5000}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<u128> values(n);
      unsigned small = 1 + rng() % 40, far = 1 + rng() % 128;
      size_t far_count = rng() % 4 == 0 ? n / 50 : rng() % 3;
      for (auto& v : values) v = rng() & width_mask(small);
      for (size_t k = 0; k < far_count && k < n; ++k) {
        u128 x = (u128(rng()) << 64 | rng()) >> (128 - far);
        values[rng() % n] = x;
      }
      Bytes b = encode(values);
      ASSERT_EQ(b[2], reference_width(values)) << "n " << n << " trial " << trial;
      ASSERT_EQ(decode_ok<u128>(b), values);
      if (std::all_of(values.begin(), values.end(), [](u128 v) { return v >> 64 == 0; })) {
        ASSERT_EQ(encode(std::vector<uint64_t>(values.begin(), values.end())), b);
      }
    }
  }
}

template <class T>
class BitSlabRoundTrip : public ::testing::Test {};
using BlockValueTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(BitSlabRoundTrip, BlockValueTypes);

// Random shapes at every length class round-trip, and the block bytes do not depend on the
// width of the type that encoded the numbers.
TYPED_TEST(BitSlabRoundTrip, RandomDataAndWidthIndependentBytes) {
  using T = TypeParam;
  std::mt19937_64 rng(sizeof(T) * 31);
  auto random_t = [&]() -> T {
    if constexpr (std::same_as<T, u128>)
      return (u128(rng()) << 64) | rng();
    else
      return static_cast<T>(rng());
  };
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(100), size_t(1001), size_t(65536)}) {
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<T> values(n);
      T base = random_t() >> 2;
      for (size_t i = 0; i < n; ++i) {
        switch (shape) {
          case 0:
            values[i] = random_t();
            break;  // full range
          case 1:
            values[i] = static_cast<T>(base + static_cast<T>(rng() % 1000));
            break;  // narrow band
          case 2:
            values[i] = static_cast<T>(base + static_cast<T>(rng() % 16));
            break;
          case 3:  // narrow band with rare far values
            values[i] = rng() % 200 == 0 ? random_t() : static_cast<T>(base + static_cast<T>(rng() % 64));
            break;
          default:
            values[i] = static_cast<T>(i);
            break;
        }
      }
      Bytes b = encode(values);
      ASSERT_EQ(decode_ok<T>(b), values) << "n " << n << " shape " << shape;
      std::vector<u128> wide(values.begin(), values.end());
      ASSERT_EQ(encode(wide), b) << "n " << n << " shape " << shape;
      // Decoding into a narrower type keeps the low bits.
      std::vector<uint8_t> low = decode_ok<uint8_t>(b);
      ASSERT_EQ(low.size(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(low[i], static_cast<uint8_t>(values[i]));
    }
  }
}

TEST(BitSlabCompressor, DecodeErrorsInOrder) {
  Bytes good = encode<uint64_t>({1, 2, 300});
  EXPECT_EQ(decode_err({}), CoreError::invalid_file("not a BitSlab block"));
  EXPECT_EQ(decode_err({2, 0, 1}), CoreError::invalid_file("not a BitSlab block"));
  EXPECT_EQ(decode_err(Bytes(good.begin(), good.begin() + 26)), CoreError::unexpected_eof());
  // The packed length reaches past the block; reported before the bad width.
  Bytes long_p = block(0, 3, 0, Bytes(2, 0), 0, {}, 40);
  EXPECT_EQ(decode_err(long_p), CoreError::buffer_overflow(67, long_p.size()));
  EXPECT_EQ(decode_err(block(0, 3, 0, Bytes(2, 0), 0, {})), CoreError::unsupported_width(0));
  EXPECT_EQ(decode_err(block(65, 3, 0, Bytes(2, 0), 0, {})), CoreError::unsupported_width(65));
  Bytes short_map = block(4, 3, 0, Bytes(2, 0), 0, {});
  short_map.resize(short_map.size() - 1);
  EXPECT_EQ(decode_err(short_map), CoreError::invalid_file("outlier map read: slice too short"));

  const CoreError exhausted = CoreError::invalid_file("outlier map exhausted prematurely");
  EXPECT_EQ(decode_err(block(4, 2, 0, pack(4, {1, 15}), 0, {})), exhausted);
  // C says 2 but only one entry is present: the second escape finds nothing.
  Bytes missing = block(4, 3, 0, pack(4, {15, 1, 15}), 2, {99});
  EXPECT_EQ(decode_err(missing), exhausted);
  // An escape in the fast group loop as well as in the tail.
  std::vector<uint64_t> many(64, 3);
  many[5] = 15;
  EXPECT_EQ(decode_err(block(4, 64, 0, pack(4, many), 0, {})), exhausted);
}

TEST(BitSlabCompressor, LenientDecoding) {
  // The map claims outliers nobody uses and holds none of them.
  EXPECT_EQ(decode_ok<uint64_t>(block(4, 2, 10, pack(4, {1, 2}), 5, {})), (std::vector<uint64_t>{11, 12}));
  // Unused entries and bytes after the last one are ignored; the block may run on.
  Bytes b = block(4, 3, 10, pack(4, {15, 0, 15}), 3, {7, u128(1) << 70, 9});
  b.push_back(0xEE);
  EXPECT_EQ(decode_ok<u128>(b), (std::vector<u128>{7, 10, u128(1) << 70}));
  EXPECT_EQ(decode_ok<uint64_t>(b), (std::vector<uint64_t>{7, 10, 0}));
  // Rows stop where the stream runs out: 10 rows claimed, one byte holds two of width 4.
  EXPECT_EQ(decode_ok<uint32_t>(block(4, 10, 100, {0x21}, 0, {})), (std::vector<uint32_t>{101, 102}));
  // Base + offset wraps at 128 bits.
  EXPECT_EQ(decode_ok<u128>(block(8, 1, ~u128(0), {2}, 0, {})), std::vector<u128>{1});
}

// A header claiming 2^32 - 1 rows yields only what its packed bytes hold.
TEST(BitSlabCompressor, ForgedRowCountIsBoundedByStream) {
  Bytes tiny = block(1, 0xFFFFFFFF, 5, {}, 0, {});
  ASSERT_EQ(tiny.size(), 31u);
  EXPECT_TRUE(decode_ok<u128>(tiny).empty());
  EXPECT_EQ(decode_ok<uint64_t>(block(1, 0xFFFFFFFF, 5, Bytes(4, 0), 0, {})), std::vector<uint64_t>(32, 5));
}

TEST(BitSlabCompressor, CorruptInputsNeverCrash) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> values(3000);
  for (auto& v : values) v = rng() % 5000;
  for (size_t i = 0; i < values.size(); i += 97) values[i] = rng();
  Bytes good = encode(values);
  for (size_t len = 0; len < good.size(); ++len) {
    Bytes cut(good.begin(), good.begin() + len);
    auto r = bit_slab::decompress<uint64_t>(cut);
    if (r) ASSERT_LE(r->size(), values.size());
  }
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes bad = good;
    for (int flips = 1 + rng() % 4; flips > 0; --flips)
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = bit_slab::decompress<u128>(bad);
    if (r) ASSERT_LE(r->size(), size_t(8) * bad.size());
  }
}

// Arbitrary blocks with plausible headers: every type decodes the same rows (the low bits of
// the 128-bit result) or fails the same way, and never more rows than the stream holds.
TEST(BitSlabCompressor, RandomBlocksDecodeConsistently) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    uint8_t width = static_cast<uint8_t>(1 + rng() % 64);
    uint32_t n = rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 300);
    Bytes packed(rng() % 200);
    for (auto& b : packed) b = rng() % 3 == 0 ? 0xFF : static_cast<uint8_t>(rng());
    std::vector<u128> outliers(rng() % 20);
    for (auto& o : outliers) o = (u128(rng()) << 64) | rng();
    uint32_t count = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(outliers.size());
    Bytes b = block(width, n, (u128(rng()) << 64) | rng(), packed, count, outliers);
    auto wide = bit_slab::decompress<u128>(b);
    auto narrow = bit_slab::decompress<uint64_t>(b);
    ASSERT_EQ(wide.has_value(), narrow.has_value());
    if (!wide) {
      ASSERT_EQ(wide.error(), narrow.error());
      continue;
    }
    ASSERT_LE(wide->size(), packed.size() * 8 / width);
    ASSERT_EQ(narrow->size(), wide->size());
    for (size_t i = 0; i < wide->size(); ++i) ASSERT_EQ((*narrow)[i], static_cast<uint64_t>((*wide)[i]));
  }
}
