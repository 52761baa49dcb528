/*
 * Holds the out-of-line parts of the bit packers: the BitWriter and BitReader constructors,
 * BitWriter::finish, and the word-at-a-time bit_io::pack and unpack, instantiated for the four
 * unsigned integer widths. pack and unpack turn the runtime width into a compile-time W through
 * with_width. They handle full 8-value groups with pack8 and unpack8 and deal with the leftover
 * values separately.
 */
#include "format/bit_io.h"

#include <algorithm>

namespace vesk {

BitWriter::BitWriter(uint8_t width) : width_(width), mask_(width_mask(width)) {
  VESK_ASSERT(width >= 1 && width <= 64, "bit width must be 1–64");
}

// After write, pending_ is always below 8, so at most one partial byte remains; it is flushed with
// zero high bits, giving exactly ceil(n*w/8) bytes.
Bytes BitWriter::finish() && {
  if (pending_ > 0) output_.push_back(static_cast<uint8_t>(accumulator_));
  return std::move(output_);
}

BitReader::BitReader(ByteSpan input, uint8_t width) : input_(input), width_(width), mask_(width_mask(width)) {
  VESK_ASSERT(width >= 1 && width <= 64, "assertion failed: width >= 1 && width <= 64");
}

namespace bit_io {

template <class T>
void pack(const T* values, size_t n, unsigned width, Bytes& out) {
  VESK_ASSERT(width >= 1 && width <= 64, "bit width must be 1–64");
  const size_t start = out.size();
  // The kPackSlack spare bytes absorb pack8's whole-word stores past the last group, and the final
  // resize trims them. Example: W=3 and n=10 write one 3-byte group plus a tail of
  // packed_size(2,3)=1 byte, 4 bytes in total.
  out.resize(start + packed_size(n, width) + kPackSlack);
  uint8_t* dst = out.data() + start;
  with_width(width, [&](auto w) {
    constexpr unsigned W = w;
    constexpr uint64_t mask = width_mask(W);
    const size_t groups = n / 8;
    uint64_t v[8];
    for (size_t g = 0; g < groups; ++g) {
      for (unsigned k = 0; k < 8; ++k) v[k] = static_cast<uint64_t>(values[g * 8 + k]) & mask;
      pack8<W>(v, dst + g * W);
    }
    // The last partial group: packed whole with zeros after the end, then cut to its bytes.
    const size_t rest = n - groups * 8;
    if (rest) {
      for (unsigned k = 0; k < 8; ++k) v[k] = k < rest ? static_cast<uint64_t>(values[groups * 8 + k]) & mask : 0;
      // Sized as W rounded up to whole words, exactly what pack8 stores; only the tail's
      // packed_size bytes are copied, so the stream keeps its exact length.
      uint8_t tail[(W + 7) / 8 * 8];
      pack8<W>(v, tail);
      std::memcpy(dst + groups * W, tail, packed_size(rest, W));
    }
  });
  out.resize(start + packed_size(n, width));
}

template <class T>
void unpack(ByteSpan in, unsigned width, size_t n, T* out) {
  VESK_ASSERT(width >= 1 && width <= 64, "assertion failed: width >= 1 && width <= 64");
  with_width(width, [&](auto w) {
    constexpr unsigned W = w;
    // safe_groups caps the fast path so unpack8's over-read of up to 8 bytes stays inside in.
    // Values past that, including whole groups near the end of a short buffer, go through gather
    // one at a time.
    const size_t groups = std::min(n / 8, safe_groups(in.size(), W));
    uint64_t v[8];
    for (size_t g = 0; g < groups; ++g) {
      unpack8<W>(in.data() + g * W, v);
      for (unsigned k = 0; k < 8; ++k) out[g * 8 + k] = static_cast<T>(v[k]);
    }
    // The first bit not consumed by the group loop, e.g. 2 groups of W=5 end at bit 80.
    uint64_t bit = groups * 8 * uint64_t(W);
    for (size_t i = groups * 8; i < n; ++i, bit += W) {
      out[i] = static_cast<T>(BitReader::gather(in, bit, W) & width_mask(W));
    }
  });
}

// T is a type in a template argument list, where parentheses are not allowed.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_BIT_IO(T)                           \
  template void pack<T>(const T*, size_t, unsigned, Bytes&); \
  template void unpack<T>(ByteSpan, unsigned, size_t, T*);
// NOLINTEND(bugprone-macro-parentheses)
VESK_INSTANTIATE_BIT_IO(uint8_t)
VESK_INSTANTIATE_BIT_IO(uint16_t)
VESK_INSTANTIATE_BIT_IO(uint32_t)
VESK_INSTANTIATE_BIT_IO(uint64_t)
#undef VESK_INSTANTIATE_BIT_IO

}  // namespace bit_io
}  // namespace vesk
