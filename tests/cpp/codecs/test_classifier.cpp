#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "codecs/classifier.h"

using namespace vesk;
using classifier::classify;
using classifier::plan_segments;
using classifier::SegmentEntry;

namespace {

constexpr uint16_t kRle = 1, kDelta = 2, kDict = 3, kSlab = 4;

Strategy classify64(const std::vector<uint64_t>& v) { return classify<uint64_t>(v); }

// 1024 values drawn from `distinct` values in shuffled order, so differences are irregular.
std::vector<uint64_t> from_pool(size_t distinct, uint32_t seed) {
  std::vector<uint64_t> values(1024);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1000 + 37 * (i % distinct);
  std::mt19937 rng(seed);
  std::shuffle(values.begin(), values.end(), rng);
  return values;
}

std::vector<uint64_t> iota(size_t n, uint64_t from = 0) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// The classification rules written out plainly: every pass in full, differences kept.
Strategy reference_classify(const std::vector<u128>& v) {
  const size_t n = v.size();
  if (n <= 1) return Strategy::Rle;
  u128 m = 0;
  for (u128 x : v) m = std::max(m, x);
  unsigned bits = 0;
  while (bits < 128 && (m >> bits) != 0) ++bits;
  const unsigned s = bits > 8 ? bits - 8 : 0;
  std::vector<uint64_t> counts(256);
  for (u128 x : v) ++counts[static_cast<size_t>(x >> s)];
  double h = 0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / static_cast<double>(n);
    h -= p * std::log2(p);
  }
  h *= 0.125;
  if (n == 2 && h < 1e-9) return Strategy::Rle;
  if (n >= 3 && v[0] == v[n / 2] && v[0] == v[n - 1] && h < 1e-9) return Strategy::Rle;
  if (n >= 4) {
    std::vector<i128> d(n - 1);
    bool overflow = false;
    for (size_t i = 0; i + 1 < n; ++i) overflow |= __builtin_sub_overflow(i128(v[i + 1]), i128(v[i]), &d[i]);
    if (!overflow) {
      if (std::all_of(d.begin(), d.end(), [&](i128 x) { return x == d[0]; })) return Strategy::DeltaDelta;
      double sum = 0;
      for (i128 x : d) sum += static_cast<double>(x);
      const double mean = sum / static_cast<double>(n - 1);
      double sq = 0;
      for (i128 x : d) sq += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
      const double sigma = std::sqrt(sq / static_cast<double>(n - 1));
      const double r = static_cast<double>(*std::max_element(d.begin(), d.end())) -
                       static_cast<double>(*std::min_element(d.begin(), d.end()));
      if (r > 0 && sigma / r < 0.01) return Strategy::DeltaDelta;
    }
  }
  std::set<u128> distinct(v.begin(), v.end());
  if (static_cast<double>(distinct.size()) / static_cast<double>(n) < 0.05) return Strategy::Dictionary;
  return Strategy::BitSlab;
}

}  // namespace

TEST(Classifier, SmallAndConstantInputs) {
  EXPECT_EQ(classify64({}), Strategy::Rle);
  EXPECT_EQ(classify64({12345}), Strategy::Rle);
  EXPECT_EQ(classify64({3, 3}), Strategy::Rle);
  // H = 0.125 and two distinct values of two.
  EXPECT_EQ(classify64({3, 4}), Strategy::BitSlab);
  EXPECT_EQ(classify64({5, 5, 5}), Strategy::Rle);
  EXPECT_EQ(classify64({5, 6, 5}), Strategy::BitSlab);
  // One bin (s = 2) and equal first, middle and last values: run-length although they differ.
  EXPECT_EQ(classify64({1000, 1001, 1000, 1000}), Strategy::Rle);
  // One bin but v[0] != v[2]; differences all 1.
  EXPECT_EQ(classify64({1000, 1001, 1002, 1003}), Strategy::DeltaDelta);
  // Equal sampled positions but two bins: not constant.
  EXPECT_EQ(classify64({0, 255, 0, 1, 0}), Strategy::BitSlab);
}

