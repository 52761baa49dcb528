#include "codecs/numeric/bit_slab.h"

#include <algorithm>
#include <array>
#include <limits>

#include "format/bit_io.h"
#include "format/block_tags.h"

namespace vesk::bit_slab {

namespace {

// Header: tag, codec byte, the packed width, u32 row count, the base as 16 bytes and the u32
// length of the packed offsets; the outlier map follows the packed offsets.
constexpr size_t kWidthAt = 2;
constexpr size_t kRowsAt = 3;
constexpr size_t kBaseAt = 7;
constexpr size_t kPackedLengthAt = 23;
constexpr size_t kHeaderSize = 27;

// Arithmetic type of a codec path: 64-bit for every narrow column, 128-bit only for u128.
template <BlockValue T>
using Wide = std::conditional_t<std::same_as<T, u128>, u128, uint64_t>;

// Width from the value range and, when the range is wide, the 99th percentile of the offset
// sizes (before the limit to 64). A histogram of sizes (1..128) ranks them exactly as a sort
// would.
template <BlockValue T>
unsigned choose_width(std::span<const T> values, T base, T max) {
  using W = Wide<T>;
  const size_t n = values.size();
  const unsigned max_size = bit_length<T>(static_cast<T>((max - base) | 1));
  // The percentile size is at least 1, so within 32 bits of a largest size up to 33 the
  // width is the largest size whatever the percentile.
  if (max_size <= 33) return max_size;

  // The width is the largest size unless the percentile size is at most max_size - 33, that
  // is unless more than p offsets lie below 2^(max_size - 33); counting is cheaper than ranking.
  size_t p = static_cast<size_t>(static_cast<double>(n) * 0.99);
  if (p > n - 1) p = n - 1;
  {
    const unsigned shift = max_size - 33;
    size_t below = 0;
    for (T v : values) below += (static_cast<W>(static_cast<W>(v) - static_cast<W>(base)) >> shift) == 0;
    if (below <= p) return max_size;
  }

  // Four interleaved tables keep repeated sizes from serialising on one counter.
  std::array<std::array<uint32_t, 129>, 4> hist{};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (unsigned k = 0; k < 4; ++k) {
      W offset = static_cast<W>(values[i + k]) - static_cast<W>(base);
      ++hist[k][bit_length<W>(offset | 1)];
    }
  }
  for (; i < n; ++i) ++hist[0][bit_length<W>((static_cast<W>(values[i]) - static_cast<W>(base)) | 1)];

  unsigned p99 = 0;
  uint64_t seen = 0;
  for (unsigned s = 1; s <= 128; ++s) {
    seen += uint64_t(hist[0][s]) + hist[1][s] + hist[2][s] + hist[3][s];
    if (seen > p) {
      p99 = s;
      break;
    }
  }
  return std::min(p99 + 32, 255u) >= max_size ? max_size : p99;
}

template <BlockValue T>
void put_outlier(Bytes& out, T value) {
  size_t at = out.size();
  out.resize(at + 16);
  store_u128(out.data() + at, static_cast<u128>(value));
}

// Base and width of a block: the minimum, and the width from the offsets' sizes.
template <BlockValue T>
struct Frame {
  T base = 0;
  unsigned width = 1;
};

template <BlockValue T>
Frame<T> frame_of(std::span<const T> values) {
  const size_t n = values.size();
  Frame<T> f;
  if (n == 0) return f;
  // Four lanes keep the compare-and-select chains independent.
  T lo[4] = {values[0], values[0], values[0], values[0]};
  T hi[4] = {values[0], values[0], values[0], values[0]};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (unsigned k = 0; k < 4; ++k) {
      T v = values[i + k];
      lo[k] = v < lo[k] ? v : lo[k];
      hi[k] = v > hi[k] ? v : hi[k];
    }
  }
  for (; i < n; ++i) {
    lo[0] = values[i] < lo[0] ? values[i] : lo[0];
    hi[0] = values[i] > hi[0] ? values[i] : hi[0];
  }
  T min = std::min({lo[0], lo[1], lo[2], lo[3]});
  T max = std::max({hi[0], hi[1], hi[2], hi[3]});
  f.base = min;
  f.width = std::min(choose_width(values, min, max), 64u);
  return f;
}

}  // namespace

