/*
 * Tests the ALP float codec. `alp::compress` returns an error, a decline (an empty inner value) or
 * a block, and blocks are decoded through the registry's `decode_block`. The header fields the
 * tests read are a tag, a row count at offset 2, an exponent at 6, a precision flag at 7 and an
 * exception count at 8. Round trips are checked bit for bit, and forged headers must give errors
 * or values, never crashes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "codecs/numeric/alp.h"
#include "codecs/registry.h"
#include "test_util.h"

using namespace vesk;

namespace {

using test_util::kEof;

// The values 1 to n are integral, so exponent 0 encodes them.
std::vector<double> whole_numbers(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i + 1);
  return v;
}

// Records a failure both when encoding fails and when it declines.
Bytes must_encode(const std::vector<double>& v, bool single = false) {
  auto r = alp::compress(v, single);
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << "declined";
  return r->value_or(Bytes{});
}

// True only when compression succeeded but produced no block; an error counts as a failure, not a
// decline.
bool declines(const std::vector<double>& v, bool single = false) {
  auto r = alp::compress(v, single);
  EXPECT_TRUE(r.has_value());
  return r.has_value() && !r->has_value();
}

// Compares bit patterns rather than doubles, so NaN payloads and −0.0 must come back exactly,
// which `==` could not check.
void expect_bits_equal(const std::vector<double>& values, const Bytes& block) {
  auto back = decode_block<uint64_t>(block, kNoRowLimit);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ((*back)[i], std::bit_cast<uint64_t>(values[i])) << i;
}

}  // namespace

// 31 values decline and 32 encode.
TEST(Alp, DeclinesShortSegmentsAndPicksTheSmallestExponent) {
  EXPECT_TRUE(declines(whole_numbers(31)));
  Bytes block = must_encode(whole_numbers(32));
  EXPECT_EQ(block[0], 9);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(load_le<uint32_t>(block.data() + 2), 32u);
  EXPECT_EQ(block[6], 0);  // exponent
  EXPECT_EQ(block[7], 0);  // double precision
  expect_bits_equal(whole_numbers(32), block);

  std::mt19937_64 rng(1);
  std::vector<double> prices(4096);
  // Each value is k/100 with k < 100000, so two decimals suffice: exponent 2 and no exceptions.
  for (auto& p : prices) p = static_cast<double>(rng() % 100000) / 100.0;
  prices[0] = 19.99;
  prices[1] = 5.25;
  Bytes pb = must_encode(prices);
  EXPECT_EQ(pb[6], 2);
  EXPECT_EQ(load_le<uint32_t>(pb.data() + 8), 0u);  // no exceptions
  // Two-decimal prices below 1000: about 17 bits per value.
  EXPECT_LT(pb.size() * 8.0 / prices.size(), 20.0);
  expect_bits_equal(prices, pb);
}

TEST(Alp, SpecialValuesAreExceptions) {
  std::vector<double> v = whole_numbers(1000);
  v[300] = std::numeric_limits<double>::quiet_NaN();
  v[301] = std::bit_cast<double>(0x7FF0000000000123ull);  // signalling NaN with a payload
  v[302] = std::numeric_limits<double>::infinity();
  v[303] = -std::numeric_limits<double>::infinity();
  v[900] = -0.0;  // beyond the sample: an exception, not a decline
  Bytes block = must_encode(v);
  // NaN, signalling NaN, both infinities and the late −0.0 make five exceptions.
  EXPECT_EQ(load_le<uint32_t>(block.data() + 8), 5u);
  expect_bits_equal(v, block);

  std::vector<double> many = whole_numbers(100);
  // With three NaNs in 100 values, the exception share is too high and the segment declines.
  for (int i = 0; i < 3; ++i) many[10 + i] = std::numeric_limits<double>::quiet_NaN();  // 3% > 2%
  EXPECT_TRUE(declines(many));
  std::vector<double> neg_zero = whole_numbers(100);
  // Unlike row 900 above, row 5 falls inside the sample, so −0.0 here causes a decline.
  neg_zero[5] = -0.0;
  EXPECT_TRUE(declines(neg_zero));
}

TEST(Alp, SinglePrecision) {
  // Float32 0.1, widened, has no short decimal form, so the segment declines.
  std::vector<double> tenth(64, alp::widen_float32_bits(std::bit_cast<uint32_t>(0.1f)));
  EXPECT_TRUE(declines(tenth, true));
  std::vector<double> halves(200);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = 2.5 + static_cast<double>(i);
  halves[40] = alp::widen_float32_bits(0x7F800000u);  // +inf
  halves[41] = alp::widen_float32_bits(0x7F800001u);  // signalling NaN
  Bytes block = must_encode(halves, true);
  // The halves need one decimal, so the exponent is 1, and the flag at offset 7 marks single
  // precision.
  EXPECT_EQ(block[6], 1);
  EXPECT_EQ(block[7], 1);
  auto back = decode_block<uint32_t>(block, kNoRowLimit);
  ASSERT_TRUE(back);
  for (size_t i = 0; i < halves.size(); ++i) EXPECT_EQ((*back)[i], alp::narrow_to_float32_bits(halves[i])) << i;
  EXPECT_EQ((*back)[40], 0x7F800000u);
  EXPECT_EQ((*back)[41], 0x7F800001u);
  EXPECT_EQ((*back)[0], std::bit_cast<uint32_t>(2.5f));
}

// Mantissas that cross zero jump by nearly 2^64 as unsigned patterns; whatever the encoder does
// with them (decline, bit-slab, delta-delta where it fits), the values come back exactly.
TEST(Alp, SignChangingMantissasStayExact) {
  std::mt19937_64 rng(9);
  std::vector<std::vector<double>> cases;
  std::vector<double> steps(20000);
  for (size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<double>(i) - 10000.0;  // classifies as delta
  cases.push_back(steps);
  std::vector<double> halves(2000);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = (static_cast<double>(i) - 1000.0) * 0.5;
  cases.push_back(halves);
  std::vector<double> noisy(3000);
  for (auto& x : noisy) x = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1000.0;
  cases.push_back(noisy);
  for (const auto& values : cases) {
    auto r = alp::compress(values, false);
    ASSERT_TRUE(r);
    // A decline is acceptable here; only a produced block must round-trip.
    if (r->has_value()) expect_bits_equal(values, **r);
  }
}

TEST(Alp, DecoderChecks) {
  Bytes good = must_encode(whole_numbers(64));
  auto err = [](const Bytes& b) {
    auto r = decode_block<u128>(b, kNoRowLimit);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(err(good), "ok");
  // Three bytes end before the header is complete.
  EXPECT_EQ(err(Bytes{9, 0, 1}), kEof);
  // Inner block yielding n - 1 values.
  Bytes short_count = good;
  store_le<uint32_t>(short_count.data() + 2, 65);
  EXPECT_EQ(err(short_count), "invalid vesk file: ALP mantissa count 64 != header 65");
  // An exception at row n or beyond is ignored.
  std::vector<double> v = whole_numbers(64);
  v[3] = std::numeric_limits<double>::infinity();
  Bytes with_exc = must_encode(v);
  // The encoded exception sits at row 3; the forged value 64 points it at row n.
  store_le<uint32_t>(with_exc.data() + 12, 64);
  auto back = decode_block<uint64_t>(with_exc, kNoRowLimit);
  ASSERT_TRUE(back);
  // The skipped exception leaves row 3 holding +0.0, the bits the mantissa stream has there.
  EXPECT_EQ((*back)[3], 0u + std::bit_cast<uint64_t>(0.0));
  // Inner length past the end.
  Bytes overflow = good;
  // `good` has no exceptions, so offset 12 here is the inner length; adding one makes the read
  // need exactly one byte more than the block holds.
  uint32_t inner = load_le<uint32_t>(overflow.data() + 12);
  store_le<uint32_t>(overflow.data() + 12, inner + 1);
  EXPECT_EQ(err(overflow),
            "buffer overflow: need " + std::to_string(good.size() + 1) + " bytes, have " + std::to_string(good.size()));
  // Every truncation and random corruption: an error or values, never a crash.
  std::mt19937_64 rng(4);
  // Results are discarded; each prefix only has to decode without crashing.
  for (size_t cut = 0; cut < good.size(); ++cut) (void)decode_block<uint64_t>(ByteSpan(good).first(cut), kNoRowLimit);
  for (int i = 0; i < 2000; ++i) {
    Bytes m = good;
    // One byte is overwritten per trial, and the seed keeps the runs repeatable.
    m[rng() % m.size()] = static_cast<uint8_t>(rng());
    (void)decode_block<uint64_t>(m, kNoRowLimit);
  }
}
