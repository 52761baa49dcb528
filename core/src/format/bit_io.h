// LSB-first fixed-width bit packing: value i of width w occupies stream bits i*w .. i*w+w-1,
// bit k of the stream being bit (k mod 8) of byte (k div 8). The stream of n values is
// exactly ceil(n*w/8) bytes, the last byte zero-padded.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "format/byte_io.h"

namespace vesk {

constexpr uint64_t width_mask(unsigned width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }
constexpr uint64_t packed_size(uint64_t n, unsigned width) { return (n * width + 7) / 8; }

class BitWriter {
 public:
  explicit BitWriter(uint8_t width);
  void write(uint64_t value) {
    value &= mask_;
    if (pending_ + width_ <= 64) {
      accumulator_ |= value << pending_;  // pending_ < 8, so the shift is in range
      pending_ += width_;
      while (pending_ >= 8) {
        output_.push_back(static_cast<uint8_t>(accumulator_));
        accumulator_ >>= 8;
        pending_ -= 8;
      }
    } else {
      // Only for widths above 56: the value straddles a full word.
      unsigned room = 64 - pending_;
      accumulator_ |= value << pending_;
      size_t at = output_.size();
      output_.resize(at + 8);
      store_le<uint64_t>(output_.data() + at, accumulator_);
      accumulator_ = value >> room;
      pending_ = static_cast<uint8_t>(width_ - room);
    }
  }
  void reserve_values(uint64_t n) { output_.reserve(packed_size(n, width_)); }
  Bytes finish() &&;

 private:
  Bytes output_;
  uint64_t accumulator_ = 0;
  uint8_t pending_ = 0;
  uint8_t width_;
  uint64_t mask_;
};

class BitReader {
 public:
  BitReader(ByteSpan input, uint8_t width);
  // The next value, or nullopt when the input does not hold all its bits. Exhaustion does
  // not move the position.
  std::optional<uint64_t> read() {
    uint64_t end_bit = position_ + width_;
    if ((end_bit + 7) / 8 > input_.size()) return std::nullopt;
    uint64_t v = gather(input_, position_, width_) & mask_;
    position_ = end_bit;
    return v;
  }
  uint64_t position() const { return position_; }

  // Bits position .. position+width-1, for a caller that has checked they lie inside data.
  static uint64_t gather(ByteSpan data, uint64_t position, unsigned width) {
    size_t byte = position >> 3;
    unsigned shift = position & 7;
    uint64_t word;
    if (byte + 8 <= data.size()) {
      word = load_le<uint64_t>(data.data() + byte);
    } else {
      word = 0;
      std::memcpy(&word, data.data() + byte, data.size() - byte);
    }
    uint64_t v = word >> shift;
    if (shift + width > 64) v |= static_cast<uint64_t>(data[byte + 8]) << (64 - shift);
    return v;
  }

 private:
  ByteSpan input_;
  uint64_t position_ = 0;
  uint8_t width_;
  uint64_t mask_;
};

namespace bit_io {

// Width-specialised kernels. Eight values of width W fill exactly W bytes, so a stream is a
// run of byte-aligned 8-value groups; with W a constant every shift and offset inside a group
// is a constant too and the loops compile to straight loads, shifts and masks.

// The kernels are only fast when fully inlined into their loops.
#define VESK_ALWAYS_INLINE __attribute__((always_inline)) inline

template <size_t... K, class F>
VESK_ALWAYS_INLINE void static_for(std::index_sequence<K...>, F&& f) {
  (f(std::integral_constant<size_t, K>{}), ...);
}

// Calls f(std::integral_constant<unsigned, W>{}) for the width 1..64 given at run time.
template <class F>
inline void with_width(unsigned width, F&& f) {
  VESK_ASSERT(width >= 1 && width <= 64, "bit width must be 1–64");
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((width == I + 1 ? (f(std::integral_constant<unsigned, I + 1>{}), true) : false) || ...);
  }(std::make_index_sequence<64>{});
}

// Number of whole 8-value groups, counted from the start of a buffer of `size` bytes, that
// unpack8 may read: it loads up to 8 bytes past a group's own W bytes.
constexpr size_t safe_groups(size_t size, unsigned width) {
  return size >= width + 8 ? (size - width - 8) / width + 1 : 0;
}

// The 8 values of the group starting at p (caller guarantees p[0 .. W+8) is readable).
template <unsigned W>
VESK_ALWAYS_INLINE void unpack8(const uint8_t* p, uint64_t* v) {
  constexpr uint64_t mask = width_mask(W);
  static_for(std::make_index_sequence<8>{}, [&](auto k) __attribute__((always_inline)) {
    constexpr unsigned bit = static_cast<unsigned>(k) * W;
    constexpr unsigned byte = bit / 8, shift = bit % 8;
    uint64_t word = load_le<uint64_t>(p + byte) >> shift;
    if constexpr (shift + W > 64) word |= static_cast<uint64_t>(p[byte + 8]) << (64 - shift);
    v[k] = word & mask;
  });
}

// Bytes pack8 stores for one group: W rounded up to whole words. Past the group's own W
// bytes it writes zeros, which the next group's store overwrites; a buffer that holds a
// packed stream needs kPackSlack spare bytes after it.
inline constexpr size_t kPackSlack = 8;

// Writes the 8 values (already below 2^W) as the group's W bytes at p, as whole-word stores
// (see kPackSlack).
template <unsigned W>
VESK_ALWAYS_INLINE void pack8(const uint64_t* v, uint8_t* p) {
  constexpr unsigned kWords = (W + 7) / 8;
  uint64_t words[kWords] = {};
  static_for(std::make_index_sequence<8>{}, [&](auto k) __attribute__((always_inline)) {
    constexpr unsigned bit = static_cast<unsigned>(k) * W;
    constexpr unsigned word = bit / 64, shift = bit % 64;
    words[word] |= v[k] << shift;
    if constexpr (shift + W > 64) words[word + 1] |= v[k] >> (64 - shift);
  });
  static_for(std::make_index_sequence<kWords>{},
             [&](auto i) __attribute__((always_inline)) { store_le<uint64_t>(p + 8 * i, words[i]); });
}

// Appends the low `width` bits of every value, packed, to out: exactly packed_size(n, width)
// bytes. Same stream as BitWriter, a word at a time.
template <class T>
void pack(const T* values, size_t n, unsigned width, Bytes& out);

// Reads n values of `width` bits from the start of `in` into out. The caller guarantees
// packed_size(n, width) <= in.size().
template <class T>
void unpack(ByteSpan in, unsigned width, size_t n, T* out);

}  // namespace bit_io

}  // namespace vesk