template <BlockValue T>
uint64_t encoded_size(std::span<const T> values) {
  using W = Wide<T>;
  const Frame<T> f = frame_of(values);
  const W escape = static_cast<W>(width_mask(f.width));
  const W base = static_cast<W>(f.base);
  uint64_t outliers = 0;
  for (T v : values) outliers += static_cast<W>(static_cast<W>(v) - base) >= escape;
  return kHeaderSize + packed_size(values.size(), f.width) + 4 + 16 * outliers;
}

template <BlockValue T>
Result<Bytes> compress(std::span<const T> values) {
  return compress_with_width(values, 0);
}

template <BlockValue T>
Result<Bytes> compress_with_width(std::span<const T> values, unsigned min_width) {
  using W = Wide<T>;
  const size_t n = values.size();
  VESK_ASSERT(n <= std::numeric_limits<uint32_t>::max(), "block too large");

  const Frame<T> f = frame_of(values);
  const T base = f.base;
  const unsigned width = std::clamp<unsigned>(min_width, f.width, 64);

  const uint64_t packed = packed_size(n, width);
  Bytes out;
  out.resize(kHeaderSize + packed + bit_io::kPackSlack);
  uint8_t* h = out.data();
  h[kTagOffset] = tag_byte(BlockTag::BitSlab);
  h[kCodecOffset] = 0;
  h[kWidthAt] = static_cast<uint8_t>(width);
  store_le<uint32_t>(h + kRowsAt, static_cast<uint32_t>(n));
  store_u128(h + kBaseAt, static_cast<u128>(base));
  store_le<uint32_t>(h + kPackedLengthAt, static_cast<uint32_t>(packed));

  // Offsets at or above the escape value are written as the escape and kept whole aside.
  std::vector<T> outliers;
  bit_io::with_width(width, [&](auto wc) {
    constexpr unsigned Wd = wc;
    constexpr uint64_t escape = width_mask(Wd);
    uint8_t* dst = out.data() + kHeaderSize;
    const W b = static_cast<W>(base);
    auto slot = [&](T v) -> uint64_t {
      W offset = static_cast<W>(v) - b;
      return offset >= W(escape) ? escape : static_cast<uint64_t>(offset);
    };
    const size_t groups = n / 8;
    uint64_t x[8];
    for (size_t g = 0; g < groups; ++g) {
      const T* src = values.data() + g * 8;
      bool any_escape = false;
      for (unsigned k = 0; k < 8; ++k) {
        x[k] = slot(src[k]);
        any_escape |= x[k] == escape;
      }
      bit_io::pack8<Wd>(x, dst + g * Wd);
      if (any_escape) [[unlikely]] {
        // Recomputed so the hot loop keeps its values in registers.
        for (unsigned k = 0; k < 8; ++k)
          if (slot(src[k]) == escape) outliers.push_back(src[k]);
      }
    }
    const size_t rest = n - groups * 8;
    if (rest) {
      for (unsigned k = 0; k < 8; ++k) {
        x[k] = 0;
        if (k < rest) {
          T v = values[groups * 8 + k];
          x[k] = slot(v);
          if (x[k] == escape) outliers.push_back(v);
        }
      }
      uint8_t tail[(Wd + 7) / 8 * 8];
      bit_io::pack8<Wd>(x, tail);
      std::memcpy(dst + groups * Wd, tail, packed_size(rest, Wd));
    }
  });
  out.resize(kHeaderSize + packed);

  out.reserve(out.size() + 4 + 16 * outliers.size());
  size_t at = out.size();
  out.resize(at + 4);
  store_le<uint32_t>(out.data() + at, static_cast<uint32_t>(outliers.size()));
  for (T v : outliers) put_outlier(out, v);
  return out;
}

