#include <gtest/gtest.h>

#include <random>

#include "codecs/numeric/delta.h"
#include "format/bit_io.h"

using namespace vesk;

namespace {

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u128(Bytes& b, u128 v) {
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes block(uint32_t n, u128 first, u128 diff, uint8_t width, const Bytes& packed,
            std::optional<uint32_t> packed_len = std::nullopt) {
  Bytes b = {2, 0};
  put_u32(b, n);
  put_u128(b, first);
  put_u128(b, diff);
  b.push_back(width);
  put_u32(b, packed_len.value_or(static_cast<uint32_t>(packed.size())));
  b.insert(b.end(), packed.begin(), packed.end());
  return b;
}

template <class T>
Bytes encode(const std::vector<T>& values) {
  auto r = delta::compress<T>(values);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : Bytes{};
}

template <class T>
std::vector<T> decode_ok(const Bytes& b) {
  auto r = delta::decompress<T>(b);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<T>{};
}

CoreError decode_err(const Bytes& b) {
  auto r = delta::decompress<uint64_t>(b);
  EXPECT_FALSE(r.has_value());
  return r ? CoreError::internal("decoded") : r.error();
}

const CoreError kTooWide = CoreError::internal("delta encoding cannot represent second differences of 2^63 or more");

// Exact second differences of zero-extended values, the slow way.
bool reference_fits(const std::vector<uint64_t>& v) {
  for (size_t j = 0; j + 2 < v.size(); ++j) {
    i128 e = i128(v[j]) - 2 * i128(v[j + 1]) + i128(v[j + 2]);
    if (e >= (i128(1) << 63) || e <= -(i128(1) << 63)) return false;
  }
  return v.size() >= 2;
}

}  // namespace

TEST(DeltaCompressor, GoldenBlocks) {
  EXPECT_EQ(encode<uint64_t>({10, 20}), block(2, 10, 10, 2, {}));
  EXPECT_EQ(encode<uint64_t>({10, 20}).size(), 43u);

  std::vector<uint32_t> ramp(1024);
  for (uint32_t i = 0; i < 1024; ++i) ramp[i] = i;
  Bytes r = encode(ramp);
  EXPECT_EQ(r, block(1024, 0, 1, 2, Bytes(256, 0)));
  EXPECT_EQ(r.size(), 299u);

  // e = 0, 3 at width 3: 000 then 011.
  EXPECT_EQ(encode<uint8_t>({5, 3, 1, 2}), block(4, 5, u128(0) - 2, 3, {0x18}));
  // The first difference -10 is stored as a 128-bit two's complement.
  Bytes down = encode<uint64_t>({100, 90, 85});
  EXPECT_EQ(down, block(3, 100, u128(0) - 10, 4, {0x05}));
  EXPECT_EQ(Bytes(down.begin() + 22, down.begin() + 38),
            (Bytes{0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // e = -1: sign bit set, magnitude 1.
  EXPECT_EQ(encode<uint16_t>({0, 2, 3}), block(3, 0, 2, 2, {0x03}));
  // A first difference of 2^63 needs both stored halves.
  std::vector<uint64_t> jump = {0, uint64_t(1) << 63};
  EXPECT_EQ(encode(jump), block(2, 0, u128(1) << 63, 2, {}));
  EXPECT_EQ(decode_ok<uint64_t>(encode(jump)), jump);
  EXPECT_EQ(decode_ok<u128>(encode(jump)), (std::vector<u128>{0, u128(1) << 63}));
}

TEST(DeltaCompressor, EncoderRefusals) {
  EXPECT_EQ(delta::compress<uint64_t>(std::vector<uint64_t>{}).error(),
            CoreError::internal("delta encoding requires ≥2 values"));
  EXPECT_EQ(delta::compress<u128>(std::vector<u128>{7}).error(),
            CoreError::internal("delta encoding requires ≥2 values"));
  EXPECT_FALSE(delta::fits<uint8_t>(std::vector<uint8_t>{1}));

  const uint64_t h = uint64_t(1) << 63, q = uint64_t(1) << 62;
  struct Case {
    std::vector<uint64_t> values;
    bool fits;
  };
  // Second differences at the edges of the range, and ones that wrap to small numbers modulo 2^64.
  std::vector<Case> cases = {
      {{0, 0, h - 1}, true},
      {{0, 0, h}, false},
      {{h - 1, 0, 0}, true},
      {{1, q, 0}, true},
      {{0, q, 0}, false},
      {{0, ~uint64_t(0), 0}, false},
      {{0, h, 0}, false},
      {{~uint64_t(0), 0, 1}, false},
      {{5, 6, 7, 0, ~uint64_t(0)}, false},
      {{~uint64_t(0), ~uint64_t(0) - 1, ~uint64_t(0) - 3}, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(reference_fits(c.values), c.fits);
    EXPECT_EQ(delta::fits<uint64_t>(c.values), c.fits);
    auto r = delta::compress<uint64_t>(c.values);
    if (c.fits) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(decode_ok<uint64_t>(*r), c.values);
    } else {
      EXPECT_EQ(r.error(), kTooWide);
    }
    std::vector<u128> wide(c.values.begin(), c.values.end());
    EXPECT_EQ(delta::fits<u128>(wide), c.fits);
  }

  // 128-bit values: differences wrap at 128 bits, so what matters is the wrapped second difference.
  EXPECT_FALSE(delta::fits<u128>(std::vector<u128>{0, u128(1) << 100, 0}));
  EXPECT_EQ(delta::compress<u128>(std::vector<u128>{0, u128(1) << 100, 0}).error(), kTooWide);
  std::vector<u128> wraps = {0, u128(1) << 127, 0, u128(1) << 127};
  EXPECT_EQ(decode_ok<u128>(encode(wraps)), wraps);

  // Wide random 64-bit values: the encoder agrees with the exact test and never writes a wrong block.
  std::mt19937_64 rng(9);
  int refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<uint64_t> v(3 + rng() % 6);
    for (auto& x : v) x = rng() >> (rng() % 3);
    bool ok = reference_fits(v);
    ASSERT_EQ(delta::fits<uint64_t>(v), ok);
    auto r = delta::compress<uint64_t>(v);
    ASSERT_EQ(r.has_value(), ok);
    if (ok) ASSERT_EQ(decode_ok<u128>(*r), std::vector<u128>(v.begin(), v.end()));
    refused += !ok;
  }
  EXPECT_GT(refused, 100);
}

template <class T>
class DeltaRoundTrip : public ::testing::Test {};
using BlockValueTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(DeltaRoundTrip, BlockValueTypes);

// Steady steps with jitter of every size round-trip, through both the general and the
// constant-step decoder, and the bytes do not depend on the encoding type.
TYPED_TEST(DeltaRoundTrip, RandomWalksAndWidthIndependentBytes) {
  using T = TypeParam;
  std::mt19937_64 rng(sizeof(T) * 17);
  for (size_t n : {size_t(2), size_t(3), size_t(9), size_t(10), size_t(17), size_t(1000), size_t(65536)}) {
    for (unsigned jitter_bits : {0u, 1u, 3u, 9u, 20u, 40u, 62u}) {
      std::vector<T> values(n);
      T v = static_cast<T>(rng());
      T step = static_cast<T>(rng() % 1000);
      for (size_t i = 0; i < n; ++i) {
        values[i] = v;
        uint64_t jitter = jitter_bits ? (rng() & width_mask(jitter_bits)) : 0;
        v = static_cast<T>(v + step + static_cast<T>(rng() % 8 == 0 ? jitter : 0));
      }
      if (!delta::fits<T>(values)) continue;  // steps wrapping around a narrow type
      Bytes b = encode(values);
      ASSERT_EQ(decode_ok<T>(b), values) << "n " << n << " jitter " << jitter_bits;
      std::vector<u128> wide(values.begin(), values.end());
      ASSERT_EQ(encode(wide), b);
      std::vector<uint8_t> low = decode_ok<uint8_t>(b);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(low[i], static_cast<uint8_t>(values[i]));
    }
  }
}

TEST(DeltaCompressor, DecodeErrorsInOrder) {
  Bytes good = encode<uint64_t>({1, 5, 2, 8});
  EXPECT_EQ(decode_err({}), CoreError::invalid_file("not a Delta block"));
  EXPECT_EQ(decode_err({4, 0}), CoreError::invalid_file("not a Delta block"));
  EXPECT_EQ(decode_err(Bytes(good.begin(), good.begin() + 42)), CoreError::unexpected_eof());
  Bytes long_p = block(4, 0, 0, 0, {1}, 9);
  EXPECT_EQ(decode_err(long_p), CoreError::buffer_overflow(52, 44));
  EXPECT_EQ(decode_err(block(4, 0, 0, 0, {1})), CoreError::unsupported_width(0));
  EXPECT_EQ(decode_err(block(4, 0, 0, 65, {1})), CoreError::unsupported_width(65));
}

TEST(DeltaCompressor, LenientDecoding) {
  // Fewer than two rows: the first value alone.
  EXPECT_EQ(decode_ok<uint64_t>(block(0, 7, 3, 2, {})), std::vector<uint64_t>{7});
  EXPECT_EQ(decode_ok<uint64_t>(block(1, 7, 3, 2, {})), std::vector<uint64_t>{7});
  // Entries the stream cannot supply count as 0; width 1 carries only zeros.
  EXPECT_EQ(decode_ok<uint32_t>(block(6, 10, 5, 4, {0x01})), (std::vector<uint32_t>{10, 15, 21, 27, 33, 39}));
  EXPECT_EQ(decode_ok<uint32_t>(block(5, 10, 5, 1, {0xFF})), (std::vector<uint32_t>{10, 15, 20, 25, 30}));
  // "Negative zero" is zero; all arithmetic wraps at 128 bits.
  EXPECT_EQ(decode_ok<u128>(block(3, ~u128(0), 1, 3, {0x04})), (std::vector<u128>{~u128(0), 0, 1}));
  // The block may run on past its end.
  Bytes b = encode<uint16_t>({3, 1, 4, 1, 5, 9, 2, 6});
  b.insert(b.end(), {0xAA, 0xBB, 0xCC});
  EXPECT_EQ(decode_ok<uint16_t>(b), (std::vector<uint16_t>{3, 1, 4, 1, 5, 9, 2, 6}));
}

// A header may claim up to 65536 rows more than its stream holds (read as zero second
// differences); beyond that the block is refused instead of allocating from the forged count.
TEST(DeltaCompressor, ForgedRowCountIsBounded) {
  EXPECT_EQ(decode_err(block(0xFFFFFFFF, 1, 1, 2, {})),
            CoreError::invalid_file("delta row count 4294967295 exceeds its packed stream"));
  EXPECT_EQ(decode_err(block(65539, 1, 1, 2, {})),
            CoreError::invalid_file("delta row count 65539 exceeds its packed stream"));
  std::vector<uint64_t> ok = decode_ok<uint64_t>(block(65538, 1, 1, 2, {}));
  ASSERT_EQ(ok.size(), 65538u);
  EXPECT_EQ(ok.back(), 65538u);
  // Stored entries count toward the row count: 4 bytes at width 2 hold 16.
  EXPECT_EQ(decode_ok<uint64_t>(block(65538 + 16, 0, 2, 2, Bytes(4, 0))).size(), 65554u);
  EXPECT_FALSE(delta::decompress<uint64_t>(block(65538 + 17, 0, 2, 2, Bytes(4, 0))).has_value());
}

TEST(DeltaCompressor, CorruptInputsNeverCrash) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> values(2000);
  uint64_t v = 1000;
  for (auto& x : values) x = v += 10 + rng() % 50;
  Bytes good = encode(values);
  for (size_t len = 0; len < good.size(); ++len) {
    Bytes cut(good.begin(), good.begin() + len);
    auto r = delta::decompress<uint64_t>(cut);
    if (r) ASSERT_LE(r->size(), values.size());
  }
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes bad = good;
    for (int flips = 1 + rng() % 4; flips > 0; --flips)
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = delta::decompress<u128>(bad);
    if (r) ASSERT_LE(r->size(), 65538 + size_t(8) * bad.size());
  }
}

// Arbitrary blocks with plausible headers: every type decodes the same rows (the low bits of
// the 128-bit result) or fails the same way.
TEST(DeltaCompressor, RandomBlocksDecodeConsistently) {
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 3000; ++trial) {
    uint8_t width = static_cast<uint8_t>(1 + rng() % 64);
    uint32_t n = rng() % 8 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 300);
    Bytes packed(rng() % 200);
    for (auto& b : packed) b = static_cast<uint8_t>(rng());
    Bytes b = block(n, (u128(rng()) << 64) | rng(), (u128(rng()) << 64) | rng(), width, packed);
    auto wide = delta::decompress<u128>(b);
    auto narrow = delta::decompress<uint64_t>(b);
    ASSERT_EQ(wide.has_value(), narrow.has_value());
    if (!wide) {
      ASSERT_EQ(wide.error(), narrow.error());
      continue;
    }
    ASSERT_EQ(wide->size(), n < 2 ? 1 : n);
    ASSERT_EQ(narrow->size(), wide->size());
    for (size_t i = 0; i < wide->size(); ++i) ASSERT_EQ((*narrow)[i], static_cast<uint64_t>((*wide)[i]));
  }
}
