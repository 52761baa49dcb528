/*
 * Wraps a finished numeric block in a general-purpose compressor chosen by profile: LZ4 for
 * Balanced, Zstandard level 3 for every other profile except Speed, which never wraps. A wrapped
 * block keeps the original tag byte, puts the codec in byte 1, and adds a u32 payload length ahead
 * of the compressed body. unwrap_block reverses this and rebuilds a block with codec byte 0, so
 * decoders see one layout either way. It refuses inner sizes above the caller's limit and 256 MiB
 * before allocating. inner_block_limit turns a row count into the byte limit that callers pass as
 * max_inner_bytes.
 */
#include "codecs/wrapping.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/text_format.h"

#include "codecs/byte_codecs.h"
#include "codecs/numeric/lz4.h"

namespace vesk {

namespace {

// Blocks shorter than this are returned unwrapped, as the wrapping header and codec framing would
// rarely pay for themselves.
constexpr size_t kWrapFloor = 64;
// A wrapped block: tag, codec byte, u32 length of the compressed rest, the compressed rest.
constexpr size_t kWrappedLengthAt = 2;
// Six bytes: the tag, the codec byte and the u32 length at offset 2.
constexpr size_t kWrapHeader = 6;
constexpr int kZstdLevel = 3;
// No numeric block of at most 65536 rows comes near this; a wrapped block that claims to expand
// beyond it is refused instead of being allowed to exhaust memory.
constexpr size_t kMaxInnerBlockBytes = size_t(256) << 20;

}  // namespace

const char* secondary_codec_name(SecondaryCodec codec) {
  switch (codec) {
    case SecondaryCodec::Lz4:
      return "lz4";
    case SecondaryCodec::Zstd:
      return "zstd";
    case SecondaryCodec::Brotli:
      return "brotli";
    default:
      return "";
  }
}

Result<Bytes> wrap_block(Bytes block, Profile profile) {
  const size_t n = block.size();
  if (profile == Profile::Speed || n < kWrapFloor) return block;
  // Only the part after the tag and codec bytes is compressed. Those two bytes are rebuilt by hand
  // on both sides.
  ByteSpan body = ByteSpan(block).subspan(2);
  SecondaryCodec codec;
  Bytes compressed;
  if (profile == Profile::Balanced) {
    codec = SecondaryCodec::Lz4;
    compressed = lz4::compress_prepended(body);
  } else {
    codec = SecondaryCodec::Zstd;
    auto z = byte_codecs::zstd_compress(body, kZstdLevel);
    if (!z)
      return fail(CoreError::internal(
          std::string(profile == Profile::Brotli ? "zstd (brotli-profile) compress: " : "zstd compress: ") +
          z.error()));
    compressed = std::move(*z);
  }
  // Wrapping must save at least one byte. For example, a 100-byte block whose compressed body is
  // 94 bytes would wrap to exactly 100, so the original is kept. At most 93 bytes is needed.
  if (compressed.size() + kWrapHeader >= n) return block;
  Bytes wrapped(kWrapHeader + compressed.size());
  std::memcpy(wrapped.data() + kWrapHeader, compressed.data(), compressed.size());
  wrapped[kTagOffset] = block[kTagOffset];
  wrapped[kCodecOffset] = static_cast<uint8_t>(codec);
  store_le<uint32_t>(wrapped.data() + kWrappedLengthAt, static_cast<uint32_t>(wrapped.size() - kWrapHeader));
  return wrapped;
}

uint64_t inner_block_limit(uint64_t max_rows) {
  constexpr uint64_t kFixed = uint64_t(2) << 20;
  constexpr uint64_t kPerRow = 64;
  // Above (256 MiB − 2 MiB) / 64 = 4161536 rows, the formula would reach the hard cap, so the cap
  // is returned. For example, 65536 rows give 2 MiB + 4 MiB = 6 MiB.
  if (max_rows >= (kMaxInnerBlockBytes - kFixed) / kPerRow) return kMaxInnerBlockBytes;
  return kFixed + kPerRow * max_rows;
}

Result<UnwrappedBlock> unwrap_block(ByteSpan block, uint64_t max_inner_bytes) {
  if (block.size() < 2) return fail(CoreError::invalid_file("block too short"));
  const uint8_t codec = block[kCodecOffset];
  if (codec > 3) return fail(CoreError::invalid_file("unknown secondary codec: " + hex_u8(codec)));
  // An unwrapped block is returned as a view, with no copy.
  if (codec == 0) return UnwrappedBlock(block);
  static constexpr const char* kTooShort[] = {"", "LZ4 block too short", "Zstd block too short",
                                              "Brotli block too short"};
  if (block.size() < kWrapHeader) return fail(CoreError::invalid_file(kTooShort[codec]));
  const uint64_t len = load_le<uint32_t>(block.data() + kWrappedLengthAt);
  // Bytes after the recorded payload length are ignored. Only the first `len` bytes are handed to
  // the codec.
  if (block.size() < kWrapHeader + len) return fail(CoreError::buffer_overflow(kWrapHeader + len, block.size()));
  ByteSpan payload = block.subspan(kWrapHeader, len);
  // The caller's limit can only narrow the built-in 256 MiB ceiling, never raise it.
  const uint64_t limit = std::min<uint64_t>(max_inner_bytes, kMaxInnerBlockBytes);
  Result<Bytes> body;
  switch (static_cast<SecondaryCodec>(codec)) {
    case SecondaryCodec::Lz4: {
      // The size prefix says what the payload expands to; a forged one is refused unallocated.
      if (payload.size() >= 4 && load_le<uint32_t>(payload.data()) > limit)
        return fail(CoreError::invalid_file("wrapped block expands to " +
                                            std::to_string(load_le<uint32_t>(payload.data())) +
                                            " bytes, more than its rows allow"));
      body = lz4::decompress_prepended(payload);
      break;
    }
    case SecondaryCodec::Zstd: {
      auto r = byte_codecs::zstd_decompress(payload, limit);
      if (!r) return fail(CoreError::internal("zstd decompress: " + r.error()));
      body = std::move(*r);
      break;
    }
    default: {
      auto r = byte_codecs::brotli_decompress(payload, limit);
      if (!r) return fail(CoreError::internal("brotli decompress: " + r.error()));
      body = std::move(*r);
      break;
    }
  }
  if (!body) return fail(std::move(body).error());
  // The rebuilt block has the original tag, codec byte 0 and the decompressed body from offset 2,
  // matching what wrap_block started from.
  Bytes inner(2 + body->size());
  inner[kTagOffset] = block[kTagOffset];
  inner[kCodecOffset] = 0;
  std::memcpy(inner.data() + 2, body->data(), body->size());
  return UnwrappedBlock(std::move(inner));
}

}  // namespace vesk