TEST(Classifier, DeltaTest) {
  EXPECT_EQ(classify64(iota(1024)), Strategy::DeltaDelta);
  // Differences 10, 10, 10, 15: sigma / range is about 0.433; five distinct of five.
  EXPECT_EQ(classify64({0, 10, 20, 30, 45}), Strategy::BitSlab);
  // Decreasing sequences have constant negative differences.
  EXPECT_EQ(classify64({100, 90, 80, 70, 60}), Strategy::DeltaDelta);
  // Nearly constant differences: one step of 6 among 5s passes the spread test only when
  // it is rare enough (sigma / range = sqrt(p (1 - p)) for a fraction p of such steps).
  std::vector<uint64_t> long_run(20000), short_run(1024);
  for (size_t i = 0; i < long_run.size(); ++i) long_run[i] = 5 * i + (i > 777);
  for (size_t i = 0; i < short_run.size(); ++i) short_run[i] = 5 * i + (i > 777);
  EXPECT_EQ(classify64(long_run), Strategy::DeltaDelta);
  EXPECT_EQ(classify64(short_run), Strategy::BitSlab);
  // Differences across the full 64-bit range need 65 bits and are still compared exactly.
  const uint64_t top = ~uint64_t(0);
  EXPECT_EQ(classify64({0, top, 0, top, 0}), Strategy::BitSlab);
  EXPECT_EQ(classify64({top, top - 1, top - 2, top - 3}), Strategy::DeltaDelta);
}

TEST(Classifier, SignedOverflowSkipsDeltaTest) {
  const u128 half = u128(1) << 127;
  // Read as signed, 0 - (-2^127) overflows; with wrapping differences all steps would be
  // equal and the delta test would pass.
  std::vector<u128> alternating = {0, half, 0, half, 0, half};
  EXPECT_EQ(classify<u128>(alternating), Strategy::BitSlab);
  // Many rows of two values: no delta result, but few distinct values.
  std::vector<u128> many(1000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = (i % 2) ? half : 0;
  many[500] = 1;
  EXPECT_EQ(classify<u128>(many), Strategy::Dictionary);
  // Large but non-overflowing signed steps are fine.
  std::vector<u128> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(half + u128(i) * (u128(1) << 100));
  EXPECT_EQ(classify<u128>(steps), Strategy::DeltaDelta);
}

TEST(Classifier, DictionaryThreshold) {
  // 51 / 1024 is about 0.0498, 52 / 1024 about 0.0508.
  EXPECT_EQ(classify64(from_pool(51, 1)), Strategy::Dictionary);
  EXPECT_EQ(classify64(from_pool(52, 1)), Strategy::BitSlab);
  EXPECT_EQ(classify64(from_pool(2, 2)), Strategy::Dictionary);
  std::mt19937_64 rng(4);
  std::vector<uint64_t> random(1024);
  for (auto& v : random) v = rng();
  EXPECT_EQ(classify64(random), Strategy::BitSlab);
  // Zero is counted like any other value.
  std::vector<uint64_t> with_zero = from_pool(50, 3);
  with_zero[17] = 0;
  EXPECT_EQ(classify64(with_zero), Strategy::Dictionary);
  with_zero[18] = 1;
  EXPECT_EQ(classify64(with_zero), Strategy::BitSlab);
}

// Narrow types classify exactly like the same numbers widened to 128 bits.
template <class T>
class ClassifierTyped : public ::testing::Test {};
using BlockTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(ClassifierTyped, BlockTypes);

TYPED_TEST(ClassifierTyped, SameResultAsWide) {
  using T = TypeParam;
  std::mt19937_64 rng(21);
  int seen[6] = {};
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = 1 + rng() % 1500;
    std::vector<T> values(n);
    const int shape = trial % 5;
    const T base = static_cast<T>(rng());
    const T step = static_cast<T>(rng() % 5);
    const size_t distinct = 1 + rng() % 100;
    for (size_t i = 0; i < n; ++i) {
      switch (shape) {
        case 0:
          values[i] = base;
          break;
        case 1:
          values[i] = static_cast<T>(base + step * static_cast<T>(i));
          break;
        case 2:
          values[i] = static_cast<T>(base + static_cast<T>(rng() % distinct));
          break;
        case 3:
          values[i] = static_cast<T>(rng());
          break;
        default:
          values[i] = static_cast<T>(base + step * static_cast<T>(i) + static_cast<T>(rng() % 2));
          break;
      }
    }
    std::vector<u128> wide(values.begin(), values.end());
    const Strategy s = classify<T>(values);
    EXPECT_EQ(s, classify<u128>(wide)) << trial;
    ++seen[strategy_id(s)];
  }
  // The shapes reach every strategy the classifier can give.
  if constexpr (sizeof(T) > 1) {
    for (uint16_t id : {kRle, kDelta, kDict, kSlab}) EXPECT_GT(seen[id], 0) << id;
  }
}

