#include "codecs/classifier.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vesk::classifier {
namespace {

constexpr double kEntropyThreshold = 1e-9;
constexpr double kDeltaRegularity = 0.01;
constexpr double kDictionaryThreshold = 0.05;

// Normalised entropy (0..1) of the histogram of each value's top eight significant bits,
// measured against the largest value.
template <BlockValue T>
double top_byte_entropy(std::span<const T> values) {
  T m = 0;
  for (T v : values) m = std::max(m, v);
  const unsigned bits = bit_length<T>(m);
  const unsigned s = bits > 8 ? bits - 8 : 0;
  std::array<uint64_t, 256> counts{};
  for (T v : values) ++counts[static_cast<size_t>(v >> s)];
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    sum += p * std::log2(p);
  }
  return -sum * 0.125;
}

// First differences read as signed 128-bit numbers. Narrow types fit in 64 bits; 64-bit
// values need 65 bits, 128-bit values may overflow (reported through ok = false).
template <BlockValue T>
struct DiffOps {
  using Diff = int64_t;
  static Diff diff(T a, T b, bool&) { return static_cast<int64_t>(b) - static_cast<int64_t>(a); }
  static double to_double(Diff d) { return static_cast<double>(d); }
};
template <>
struct DiffOps<uint64_t> {
  using Diff = i128;
  static Diff diff(uint64_t a, uint64_t b, bool&) { return static_cast<i128>(b) - static_cast<i128>(a); }
  static double to_double(Diff d) {
    // |d| < 2^64: converting the magnitude avoids the slow 128-bit conversion. Rounding to
    // nearest, ties to even, is symmetric, so the result is the same.
    if (d == static_cast<int64_t>(d)) return static_cast<double>(static_cast<int64_t>(d));
    return d < 0 ? -static_cast<double>(static_cast<uint64_t>(-d)) : static_cast<double>(static_cast<uint64_t>(d));
  }
};
template <>
struct DiffOps<u128> {
  using Diff = i128;
  static Diff diff(u128 a, u128 b, bool& ok) {
    Diff d;
    ok &= !__builtin_sub_overflow(static_cast<i128>(b), static_cast<i128>(a), &d);
    return d;
  }
  static double to_double(Diff d) {
    if (d == static_cast<int64_t>(d)) return static_cast<double>(static_cast<int64_t>(d));
    return static_cast<double>(d);
  }
};

// 64-bit values whose differences all fit in 64 signed bits, the usual case: flipping the top
// bit maps unsigned order onto signed order, so a signed subtraction of the flipped values is
// the true difference, and its overflow flag says when it does not fit (ok = false).
struct BiasedDiffOps64 {
  using Diff = int64_t;
  static Diff diff(uint64_t a, uint64_t b, bool& ok) {
    constexpr uint64_t kFlip = uint64_t(1) << 63;
    Diff d;
    ok &= !__builtin_sub_overflow(static_cast<int64_t>(b ^ kFlip), static_cast<int64_t>(a ^ kFlip), &d);
    return d;
  }
  static double to_double(Diff d) { return static_cast<double>(d); }
};

enum class DeltaResult { Regular, Irregular, Unrepresentable };

// The delta test for n >= 4 values: constant or nearly constant first differences.
// Unrepresentable: some difference does not fit the Ops' difference type.
template <class Ops, BlockValue T>
DeltaResult delta_test(std::span<const T> values) {
  using Diff = typename Ops::Diff;
  const size_t n = values.size();
  bool ok = true;
  const Diff d0 = Ops::diff(values[0], values[1], ok);
  Diff lo = d0, hi = d0;
  bool all_equal = true;
  // Blocks of 64 differences keep the loop free of exits; an unrepresentable difference
  // stops the pass at the end of its block.
  for (size_t i = 1; i + 1 < n && ok;) {
    const size_t stop = std::min(n - 1, i + 64);
    for (; i < stop; ++i) {
      const Diff d = Ops::diff(values[i], values[i + 1], ok);
      all_equal &= d == d0;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  }
  if (!ok) return DeltaResult::Unrepresentable;
  if (all_equal) return DeltaResult::Regular;

  // With lo and hi among the n - 1 differences, sigma / range is at least
  // 1 / sqrt(2 (n - 1)) (the two extremes alone contribute range^2 / 2 to the sum of
  // squares, whatever the mean). Below 4500 differences that bound exceeds 0.0105, far more
  // than rounding could take away, so the spread test cannot pass and is not computed. This
  // covers every probe window of the segmenter.
  const uint64_t gaps = n - 1;
  if (gaps < 4500) return DeltaResult::Irregular;

  // Mean and spread summed in row order, so the result does not depend on vectorisation.
  const double count = static_cast<double>(gaps);
  double sum = 0.0;
  const Diff limit = (Diff(1) << 53) / static_cast<Diff>(gaps);
  if (lo >= -limit && hi <= limit) {
    // Every difference and every partial sum is an integer of at most 53 bits, so each
    // addition is exact and the row-order sum is the telescoped total.
    sum = Ops::to_double(Ops::diff(values[0], values[n - 1], ok));
  } else {
    for (size_t i = 0; i + 1 < n; ++i) sum += Ops::to_double(Ops::diff(values[i], values[i + 1], ok));
  }
  const double mean = sum / count;
  double squares = 0.0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const double dev = Ops::to_double(Ops::diff(values[i], values[i + 1], ok)) - mean;
    squares += dev * dev;
  }
  const double sigma = std::sqrt(squares / count);
  const double range = Ops::to_double(hi) - Ops::to_double(lo);
  return range > 0 && sigma / range < kDeltaRegularity ? DeltaResult::Regular : DeltaResult::Irregular;
}

