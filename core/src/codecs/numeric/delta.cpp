#include "codecs/numeric/delta.h"

#include <algorithm>
#include <limits>
#include <string>

#include "format/bit_io.h"
#include "format/block_tags.h"

namespace vesk::delta {

namespace {

// Header: tag, codec byte, u32 row count, the first value and the first difference as 16 bytes
// each, the packed width and the u32 length of the packed second differences.
constexpr size_t kRowsAt = 2;
constexpr size_t kFirstValueAt = 6;
constexpr size_t kFirstDifferenceAt = 22;
constexpr size_t kWidthAt = 38;
constexpr size_t kPackedLengthAt = 39;
constexpr size_t kHeaderSize = 43;

// A block whose row count asks for more second differences than its packed stream holds reads
// the missing ones as 0. Allowing that beyond the largest segment the writer produces would let
// a damaged header request billions of rows from a few bytes, so past this margin the block
// is refused.
constexpr uint64_t kMaxUnstoredRows = 65536;

// Arithmetic type of a codec path: 64-bit for every narrow column, 128-bit only for u128.
template <BlockValue T>
using Wide = std::conditional_t<std::same_as<T, u128>, u128, uint64_t>;

// The second difference a - 2b + c of three consecutive values, for a triple known to fit:
// the true value lies below 2^63 in magnitude, so its low 64 bits read as signed are exact.
template <BlockValue T>
inline int64_t second_difference(T a, T b, T c) {
  using W = Wide<T>;
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<W>(a) + static_cast<W>(c) - 2 * static_cast<W>(b)));
}

inline uint64_t magnitude(int64_t e) {
  uint64_t s = static_cast<uint64_t>(e >> 63);
  return (static_cast<uint64_t>(e) ^ s) - s;
}

// Whether a - 2b + c, taken as an exact integer of the zero-extended 64-bit values (or as a
// wrapping signed 128-bit number for u128), has magnitude below 2^63.
template <BlockValue T>
inline bool second_difference_fits(T a, T b, T c) {
  if constexpr (sizeof(T) <= 4) {
    return true;  // |a - 2b + c| < 2^34
  } else if constexpr (std::same_as<T, uint64_t>) {
    // e = lo + (carry - b's top bit - borrow) * 2^64 with lo the wrapped 64-bit result; it fits
    // when that equals lo read as signed, and lo is not -2^63.
    uint64_t sum, lo;
    int carry = __builtin_add_overflow(a, c, &sum);
    int borrow = __builtin_sub_overflow(sum, b << 1, &lo);
    int k = carry - static_cast<int>(b >> 63) - borrow + static_cast<int>(lo >> 63);
    return (k == 0) & (lo != (uint64_t(1) << 63));
  } else {
    i128 e = static_cast<i128>(a + c - 2 * b);
    constexpr i128 limit = i128(1) << 63;
    return (e < limit) & (e > -limit);
  }
}

struct Scan {
  bool fits = true;
  uint64_t magnitudes = 0;  // OR of every |e|: same bit length as the largest
};

template <BlockValue T>
Scan scan(std::span<const T> values) {
  Scan s;
  const T* v = values.data();
  const size_t m = values.size() - 2;
  bool ok = true;
  uint64_t mags = 0;
  for (size_t j = 0; j < m; ++j) {
    ok &= second_difference_fits<T>(v[j], v[j + 1], v[j + 2]);
    mags |= magnitude(second_difference<T>(v[j], v[j + 1], v[j + 2]));
  }
  s.fits = ok;
  s.magnitudes = mags;
  return s;
}

}  // namespace

template <BlockValue T>
bool fits(std::span<const T> values) {
  if (values.size() < 2 || values.size() > std::numeric_limits<uint32_t>::max()) return false;
  return scan(values).fits;
}

