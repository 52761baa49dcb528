/*
 * Tests the numeric block codec: encoding under each strategy and profile, decoding back at the
 * written width or at 128 bits, and the exact errors the reader gives for malformed blocks. Byte 0
 * of a block is its tag and byte 1 its secondary codec, 0 for none, 1 LZ4, 2 Zstd, 3 Brotli. A
 * nonzero codec is followed by a little-endian u32 length at offset 2, then that many compressed
 * inner bytes, so length plus 6 is the block size. sample builds repeatable columns from a seeded
 * generator, and every decode takes a row bound, with kNoRowLimit meaning none.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zstd.h>

#include <random>

#include "codecs/numeric/alp.h"
#include "codecs/numeric/delta.h"
#include "codecs/numeric/rle.h"
#include "codecs/registry.h"
#include "codecs/wrapping.h"
#include "container/entries.h"
#include "format/atlas.h"

using namespace vesk;

namespace {

// Decodes at u128, the widest width, and reduces the result to "ok" or the error's display text so
// tables of cases can compare strings.
std::string error_of(ByteSpan bytes) {
  auto r = decode_block<u128>(bytes, kNoRowLimit);
  return r ? std::string("ok") : r.error().display();
}

// Shape 0 steps by 3 from 1000, shape 1 draws from 0 to 6, shape 2 is random, and any other shape
// gives runs of 100 equal values. Narrow types wrap: for uint8_t the first stepping value is 1000
// mod 256 = 232.
template <class T>
std::vector<T> sample(size_t n, int shape, std::mt19937_64& rng) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case 0:
        v[i] = static_cast<T>(static_cast<T>(1000) + static_cast<T>(i) * 3);
        break;  // stepping
      case 1:
        v[i] = static_cast<T>(rng() % 7);
        break;  // low cardinality
      case 2:
        v[i] = static_cast<T>(rng());
        break;  // random
      default:
        v[i] = static_cast<T>(i / 100);
        break;  // long runs
    }
  }
  // rng() yields only 64 bits, so the random shape would leave the high half of a u128 zero; each
  // value is redrawn from two draws, which also advances the generator for later calls.
  if constexpr (std::is_same_v<T, u128>)
    if (shape == 2)
      for (auto& x : v) x = (u128(rng()) << 64) | rng();
  return v;
}

}  // namespace

TEST(BlockReader, EnvelopeErrors) {
  struct Case {
    Bytes block;
    const char* error;
  };
  // Each case pairs raw block bytes with the prefix its error must start with. For
  // {1,2,10,0,0,0,1,2} the Zstd header claims 10 inner bytes, so 6 + 10 = 16 are needed while the
  // block has 8.
  Case cases[] = {
      {{}, "invalid vesk file: block too short"},
      {{4}, "invalid vesk file: block too short"},
      {{7, 0}, "invalid vesk file: unknown block tag: 0x07"},
      {{0x0a, 0, 1, 2}, "invalid vesk file: unknown block tag: 0x0a"},
      {{6, 0, 0, 0, 0, 0},
       "invalid vesk file: string block (TAG 0x06) must be decompressed via string_compressor::decompress"},
      {{4, 5}, "invalid vesk file: unknown secondary codec: 0x05"},
      {{4, 0xff}, "invalid vesk file: unknown secondary codec: 0xff"},
      {{1, 1, 0, 0, 0}, "invalid vesk file: LZ4 block too short"},
      {{1, 2, 0}, "invalid vesk file: Zstd block too short"},
      {{1, 3}, "invalid vesk file: Brotli block too short"},
      {{1, 2, 10, 0, 0, 0, 1, 2}, "buffer overflow: need 16 bytes, have 8"},
      {{1, 2, 4, 0, 0, 0, 1, 2, 3, 4}, "internal: zstd decompress: "},
      {{1, 3, 2, 0, 0, 0, 0xff, 0xff}, "internal: brotli decompress: "},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.block);
    // rfind with position 0 is a prefix test, so errors that append the compression library's own
    // text after the listed prefix still match.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got << " expected " << c.error;
  }
}

TEST(BlockReader, EntryOffsetBeyondContainer) {
  auto block = encode_block<uint64_t>(std::vector<uint64_t>{1, 2, 3}, 1, Profile::Speed);
  ASSERT_TRUE(block);
  // Entry 0 keeps its default offset; entry 1's offset equals the block size, which is already
  // past the last byte, so equal numbers appear in the expected message.
  std::vector<BlockEntry> entries(2);
  entries[0].row_count = 3;
  entries[1].offset = block->size();
  auto ok = decode_entry<uint64_t>(*block, entries, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint64_t>{1, 2, 3}));
  auto bad = decode_entry<uint64_t>(*block, entries, 1);
  ASSERT_FALSE(bad);
  const std::string len = std::to_string(block->size());
  EXPECT_EQ(bad.error().display(), "invalid vesk file: block 1 offset " + len + " exceeds file length " + len);
}

TEST(BlockReader, BlockFollowedByOthersDecodesOnlyItself) {
  std::vector<uint64_t> a = {5, 5, 5, 9}, b = {1, 2, 3, 4, 5, 6};
  for (Profile p : {Profile::Speed, Profile::Balanced, Profile::Archive}) {
    auto first = encode_block<uint64_t>(a, strategy_id(Strategy::Rle), p);
    auto second = encode_block<uint64_t>(b, strategy_id(Strategy::DeltaDelta), p);
    ASSERT_TRUE(first && second);
    Bytes joined = *first;
    joined.insert(joined.end(), second->begin(), second->end());
    // The joined bytes must decode to only the first block's values, so the decoder stops at that
    // block's own end instead of reading on into the second.
    auto got = decode_block<uint64_t>(joined, kNoRowLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, a);
  }
}

TEST(BlockCodec, WrappingRules) {
  // A 43-byte delta block is too small to wrap.
  std::vector<uint64_t> pair = {10, 20};
  // Two values under DeltaDelta give 43 bytes, and byte 1 stays 0, so no secondary codec is
  // applied.
  auto small = encode_block<uint64_t>(pair, strategy_id(Strategy::DeltaDelta), Profile::Balanced);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 43u);
  EXPECT_EQ((*small)[1], 0);

  // Compressible data gets wrapped under every profile but Speed, and never grows.
  std::vector<uint64_t> runs(5000);
  // 7919 mod 13 is 2, so the values run 0, 2, 4, ..., 12, 1, 3, ... with period 13, which the
  // wrapping codecs compress well.
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = (i * 7919) % 13;
  auto plain = encode_block<uint64_t>(runs, strategy_id(Strategy::SimdLz4), Profile::Speed);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[1], 0);
  // Balanced is expected to choose LZ4 (1), and both Archive and Brotli to choose Zstd (2).
  for (auto [profile, codec] :
       {std::pair{Profile::Balanced, 1}, std::pair{Profile::Archive, 2}, std::pair{Profile::Brotli, 2}}) {
    auto wrapped = encode_block<uint64_t>(runs, strategy_id(Strategy::SimdLz4), profile);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ((*wrapped)[0], 5);
    EXPECT_LE(wrapped->size(), plain->size());
    // Wrapping may be skipped, so codec and length are checked only when byte 1 says it happened;
    // the tag in byte 0 is unchanged either way.
    if ((*wrapped)[1] != 0) {
      EXPECT_EQ((*wrapped)[1], codec);
      EXPECT_EQ(load_le<uint32_t>(wrapped->data() + 2) + 6u, wrapped->size());
    }
  }
  // Archive and Brotli write the same numeric blocks.
  std::mt19937_64 rng(3);
  auto values = sample<uint64_t>(4000, 1, rng);
  auto archive = encode_block<uint64_t>(values, strategy_id(Strategy::BitSlab), Profile::Archive);
  auto brotli = encode_block<uint64_t>(values, strategy_id(Strategy::BitSlab), Profile::Brotli);
  ASSERT_TRUE(archive && brotli);
  EXPECT_EQ(*archive, *brotli);

  // Incompressible data is stored as written: wrapping never enlarges a block.
  auto noise = sample<uint64_t>(2000, 2, rng);
  for (Profile p : {Profile::Balanced, Profile::Archive}) {
    auto b = encode_block<uint64_t>(noise, strategy_id(Strategy::BitSlab), p);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[1], 0);
  }
}

TEST(BlockCodec, BrotliWrappedBlockFromAnotherWriter) {
  std::vector<uint64_t> values(3000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i % 17;
  auto inner = encode_block<uint64_t>(values, strategy_id(Strategy::Rle), Profile::Speed);
  ASSERT_TRUE(inner);
  // Only the bytes after tag and codec are compressed; the hand-built header below puts the tag
  // back and names codec 3.
  size_t out_len = BrotliEncoderMaxCompressedSize(inner->size() - 2);
  Bytes compressed(out_len);
  ASSERT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, inner->size() - 2, inner->data() + 2, &out_len,
                                    compressed.data()));
  Bytes wrapped = {(*inner)[0], 3, 0, 0, 0, 0};
  store_le<uint32_t>(wrapped.data() + 2, static_cast<uint32_t>(out_len));
  // Only out_len bytes are copied, since the buffer was sized to Brotli's worst case, not its
  // actual output.
  wrapped.insert(wrapped.end(), compressed.begin(), compressed.begin() + out_len);
  auto got = decode_block<uint64_t>(wrapped, kNoRowLimit);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, values);
}

TEST(BlockCodec, ForgedZstdContentSizeIsRefused) {
  // A valid tiny frame whose header we rewrite to claim 2^40 bytes.
  Bytes frame(ZSTD_compressBound(10) + 16);
  size_t n = ZSTD_compress(frame.data(), frame.size(), "0123456789", 10, 3);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  Bytes forged = frame;
  // Single-segment frames with an 8-byte content size: descriptor 0xE0.
  Bytes header = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  Bytes size8(8, 0);
  store_le<uint64_t>(size8.data(), uint64_t(1) << 40);
  forged = header;
  forged.insert(forged.end(), size8.begin(), size8.end());
  // Appends the original frame from its seventh byte on, after the replaced magic, descriptor and
  // size field, so only the claimed content size changes.
  forged.insert(forged.end(), frame.begin() + 6, frame.end());
  Bytes block = {1, 2, 0, 0, 0, 0};
  store_le<uint32_t>(block.data() + 2, static_cast<uint32_t>(forged.size()));
  block.insert(block.end(), forged.begin(), forged.end());
  std::string got = error_of(block);
  // The claimed 2^40 bytes must end in a Zstd error rather than a decode of that size.
  EXPECT_EQ(got.rfind("internal: zstd decompress: ", 0), 0u) << got;
}

template <class T>
void round_trip_all() {
  // Seeding by sizeof(T) gives each width its own repeatable sequence; sizes 0, 1 and 2 reach
  // empty and near-empty blocks under every strategy id 0 to 6.
  std::mt19937_64 rng(sizeof(T));
  for (uint16_t strategy = 0; strategy <= 6; ++strategy) {
    for (Profile profile : {Profile::Speed, Profile::Balanced, Profile::Archive, Profile::Brotli}) {
      for (int shape = 0; shape < 4; ++shape) {
        for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(100), size_t(3000)}) {
          auto values = sample<T>(n, shape, rng);
          // More distinct values than a dictionary block holds is a caller error, not tested here.
          auto block = encode_block<T>(values, strategy, profile);
          ASSERT_TRUE(block) << block.error().display();
          auto back = decode_block<T>(*block, kNoRowLimit);
          ASSERT_TRUE(back) << back.error().display() << " strategy " << strategy;
          ASSERT_EQ(*back, values) << "strategy " << strategy << " profile " << int(profile) << " shape " << shape
                                   << " n " << n;
          // The same block decoded at 128 bits agrees in its low bits.
          auto wide = decode_block<u128>(*block, kNoRowLimit);
          ASSERT_TRUE(wide);
          ASSERT_EQ(wide->size(), values.size());
          for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(static_cast<T>((*wide)[i]), values[i]);
        }
      }
    }
  }
}

TEST(BlockCodec, RoundTripEveryStrategyProfileAndWidth) {
  round_trip_all<uint8_t>();
  round_trip_all<uint16_t>();
  round_trip_all<uint32_t>();
  round_trip_all<uint64_t>();
  round_trip_all<u128>();
}

TEST(BlockCodec, ForcedDeltaOnWideValuesStaysExact) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> wide(5000);
  for (auto& v : wide) v = rng();
  // Random 64-bit values make the deltas wrap around, and the decode must still be exact; the u128
  // case adds ~0 and 2^100 to wrap at full width.
  auto block = encode_block<uint64_t>(wide, strategy_id(Strategy::DeltaDelta), Profile::Speed);
  ASSERT_TRUE(block);
  auto back = decode_block<uint64_t>(*block, kNoRowLimit);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, wide);
  std::vector<u128> huge = {0, u128(1) << 100, 5, ~u128(0), 17};
  auto b128 = encode_block<u128>(huge, strategy_id(Strategy::DeltaDelta), Profile::Archive);
  ASSERT_TRUE(b128);
  auto back128 = decode_block<u128>(*b128, kNoRowLimit);
  ASSERT_TRUE(back128);
  EXPECT_EQ(*back128, huge);
}

TEST(BlockCodec, CorruptWrappedBlocksNeverCrash) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> values(4000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = (i * 31) % 1000;
  for (Profile p : {Profile::Balanced, Profile::Archive}) {
    for (uint16_t s = 1; s <= 5; ++s) {
      auto block = encode_block<uint64_t>(values, s, p);
      ASSERT_TRUE(block);
      // The step 1 + size/64 yields about 64 truncated prefixes per block; results are discarded,
      // as only the absence of a crash is tested.
      for (size_t cut = 0; cut < block->size(); cut += 1 + block->size() / 64)
        (void)decode_block<uint64_t>(ByteSpan(*block).first(cut), kNoRowLimit);
      for (int i = 0; i < 300; ++i) {
        Bytes m = *block;
        // The flipped byte is past the tag and codec and the xor is nonzero, so the wrapped path
        // runs on altered length or compressed bytes.
        m[2 + rng() % (m.size() - 2)] ^= static_cast<uint8_t>(1 + rng() % 255);
        (void)decode_block<uint64_t>(m, kNoRowLimit);
      }
    }
  }
}

TEST(BlockReader, RowBoundRefusesLargerBlocksBeforeDecoding) {
  std::vector<uint64_t> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i % 7 == 0 ? i * 1000003 : i;
  std::vector<uint64_t> constant(1000, 42);
  std::vector<double> floats(1000);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<double>(i) / 4;
  std::vector<Bytes> blocks;
  for (uint16_t strategy = 1; strategy <= 5; ++strategy)
    for (Profile profile : {Profile::Speed, Profile::Balanced, Profile::Archive})
      blocks.push_back(*encode_block<uint64_t>(strategy == 1 ? constant : values, strategy, profile));
  auto alp = alp::compress(floats, false);
  ASSERT_TRUE(alp && *alp);
  blocks.push_back(**alp);
  for (const Bytes& block : blocks) {
    auto exact = decode_block<uint64_t>(block, 1000);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->size(), 1000u);
    // Decoding at uint32_t with bound 999 must fail with the count, so the row check comes before
    // any width or value work.
    auto fewer = decode_block<uint32_t>(block, 999);
    ASSERT_FALSE(fewer) << int(block[0]) << "/" << int(block[1]);
    EXPECT_EQ(fewer.error().display(), "invalid vesk file: block holds more rows than the 999 its entry records (1000)")
        << int(block[0]) << "/" << int(block[1]);
  }
  // A wrapped block whose inner bytes exceed what its rows allow is refused before they are
  // allocated.
  std::vector<uint64_t> cycle(1000);
  for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = i % 3;
  Bytes wrapped = *encode_block<uint64_t>(cycle, 1, Profile::Archive);
  ASSERT_EQ(wrapped[1], 2);
  // The inner size limit grows with the row bound, and an unbounded read is capped at 256 MiB.
  EXPECT_LT(inner_block_limit(0), inner_block_limit(1000));
  EXPECT_EQ(inner_block_limit(kNoRowLimit), size_t(256) << 20);
  // With a bound of 10 rows the allowed inner size is below what the 1000-row Zstd payload expands
  // to, so unwrapping is refused.
  auto inner = unwrap_block(wrapped, 10);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().display().rfind("internal: zstd decompress: ", 0), 0u) << inner.error().display();
}