template <BlockValue T>
bool regular_differences(std::span<const T> values) {
  DeltaResult r;
  if constexpr (std::same_as<T, uint64_t>) {
    r = delta_test<BiasedDiffOps64>(values);
    if (r == DeltaResult::Unrepresentable) r = delta_test<DiffOps<uint64_t>>(values);
  } else {
    r = delta_test<DiffOps<T>>(values);
  }
  // Unrepresentable only for 128-bit values: a difference left the signed 128-bit range,
  // which skips the delta test.
  return r == DeltaResult::Regular;
}

// Open-addressing set of the values seen; 0 marks an empty slot and is tracked on its own.
template <BlockValue T>
class DistinctSet {
 public:
  explicit DistinctSet(size_t capacity) {
    size_t cap = 16;
    while (cap < capacity) cap <<= 1;
    if (cap <= inline_slots_.size()) {
      slots_ = inline_slots_.data();
      std::fill_n(slots_, cap, T(0));
    } else {
      heap_slots_.assign(cap, T(0));
      slots_ = heap_slots_.data();
    }
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
  }

  // True when v was not in the set before.
  bool insert(T v) {
    if (v == 0) {
      if (seen_zero_) return false;
      seen_zero_ = true;
      return true;
    }
    size_t h = hash(v) >> shift_;
    while (true) {
      const T s = slots_[h];
      if (s == v) return false;
      if (s == 0) {
        slots_[h] = v;
        return true;
      }
      h = (h + 1) & mask_;
    }
  }

 private:
  static uint64_t hash(T v) { return hash_value(v); }

  std::array<T, 256> inline_slots_;
  std::vector<T> heap_slots_;
  T* slots_ = nullptr;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  bool seen_zero_ = false;
};

// k / n < 0.05 for the number k of distinct values. Hashing stops as soon as k is too large.
template <BlockValue T>
bool few_distinct(std::span<const T> values) {
  const size_t n = values.size();
  const double dn = static_cast<double>(n);
  // k never exceeds 0.05 n + 1 before the test fails, so half the slots stay free.
  DistinctSet<T> set(2 * (n / 20 + 2));
  size_t k = 0;
  for (T v : values) {
    if (set.insert(v)) {
      ++k;
      if (static_cast<double>(k) / dn >= kDictionaryThreshold) return false;
    }
  }
  return static_cast<double>(k) / dn < kDictionaryThreshold;
}

template <>
bool few_distinct<uint8_t>(std::span<const uint8_t> values) {
  std::array<bool, 256> seen{};
  size_t k = 0;
  for (uint8_t v : values) {
    k += !seen[v];
    seen[v] = true;
  }
  return static_cast<double>(k) / static_cast<double>(values.size()) < kDictionaryThreshold;
}

}  // namespace

template <BlockValue T>
Strategy classify(std::span<const T> values) {
  const size_t n = values.size();
  if (n <= 1) return Strategy::Rle;
  // The entropy only decides together with equal first, middle and last values (or n = 2),
  // so the histogram is built only then.
  const bool sampled_equal = n == 2 || (values[0] == values[n / 2] && values[0] == values[n - 1]);
  if (sampled_equal && top_byte_entropy(values) < kEntropyThreshold) return Strategy::Rle;
  if (n >= 4 && regular_differences(values)) return Strategy::DeltaDelta;
  if (few_distinct(values)) return Strategy::Dictionary;
  return Strategy::BitSlab;
}

template <BlockValue T>
std::vector<SegmentEntry> plan_segments(std::span<const T> values, uint16_t forced) {
  const uint64_t n = values.size();
  std::vector<SegmentEntry> plan;
  if (n == 0) return plan;
  if (forced != 0) {
    plan.reserve((n + kMaxSegmentRows - 1) / kMaxSegmentRows);
    for (uint64_t start = 0; start < n; start += kMaxSegmentRows) {
      plan.push_back({start, std::min<uint64_t>(n, start + kMaxSegmentRows), forced});
    }
    return plan;
  }
  auto window = [&](uint64_t from) {
    const uint64_t to = std::min<uint64_t>(n, from + kProbeWindow);
    return values.subspan(from, to - from);
  };
  uint64_t start = 0;
  while (start < n) {
    const Strategy strategy = classify<T>(window(start));
    uint64_t end;
    if (start + kProbeWindow >= n) {
      end = n;
    } else {
      uint64_t cur = start + kProbeWindow;
      uint64_t step = kProbeWindow;
      while (true) {
        const auto probe = window(cur);
        // A short tail joins the segment whatever its values.
        if (probe.size() < kSmallestProbe) {
          end = n;
          break;
        }
        if (classify<T>(probe) != strategy) {
          end = cur;
          break;
        }
        if (cur + step >= n) {
          end = n;
          break;
        }
        cur += step;
        step = std::min<uint64_t>(2 * step, kLargestStep);
        if (cur - start >= kMaxSegmentRows) {
          end = cur;
          break;
        }
      }
    }
    plan.push_back({start, end, strategy_id(strategy)});
    start = end;
  }
  return plan;
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_CLASSIFIER(T)                      \
  template Strategy classify<T>(std::span<const T> values); \
  template std::vector<SegmentEntry> plan_segments<T>(std::span<const T> values, uint16_t forced);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_CLASSIFIER)
#undef VESK_INSTANTIATE_CLASSIFIER
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::classifier
