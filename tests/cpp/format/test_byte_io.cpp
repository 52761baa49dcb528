/*
 * Tests ByteWriter and ByteReader, which write and read fixed-size little-endian integers and raw
 * bytes. A read that would pass the end returns an error and leaves the position unchanged.
 */
#include <gtest/gtest.h>

#include "format/byte_io.h"
#include "test_util.h"

using vesk::test_util::kEof;

using namespace vesk;

TEST(ByteIo, WriterAndReaderAgree) {
  ByteWriter w;
  w.u8(1);
  w.u16(0x0302);
  w.u32(0x07060504);
  w.u64(0x0F0E0D0C0B0A0908ull);
  w.u128v((u128(0x1F1E1D1C1B1A1918ull) << 64) | 0x1716151413121110ull);
  w.bytes(std::string_view("xy"));
  Bytes out = std::move(w).finish();
  // 1+2+4+8+16+2 = 33 bytes; the 128-bit value starts at byte 15.
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[15], 0x10);  // low half of the 128-bit value first

  ByteReader r(out);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16(), 0x0302);
  EXPECT_EQ(r.u32(), 0x07060504u);
  EXPECT_EQ(r.u64(), 0x0F0E0D0C0B0A0908ull);
  EXPECT_EQ(r.u128v(), (u128(0x1F1E1D1C1B1A1918ull) << 64) | 0x1716151413121110ull);
  auto tail = r.bytes(2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 2u);
  EXPECT_TRUE(r.at_end());
}

TEST(ByteIo, ReadingPastTheEndIsAnError) {
  Bytes three = {1, 2, 3};
  ByteReader r(three);
  auto v = r.u32();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), kEof);
  EXPECT_EQ(r.position(), 0u);  // a failed read does not move
  // After the failed u32 the position is still 0, so this u16 succeeds and leaves one byte, too
  // few for the reads and the skip that follow.
  EXPECT_TRUE(r.u16());
  EXPECT_FALSE(r.u16());
  EXPECT_FALSE(r.bytes(2));
  EXPECT_FALSE(r.u128v());
  EXPECT_FALSE(r.skip(5));
  // seek accepts the end position 3 but not 4.
  EXPECT_FALSE(r.seek(4));
  EXPECT_TRUE(r.seek(3));
  EXPECT_FALSE(r.u8());
  // A huge forged length is refused without allocating.
  EXPECT_FALSE(r.bytes(SIZE_MAX));
}

TEST(ByteIo, Patch) {
  ByteWriter w;
  w.u32(0);
  w.u8(9);
  // patch overwrites the earlier four bytes in place, little-endian, and leaves the later byte 9
  // where it was.
  w.patch<uint32_t>(0, 0xAABBCCDD);
  Bytes out = std::move(w).finish();
  EXPECT_EQ(out, (Bytes{0xDD, 0xCC, 0xBB, 0xAA, 9}));
}
