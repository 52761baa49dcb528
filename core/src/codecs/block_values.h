// The value types numeric codecs are specialised on. A column travels as the unsigned storage
// type of its width (Int8 -1 as uint8_t 255, a double as its uint64_t bit pattern); the 128-bit
// type serves Decimal128. Block bytes are the same whichever width encodes them: a codec reads
// its values as if zero-extended to 128 bits. Decoding into a narrower type keeps the low bits.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "format/byte_io.h"
#include "format/error.h"

namespace vesk {

template <class T>
concept BlockValue = std::same_as<T, uint8_t> || std::same_as<T, uint16_t> || std::same_as<T, uint32_t> ||
                     std::same_as<T, uint64_t> || std::same_as<T, u128>;

// Expands X(type) once per block value type, for explicit instantiations.
#define VESK_FOR_EACH_BLOCK_VALUE(X) X(uint8_t) X(uint16_t) X(uint32_t) X(uint64_t) X(::vesk::u128)

// Row bound of the block decoders. A reader knows from a block's footer entry how many rows
// the block holds and passes that count down as `max_rows`; a block announcing more rows fails
// before anything is allocated for them, so a few forged bytes cannot decode into gigabytes.
// kNoRowLimit is for callers without such knowledge (codec tests, benchmarks).
inline constexpr uint64_t kNoRowLimit = std::numeric_limits<uint64_t>::max();

inline constexpr std::string_view kRowBoundPrefix = "block holds more rows than the ";
inline CoreError rows_exceed_bound(uint64_t rows, uint64_t max_rows) {
  return CoreError::invalid_file(std::string(kRowBoundPrefix) + std::to_string(max_rows) + " its entry records (" +
                                 std::to_string(rows) + ")");
}
inline bool is_row_bound_error(const CoreError& e) {
  return e.kind() == ErrorKind::InvalidFile && e.text().starts_with(kRowBoundPrefix);
}

template <BlockValue T>
constexpr unsigned value_bits() {
  return sizeof(T) * 8;
}

// Bit length of x: 0 for 0, otherwise the position of the highest set bit plus one.
template <BlockValue T>
constexpr unsigned bit_length(T x) {
  if constexpr (std::same_as<T, u128>) {
    uint64_t hi = static_cast<uint64_t>(x >> 64);
    if (hi) return 128 - static_cast<unsigned>(__builtin_clzll(hi));
    uint64_t lo = static_cast<uint64_t>(x);
    return lo ? 64 - static_cast<unsigned>(__builtin_clzll(lo)) : 0;
  } else {
    uint64_t v = x;
    return v ? 64 - static_cast<unsigned>(__builtin_clzll(v)) : 0;
  }
}

// Calls f with a value of the unsigned type of the given width in bits (8, 16, 32, 64; anything
// else as the 128-bit type), so a run-time width picks a specialised path once.
template <class F>
auto with_value_type(unsigned bits, F&& f) {
  switch (bits) {
    case 8:
      return f(uint8_t{});
    case 16:
      return f(uint16_t{});
    case 32:
      return f(uint32_t{});
    case 64:
      return f(uint64_t{});
    default:
      return f(u128{});
  }
}

// A cheap multiplicative hash of a block value, for the open-addressing tables of the codecs.
template <BlockValue T>
inline uint64_t hash_value(T v) {
  uint64_t x;
  if constexpr (std::same_as<T, u128>) {
    x = static_cast<uint64_t>(v) ^ (static_cast<uint64_t>(v >> 64) * 0xC2B2AE3D27D4EB4FULL);
  } else {
    x = static_cast<uint64_t>(v);
  }
  return x * 0x9E3779B97F4A7C15ULL;
}

// A value stored as 16 bytes (low half, then high half), narrowed to T when read; T values
// are stored zero-extended.
template <BlockValue T>
inline T load_value16(const uint8_t* p) {
  if constexpr (std::same_as<T, u128>) {
    return load_u128(p);
  } else {
    return load_le<T>(p);
  }
}

template <BlockValue T>
inline void store_value16(uint8_t* p, T v) {
  if constexpr (std::same_as<T, u128>) {
    store_u128(p, v);
  } else {
    store_le<uint64_t>(p, static_cast<uint64_t>(v));
    store_le<uint64_t>(p + 8, 0);
  }
}

}  // namespace vesk