template <BlockValue T>
std::optional<uint64_t> encoded_size(std::span<const T> values) {
  if (values.size() < 2 || values.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const Scan s = scan(values);
  if (!s.fits) return std::nullopt;
  const unsigned width = s.magnitudes == 0 ? 2 : bit_length<uint64_t>(s.magnitudes) + 1;
  return kHeaderSize + packed_size(values.size() - 2, width);
}

template <BlockValue T>
Result<Bytes> compress(std::span<const T> values) {
  return compress_with_width(values, 0);
}

template <BlockValue T>
Result<Bytes> compress_with_width(std::span<const T> values, unsigned min_width) {
  const size_t n = values.size();
  if (n < 2) return fail(CoreError::internal("delta encoding requires ≥2 values"));
  VESK_ASSERT(n <= std::numeric_limits<uint32_t>::max(), "block too large");
  const Scan s = scan(values);
  if (!s.fits) return fail(CoreError::internal("delta encoding cannot represent second differences of 2^63 or more"));
  const unsigned width =
      std::clamp<unsigned>(min_width, s.magnitudes == 0 ? 2 : bit_length<uint64_t>(s.magnitudes) + 1, 64);
  const size_t m = n - 2;
  const uint64_t packed = packed_size(m, width);

  Bytes out(kHeaderSize + packed + bit_io::kPackSlack);
  uint8_t* h = out.data();
  h[kTagOffset] = tag_byte(BlockTag::DeltaDelta);
  h[kCodecOffset] = 0;
  store_le<uint32_t>(h + kRowsAt, static_cast<uint32_t>(n));
  if constexpr (std::same_as<T, u128>) {
    store_u128(h + kFirstValueAt, values[0]);
    store_u128(h + kFirstDifferenceAt, values[1] - values[0]);
  } else {
    // The first difference of zero-extended values, sign-extended to 128 bits.
    uint64_t a = values[0], b = values[1];
    store_le<uint64_t>(h + kFirstValueAt, a);
    store_le<uint64_t>(h + kFirstValueAt + 8, 0);
    store_le<uint64_t>(h + kFirstDifferenceAt, b - a);
    store_le<uint64_t>(h + kFirstDifferenceAt + 8, b < a ? ~uint64_t(0) : 0);
  }
  h[kWidthAt] = static_cast<uint8_t>(width);
  store_le<uint32_t>(h + kPackedLengthAt, static_cast<uint32_t>(packed));

  bit_io::with_width(width, [&](auto wc) {
    constexpr unsigned Wd = wc;
    constexpr uint64_t sign = uint64_t(1) << (Wd - 1);
    uint8_t* dst = out.data() + kHeaderSize;
    const T* v = values.data();
    auto entry = [&](size_t j) -> uint64_t {
      int64_t e = second_difference<T>(v[j], v[j + 1], v[j + 2]);
      return e < 0 ? sign | magnitude(e) : static_cast<uint64_t>(e);
    };
    const size_t groups = m / 8;
    uint64_t x[8];
    for (size_t g = 0; g < groups; ++g) {
      for (unsigned k = 0; k < 8; ++k) x[k] = entry(g * 8 + k);
      bit_io::pack8<Wd>(x, dst + g * Wd);
    }
    const size_t rest = m - groups * 8;
    if (rest) {
      for (unsigned k = 0; k < 8; ++k) x[k] = k < rest ? entry(groups * 8 + k) : 0;
      uint8_t tail[(Wd + 7) / 8 * 8];
      bit_io::pack8<Wd>(x, tail);
      std::memcpy(dst + groups * Wd, tail, packed_size(rest, Wd));
    }
  });
  out.resize(kHeaderSize + packed);
  return out;
}

namespace {

// The signed value of every sign-magnitude entry of a narrow width (at most 8 KiB): one load
// instead of the sign arithmetic.
constexpr unsigned kMaxTableWidth = 12;
template <unsigned Wd>
struct SignMagnitudeTable {
  int16_t values[size_t(1) << Wd];
  constexpr SignMagnitudeTable() : values() {
    for (unsigned x = 0; x < (1u << Wd); ++x) {
      int magnitude = static_cast<int>(x & width_mask(Wd - 1));
      values[x] = static_cast<int16_t>((x >> (Wd - 1)) ? -magnitude : magnitude);
    }
  }
};
template <unsigned Wd>
inline constexpr SignMagnitudeTable<Wd> kSignMagnitudeTable{};

// Runs the recurrence over `count` packed entries, all inside data's first P bytes; data may
// run on past the stream so the word loads of the fast loop stay in bounds.
template <unsigned Wd, BlockValue T>
void decode_entries(ByteSpan data, size_t count, Wide<T>& value, Wide<T>& diff, T* out) {
  using W = Wide<T>;
  constexpr uint64_t magnitude_mask = width_mask(Wd - 1);
  auto signed_entry = [](uint64_t x) -> W {
    uint64_t e;
    if constexpr (Wd <= kMaxTableWidth) {
      e = static_cast<uint64_t>(static_cast<int64_t>(kSignMagnitudeTable<Wd>.values[x]));
    } else {
      // All ones when the sign bit is set; then e = -magnitude in two's complement.
      uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(x << (64 - Wd)) >> 63);
      e = ((x & magnitude_mask) ^ negative) - negative;
    }
    if constexpr (std::same_as<W, u128>) {
      return static_cast<u128>(static_cast<i128>(static_cast<int64_t>(e)));
    } else {
      return e;
    }
  };
  W v = value, d = diff;
  const size_t groups = std::min(count / 8, bit_io::safe_groups(data.size(), Wd));
  uint64_t x[8];
  for (size_t g = 0; g < groups; ++g) {
    bit_io::unpack8<Wd>(data.data() + g * Wd, x);
    T* dst = out + g * 8;
    for (unsigned k = 0; k < 8; ++k) {
      d += signed_entry(x[k]);
      v += d;
      dst[k] = static_cast<T>(v);
    }
  }
  uint64_t bit = groups * 8 * uint64_t(Wd);
  for (size_t i = groups * 8; i < count; ++i, bit += Wd) {
    d += signed_entry(BitReader::gather(data, bit, Wd) & width_mask(Wd));
    v += d;
    out[i] = static_cast<T>(v);
  }
  value = v;
  diff = d;
}

bool all_zero(ByteSpan bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size(), i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) acc |= load_le<uint64_t>(p + i);
  for (; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows) {
  using W = Wide<T>;
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::DeltaDelta))
    return fail(CoreError::invalid_file("not a Delta block"));
  if (block.size() < kHeaderSize) return fail(CoreError::unexpected_eof());
  const uint8_t* h = block.data();
  const uint32_t n = load_le<uint32_t>(h + kRowsAt);
  const uint8_t width = h[kWidthAt];
  const uint32_t packed = load_le<uint32_t>(h + kPackedLengthAt);
  const uint64_t end = kHeaderSize + uint64_t(packed);
  if (block.size() < end) return fail(CoreError::buffer_overflow(end, block.size()));
  if (width == 0 || width > 64) return fail(CoreError::unsupported_width(width));
  // Fewer than two rows still yield the first value.
  if (std::max<uint64_t>(n, 1) > max_rows) return fail(rows_exceed_bound(std::max<uint64_t>(n, 1), max_rows));

  // Narrow paths need only the low 64 bits of the first value and difference.
  W value, diff;
  if constexpr (std::same_as<T, u128>) {
    value = load_u128(h + kFirstValueAt);
    diff = load_u128(h + kFirstDifferenceAt);
  } else {
    value = load_le<uint64_t>(h + kFirstValueAt);
    diff = load_le<uint64_t>(h + kFirstDifferenceAt);
  }
  if (n < 2) return std::vector<T>{static_cast<T>(value)};

  const uint64_t entries = n - 2;
  const uint64_t stored = std::min<uint64_t>(entries, uint64_t(packed) * 8 / width);
  if (entries - stored > kMaxUnstoredRows) {
    return fail(CoreError::invalid_file("delta row count " + std::to_string(n) + " exceeds its packed stream"));
  }

  std::vector<T> out(n);
  out[0] = static_cast<T>(value);
  value += diff;
  out[1] = static_cast<T>(value);
  T* rest = out.data() + 2;
  ByteSpan data = block.subspan(kHeaderSize);
  if (!all_zero(data.first(packed_size(stored, width)))) {
    bit_io::with_width(width, [&](auto wc) { decode_entries<wc, T>(data, stored, value, diff, rest); });
    rest += stored;
  }
  // Second differences of zero: the step stays as it is. Four interleaved lanes keep the
  // additions independent.
  T* stop = out.data() + n;
  W lane[4] = {value + diff, value + 2 * diff, value + 3 * diff, value + 4 * diff};
  const W stride = 4 * diff;
  for (; stop - rest >= 4; rest += 4) {
    for (unsigned k = 0; k < 4; ++k) {
      rest[k] = static_cast<T>(lane[k]);
      lane[k] += stride;
    }
  }
  for (unsigned k = 0; rest < stop; ++rest, ++k) *rest = static_cast<T>(lane[k]);
  return out;
}

unsigned packed_width(ByteSpan block) { return block.size() > kWidthAt ? block[kWidthAt] : 0; }

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_DELTA(T)                                                               \
  template bool fits<T>(std::span<const T> values);                                             \
  template std::optional<uint64_t> encoded_size<T>(std::span<const T> values);                  \
  template Result<Bytes> compress<T>(std::span<const T> values);                                \
  template Result<Bytes> compress_with_width<T>(std::span<const T> values, unsigned min_width); \
  template Result<std::vector<T>> decompress<T>(ByteSpan block, uint64_t max_rows);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_DELTA)
#undef VESK_INSTANTIATE_DELTA
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::delta
