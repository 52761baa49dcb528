// The vocabulary of the block envelope, declared once: the first byte of every block names the
// codec that wrote it (its block tag), the second byte the general-purpose compressor wrapped
// around a numeric block, or the layout of a string block. The codecs, the reader, the fuzz
// targets and the private Python module all take these values from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// Which codec wrote a block. Tags 1-5 are the codecs of the strategies of the same ids; string
// blocks and ALP blocks are recorded in the footer under strategy SimdLz4 and told apart by
// their tag alone.
enum class BlockTag : uint8_t {
  Rle = 1,
  DeltaDelta = 2,
  Dictionary = 3,
  BitSlab = 4,
  Lz4 = 5,
  String = 6,
  Alp = 9,
};

constexpr uint8_t tag_byte(BlockTag t) { return static_cast<uint8_t>(t); }

// The general-purpose compressor around a numeric block (its second byte).
enum class SecondaryCodec : uint8_t { None = 0, Lz4 = 1, Zstd = 2, Brotli = 3 };

// The layout of a string block (its second byte).
enum class StringLayout : uint8_t {
  Dictionary = 0,
  LegacyLz4 = 1,
  LegacyZstd = 2,
  RawLz4 = 7,
  RawZstd = 8,
  FsstLz4 = 9,
  FsstZstd = 10,
  RawZstdDict = 11,
  FsstZstdDict = 12,
  FrontCoded = 13,
  CrossColumn = 14,
  Grouped = 15,
  RawBrotli = 16,
  FsstBrotli = 17,
};

constexpr uint8_t layout_byte(StringLayout l) { return static_cast<uint8_t>(l); }

// Where the envelope's two bytes sit.
inline constexpr size_t kTagOffset = 0;
inline constexpr size_t kCodecOffset = 1;

}  // namespace vesk
