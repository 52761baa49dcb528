// General-purpose byte compressors (Zstandard, Brotli) behind the block wrapping and the string
// layouts, with decoders that never size a buffer from a stored length they cannot check.
#pragma once

#include <optional>

#include "format/byte_io.h"

namespace vesk::byte_codecs {

// One Zstandard frame (content size recorded) at the given level; the library's error text on
// failure.
std::expected<Bytes, std::string> zstd_compress(ByteSpan raw, int level);
// The same with the shortest match the encoder looks for set to `min_match` (3-7): longer
// minimum matches suit inputs whose short repeats the entropy coder already handles (FSST
// codes). Any Zstandard decoder reads the frame.
std::expected<Bytes, std::string> zstd_compress(ByteSpan raw, int level, int min_match);
// Decompresses one frame. The recorded content size is trusted only as far as the frame's own
// length could produce it; otherwise the output grows with the bytes actually produced. The
// output never exceeds `limit` when one is given. Returns the library's error text on failure.
std::expected<Bytes, std::string> zstd_decompress(ByteSpan frame, std::optional<uint64_t> limit = std::nullopt);

// One Brotli stream at quality 9, window 22, produced through a 4096-byte buffer.
std::expected<Bytes, std::string> brotli_compress(ByteSpan raw);
// Reads the stream through a 4096-byte buffer until its end; the output grows with what is
// produced. `limit`, when given, caps the output size.
std::expected<Bytes, std::string> brotli_decompress(ByteSpan stream, std::optional<uint64_t> limit = std::nullopt);

}  // namespace vesk::byte_codecs