TEST(Classifier, PlanShortColumns) {
  EXPECT_TRUE(plan_segments<uint64_t>(std::vector<uint64_t>{}, 0).empty());
  EXPECT_EQ(plan_segments<uint64_t>(iota(1000), 0), (std::vector<SegmentEntry>{{0, 1000, kDelta}}));

  // 1200 rows: the 176-row tail is never probed; the strategy comes from rows 0-1023.
  std::vector<uint64_t> tail = iota(1200);
  std::mt19937_64 rng(8);
  for (size_t i = 1024; i < tail.size(); ++i) tail[i] = rng();
  EXPECT_EQ(plan_segments<uint64_t>(tail, 0), (std::vector<SegmentEntry>{{0, 1200, kDelta}}));

  // 1300 rows: a 276-row probe is classified.
  EXPECT_EQ(plan_segments<uint64_t>(iota(1300), 0), (std::vector<SegmentEntry>{{0, 1300, kDelta}}));
  std::vector<uint64_t> split = iota(1300);
  for (size_t i = 1024; i < split.size(); ++i) split[i] = rng();
  EXPECT_EQ(plan_segments<uint64_t>(split, 0), (std::vector<SegmentEntry>{{0, 1024, kDelta}, {1024, 1300, kSlab}}));
}

TEST(Classifier, PlanGrowsInDoublingSteps) {
  std::vector<SegmentEntry> expected;
  for (uint64_t s = 0; s < 15 * 65536; s += 65536) expected.push_back({s, s + 65536, kDelta});
  expected.push_back({15 * 65536, 1000000, kDelta});
  EXPECT_EQ(plan_segments<uint64_t>(iota(1000000), 0), expected);
  EXPECT_EQ(expected.back().end - expected.back().start, 16960u);

  // Only the first 1024 rows of each step are probed: rows 3072-4095 lie inside the step
  // from 2048 to 4096 but outside its probe, so their noise does not end the segment.
  std::vector<uint64_t> hidden = iota(6000);
  std::mt19937_64 rng(2);
  for (size_t i = 3072; i < 4096; ++i) hidden[i] = rng();
  EXPECT_EQ(plan_segments<uint64_t>(hidden, 0), (std::vector<SegmentEntry>{{0, 6000, kDelta}}));

  // A probe that disagrees ends the segment at its start; the next segment starts there.
  std::vector<uint64_t> change = iota(20000);
  for (size_t i = 8192; i < change.size(); ++i) change[i] = 42;
  EXPECT_EQ(plan_segments<uint64_t>(change, 0), (std::vector<SegmentEntry>{{0, 8192, kDelta}, {8192, 20000, kRle}}));

  // A tail shorter than the smallest probe joins the segment whatever its values.
  std::vector<uint64_t> short_tail = iota(2148);
  for (size_t i = 2048; i < short_tail.size(); ++i) short_tail[i] = rng();
  EXPECT_EQ(plan_segments<uint64_t>(short_tail, 0), (std::vector<SegmentEntry>{{0, 2148, kDelta}}));
}

TEST(Classifier, PlanForcedStrategy) {
  std::vector<uint32_t> values(150000, 1);
  EXPECT_EQ(plan_segments<uint32_t>(values, kSlab),
            (std::vector<SegmentEntry>{{0, 65536, kSlab}, {65536, 131072, kSlab}, {131072, 150000, kSlab}}));
  EXPECT_EQ(plan_segments<uint32_t>(std::span(values).first(65536), 5), (std::vector<SegmentEntry>{{0, 65536, 5}}));
}

