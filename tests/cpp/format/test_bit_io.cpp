/*
 * Tests a bit stream that packs fixed-width values least significant bit first with no per-value
 * padding. BitWriter appends one value at a time, BitReader reads values back and fails once a
 * full value no longer fits, and bit_io::pack and unpack do the same in bulk. Golden streams fix
 * the layout, and a randomized pass checks that all four agree at every width from 1 to 64.
 */
#include <gtest/gtest.h>

#include <random>

#include "format/bit_io.h"

using namespace vesk;

namespace {
// Writes each value at the given width and returns the finished stream, whose last byte is padded
// with zero bits.
Bytes write_all(uint8_t width, std::initializer_list<uint64_t> values) {
  BitWriter w(width);
  for (uint64_t v : values) w.write(v);
  return std::move(w).finish();
}
}  // namespace

TEST(BitIo, GoldenStreams) {
  // At 3 bits, 1, 2 and 3 fill bits 0–8: 1 + (2<<3) + (3<<6) = 0xD1. Bit 8, the top bit of 3, is 0
  // and needs a second byte, 0x00.
  EXPECT_EQ(write_all(3, {1, 2, 3}), (Bytes{0xD1, 0x00}));
  // Width 4 puts two values in each byte, the first in the low nibble.
  EXPECT_EQ(write_all(4, {5, 0, 7, 1}), (Bytes{0x05, 0x17}));
  EXPECT_EQ(write_all(9, {0x1FF}), (Bytes{0xFF, 0x01}));
  EXPECT_EQ(write_all(64, {~uint64_t(0), 1}),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(write_all(5, {}).empty());
  // Only the low w bits of a wider value are kept.
  EXPECT_EQ(write_all(4, {0xF5, 0x1E}), (Bytes{0xE5}));
}

TEST(BitIo, ReaderExhaustion) {
  Bytes two = {0xD1, 0x00};
  // 16 bits hold five 3-bit values in bits 0–14; the last two reads return zero padding.
  BitReader r(two, 3);
  EXPECT_EQ(r.read(), 1u);
  EXPECT_EQ(r.read(), 2u);
  EXPECT_EQ(r.read(), 3u);
  EXPECT_EQ(r.read(), 0u);
  EXPECT_EQ(r.read(), 0u);
  EXPECT_EQ(r.position(), 15u);
  // A sixth value would need bits 15–17, past the 16 available, so reads fail and the position
  // stays at 15.
  EXPECT_FALSE(r.read());
  EXPECT_FALSE(r.read());
  EXPECT_EQ(r.position(), 15u);

  Bytes one = {0xFF};
  BitReader r9(one, 9);
  // One byte cannot hold a single 9-bit value.
  EXPECT_FALSE(r9.read());
}

TEST(BitIo, InvalidWidthIsAnAssertion) {
  Bytes data = {1, 2};
  // Widths must lie in 1–64; the writer and the reader report a bad width with different messages.
  EXPECT_THROW(BitReader(data, 0), AssertionFailure);
  EXPECT_THROW(BitReader(data, 65), AssertionFailure);
  EXPECT_THROW(BitWriter(0), AssertionFailure);
  try {
    BitWriter w(65);
  } catch (const AssertionFailure& a) {
    EXPECT_EQ(a.message, "bit width must be 1–64");
  }
  try {
    BitReader r(data, 0);
  } catch (const AssertionFailure& a) {
    EXPECT_EQ(a.message, "assertion failed: width >= 1 && width <= 64");
  }
}

// Writer, reader and the bulk pack/unpack agree on one stream layout at every width.
TEST(BitIo, RoundTripEveryWidthAndLength) {
  std::mt19937_64 rng(42);
  for (unsigned width = 1; width <= 64; ++width) {
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(63), size_t(1000)}) {
      std::vector<uint64_t> values(n);
      // Values are masked to the width so a round trip can be compared exactly.
      for (auto& v : values) v = rng() & width_mask(width);
      BitWriter w(static_cast<uint8_t>(width));
      for (uint64_t v : values) w.write(v);
      Bytes stream = std::move(w).finish();
      ASSERT_EQ(stream.size(), packed_size(n, width));

      Bytes bulk;
      bulk.push_back(0xAB);  // packing appends after what is there
      bit_io::pack(values.data(), n, width, bulk);
      ASSERT_EQ(Bytes(bulk.begin() + 1, bulk.end()), stream) << "width " << width << " n " << n;

      BitReader r(stream, static_cast<uint8_t>(width));
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.read(), values[i]);
      // The extra read is expected to fail only when another value would need a further byte.
      // Otherwise padding bits can hold a whole value, as with width 1 and n 1, which leaves 7
      // spare bits.
      if (packed_size(n + 1, width) > stream.size()) ASSERT_FALSE(r.read());

      std::vector<uint64_t> out(n);
      bit_io::unpack(ByteSpan(stream), width, n, out.data());
      ASSERT_EQ(out, values) << "width " << width << " n " << n;
    }
  }
}

TEST(BitIo, NarrowOutputTypes) {
  std::vector<uint16_t> values = {0, 1, 511, 256, 300, 77};
  Bytes stream;
  // pack and unpack take the element type from the pointer, so narrow types need no widening.
  bit_io::pack(values.data(), values.size(), 9, stream);
  std::vector<uint16_t> out(values.size());
  bit_io::unpack(ByteSpan(stream), 9, values.size(), out.data());
  EXPECT_EQ(out, values);
  std::vector<uint8_t> bytes8 = {255, 0, 128, 7};
  Bytes s8;
  bit_io::pack(bytes8.data(), bytes8.size(), 8, s8);
  // At width 8 the packed stream is the input bytes unchanged.
  EXPECT_EQ(s8, bytes8);
}
