/*
 * Packs unsigned integers of one bit width (1 to 64) into a little-endian bit stream, with value i
 * starting at bit i·width, and unpacks them again. pack collects values in a 64-bit word and
 * stores the word whole once it is full. unpack reads each value with an unaligned 8-byte load
 * plus one extra byte while the input allows, then hands the remaining tail to BitReader::gather.
 * BitWriter and BitReader keep the width and its mask for incremental use, and pack and unpack are
 * instantiated for the four unsigned types.
 */
#include "bit_io.h"

namespace vesk {

BitWriter::BitWriter(uint8_t width) : width_(width), mask_(width_mask(width)) {
  VESK_ASSERT(width >= 1 && width <= 64, "bit width must be 1–64");
}

// Consumes the writer by moving output_ out. Any bits still pending are appended as one last byte,
// taken from the low eight bits of accumulator_, so a partial byte is not dropped.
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
  const uint64_t mask = width_mask(width);
  const size_t start = out.size();
  const size_t total = packed_size(n, width);
  // Whole words are stored as they fill; room for one spare word avoids a bounds test.
  out.resize(start + total + 8);
  uint8_t* dst = out.data() + start;
  uint64_t acc = 0;
  unsigned filled = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = static_cast<uint64_t>(values[i]) & mask;
    acc |= v << filled;
    filled += width;
    // Example with width 20: three values fill 60 bits. The fourth keeps only its low 4 bits in
    // acc, so filled reaches 80 and the word is stored; acc then restarts with that value's upper
    // 16 bits.
    if (filled >= 64) {
      store_le<uint64_t>(dst, acc);
      dst += 8;
      filled -= 64;
      // The bits of v that did not fit; none when v ended exactly on the word boundary.
      acc = filled ? v >> (width - filled) : 0;
    }
  }
  // The last partial word may write past total into the spare eight bytes; the resize below trims
  // them off.
  if (filled) store_le<uint64_t>(dst, acc);
  out.resize(start + total);
}

template <class T>
void unpack(ByteSpan in, unsigned width, size_t n, T* out) {
  VESK_ASSERT(width >= 1 && width <= 64, "assertion failed: width >= 1 && width <= 64");
  const uint64_t mask = width_mask(width);
  const uint8_t* data = in.data();
  const size_t size = in.size();
  size_t i = 0;
  uint64_t bit = 0;
  // Fast part: every value whose 9-byte window lies inside the input.
  if (size >= 9) {
    // Keeps p + 8 inside the input. With 20 bytes, safe_bits is 88, and bit 88 reads bytes 11 to
    // 19.
    const uint64_t safe_bits = (size - 9) * 8;
    for (; i < n && bit <= safe_bits; ++i, bit += width) {
      const uint8_t* p = data + (bit >> 3);
      unsigned shift = bit & 7;
      uint64_t v = load_le<uint64_t>(p) >> shift;
      // A value straddling nine bytes needs the byte after the load. Example: shift 5 and width 62
      // give 67 bits, so p[8] supplies the top 3 bits at position 59.
      if (shift + width > 64) v |= static_cast<uint64_t>(p[8]) << (64 - shift);
      out[i] = static_cast<T>(v & mask);
    }
  }
  for (; i < n; ++i, bit += width) out[i] = static_cast<T>(BitReader::gather(in, bit, width) & mask);
}

#define VESK_INSTANTIATE_BIT_IO(T)                                       \
  template void pack<T>(const T*, size_t, unsigned, Bytes&);             \
  template void unpack<T>(ByteSpan, unsigned, size_t, T*);
VESK_INSTANTIATE_BIT_IO(uint8_t)
VESK_INSTANTIATE_BIT_IO(uint16_t)
VESK_INSTANTIATE_BIT_IO(uint32_t)
VESK_INSTANTIATE_BIT_IO(uint64_t)
#undef VESK_INSTANTIATE_BIT_IO

}  // namespace bit_io
}  // namespace vesk