TEST(Classifier, PlanCoversEveryRowWithinLimits) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 20; ++trial) {
    // Stretches of different shapes and random lengths.
    std::vector<uint64_t> values;
    const size_t n = rng() % 400000;
    while (values.size() < n) {
      size_t len = 1 + rng() % 30000;
      int shape = static_cast<int>(rng() % 4);
      uint64_t base = rng() % 1000000;
      for (size_t k = 0; k < len && values.size() < n; ++k) {
        values.push_back(shape == 0 ? base : shape == 1 ? base + 3 * k : shape == 2 ? base + rng() % 7 : rng());
      }
    }
    auto plan = plan_segments<uint64_t>(values, 0);
    uint64_t at = 0;
    for (const SegmentEntry& e : plan) {
      EXPECT_EQ(e.start, at);
      EXPECT_GT(e.end, e.start);
      EXPECT_LE(e.end - e.start, 65536u);
      EXPECT_GE(e.strategy, kRle);
      EXPECT_LE(e.strategy, kSlab);
      // Each entry's strategy is that of its first window.
      const uint64_t first_end = std::min<uint64_t>(e.end, e.start + 1024);
      EXPECT_EQ(e.strategy, strategy_id(classify<uint64_t>(std::span(values).subspan(e.start, first_end - e.start))));
      at = e.end;
    }
    EXPECT_EQ(at, n);
  }
}

// Sizes around the point where the spread test can first pass, steps small and large, a few
// irregular steps: the shortcuts of the classifier must agree with the plain rules.
TEST(Classifier, AgreesWithPlainRules) {
  std::mt19937_64 rng(31);
  int delta = 0, other = 0;
  for (size_t n : {4, 5, 100, 1024, 4400, 4501, 4502, 5000, 10000, 20001, 30000, 65536}) {
    for (uint64_t step : {uint64_t(1), uint64_t(1000), uint64_t(1) << 40, uint64_t(1) << 52, uint64_t(1) << 61}) {
      for (int irregular : {0, 1, 2, 3, 10}) {
        std::vector<u128> wide(n);
        std::vector<uint64_t> narrow(n);
        uint64_t x = rng() >> 8;
        for (size_t i = 0; i < n; ++i) {
          narrow[i] = x;
          x += step;
        }
        for (int k = 0; k < irregular; ++k) {
          const size_t at = 1 + rng() % (n - 1);
          for (size_t i = at; i < n; ++i) narrow[i] += 1 + step / 2;
        }
        std::copy(narrow.begin(), narrow.end(), wide.begin());
        const Strategy expected = reference_classify(wide);
        EXPECT_EQ(classify<uint64_t>(narrow), expected) << n << " " << step << " " << irregular;
        EXPECT_EQ(classify<u128>(wide), expected) << n << " " << step << " " << irregular;
        if (irregular > 0) (expected == Strategy::DeltaDelta ? delta : other)++;
      }
    }
  }
  // Both outcomes of the spread test occur.
  EXPECT_GT(delta, 5);
  EXPECT_GT(other, 20);
}

TEST(Classifier, AgreesWithPlainRulesOnMixedShapes) {
  std::mt19937_64 rng(41);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = 1 + rng() % 3000;
    std::vector<u128> values(n);
    const int shape = trial % 4;
    const u128 base = (u128(rng() % 4) << 126) | rng();
    for (size_t i = 0; i < n; ++i) {
      switch (shape) {
        case 0:
          values[i] = base + (rng() % 3 == 0);
          break;
        case 1:
          values[i] = (u128(rng()) << 64) | rng();
          break;
        case 2:
          values[i] = base + u128(rng() % 40) * (u128(1) << 70);
          break;
        default:
          values[i] = (rng() % 2) ? base : base + (u128(1) << 127);
          break;
      }
    }
    EXPECT_EQ(classify<u128>(values), reference_classify(values)) << trial;
  }
}