namespace {

// Decodes `rows` rows whose packed bits all lie inside stream[0 .. P). `data` may run on past
// the stream (to the end of the input) so the word loads of the fast loop stay in bounds.
template <unsigned Wd, BlockValue T>
Status decode_rows(ByteSpan data, size_t rows, Wide<T> base, ByteSpan map, uint32_t count, T* out) {
  constexpr uint64_t escape = width_mask(Wd);
  // Entries the map really holds; an escape beyond them is an error.
  const uint64_t held = std::min<uint64_t>(count, (map.size() - 4) / 16);
  uint64_t taken = 0;
  auto outlier = [&](T& slot) -> Status {
    if (taken >= held) return fail(CoreError::invalid_file("outlier map exhausted prematurely"));
    slot = static_cast<T>(load_u128(map.data() + 4 + 16 * taken));
    ++taken;
    return {};
  };

  const size_t groups = std::min(rows / 8, bit_io::safe_groups(data.size(), Wd));
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* src = data.data() + g * Wd;
    uint64_t v[8];
    bit_io::unpack8<Wd>(src, v);
    T* dst = out + g * 8;
    // Below 64 bits, v + 1 reaches bit Wd only for the escape value, so one OR over the
    // group and one shift find any escape.
    uint64_t probe = 0;
    for (unsigned k = 0; k < 8; ++k) {
      dst[k] = static_cast<T>(base + static_cast<Wide<T>>(v[k]));
      if constexpr (Wd < 64) {
        probe |= v[k] + 1;
      } else {
        probe |= v[k] == escape;
      }
    }
    if (Wd < 64 ? (probe >> (Wd % 64)) != 0 : probe != 0) [[unlikely]] {
      // Unpacked again so the hot loop keeps its values in registers.
      uint64_t again[8];
      bit_io::unpack8<Wd>(src, again);
      for (unsigned k = 0; k < 8; ++k)
        if (again[k] == escape) VESK_RETURN_IF_ERROR(outlier(dst[k]));
    }
  }
  uint64_t bit = groups * 8 * uint64_t(Wd);
  for (size_t i = groups * 8; i < rows; ++i, bit += Wd) {
    uint64_t x = BitReader::gather(data, bit, Wd) & escape;
    if (x == escape) {
      VESK_RETURN_IF_ERROR(outlier(out[i]));
    } else {
      out[i] = static_cast<T>(base + static_cast<Wide<T>>(x));
    }
  }
  return {};
}

}  // namespace

template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows) {
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::BitSlab))
    return fail(CoreError::invalid_file("not a BitSlab block"));
  if (block.size() < kHeaderSize) return fail(CoreError::unexpected_eof());
  const uint8_t width = block[kWidthAt];
  const uint32_t n = load_le<uint32_t>(block.data() + kRowsAt);
  const u128 base = load_u128(block.data() + kBaseAt);
  const uint32_t packed = load_le<uint32_t>(block.data() + kPackedLengthAt);
  const uint64_t stream_end = kHeaderSize + uint64_t(packed);
  if (block.size() < stream_end) return fail(CoreError::buffer_overflow(stream_end, block.size()));
  if (width == 0 || width > 64) return fail(CoreError::unsupported_width(width));
  ByteSpan map = block.subspan(stream_end);
  if (map.size() < 4) return fail(CoreError::invalid_file("outlier map read: slice too short"));
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));
  const uint32_t count = load_le<uint32_t>(map.data());

  // Decoding stops where the packed stream runs out, so a forged row count cannot make the
  // result larger than the stream's bits allow.
  const size_t rows = static_cast<size_t>(std::min<uint64_t>(n, uint64_t(packed) * 8 / width));
  std::vector<T> out(rows);
  Status status;
  bit_io::with_width(width, [&](auto wc) {
    status = decode_rows<wc, T>(block.subspan(kHeaderSize), rows, static_cast<Wide<T>>(base), map, count, out.data());
  });
  if (!status) return fail(std::move(status).error());
  return out;
}

unsigned packed_width(ByteSpan block) { return block.size() > kWidthAt ? block[kWidthAt] : 0; }

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_BIT_SLAB(T)                                                            \
  template uint64_t encoded_size<T>(std::span<const T> values);                                 \
  template Result<Bytes> compress<T>(std::span<const T> values);                                \
  template Result<Bytes> compress_with_width<T>(std::span<const T> values, unsigned min_width); \
  template Result<std::vector<T>> decompress<T>(ByteSpan block, uint64_t max_rows);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_BIT_SLAB)
#undef VESK_INSTANTIATE_BIT_SLAB
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::bit_slab
