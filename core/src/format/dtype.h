// Physical type codes (dtype_tag), block strategies and write profiles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk {

enum class DType : uint8_t {
  UInt8 = 0,
  UInt16 = 1,
  UInt32 = 2,
  UInt64 = 3,
  Int8 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  Float32 = 8,
  Float64 = 9,
  Boolean = 10,
  Date32 = 11,
  Date64 = 12,
  TimestampSecond = 13,
  TimestampMillis = 14,
  TimestampMicros = 15,
  TimestampNanos = 16,
  Decimal128 = 17,
  Utf8 = 32,
  LargeUtf8 = 33,
  Binary = 34,
  LargeBinary = 35,
  Offsets = 48,
  StructContainer = 64,
  ListContainer = 65,
  MapContainer = 66,
};

constexpr uint8_t dtype_tag(DType t) { return static_cast<uint8_t>(t); }
// Succeeds exactly for the codes of the table; every other byte is no DType.
std::optional<DType> dtype_from_u8(uint8_t code);
// Debug name of the code, e.g. "TimestampMillis".
std::string_view dtype_variant_name(DType t);
// Serialised name, e.g. "timestamp_millis".
std::string_view dtype_text_name(DType t);
// Exact, lower-case match of a serialised name.
std::optional<DType> dtype_from_text_name(std::string_view name);
// Every code of the table, in code order.
std::span<const DType> all_dtypes();

// Bits of the value carried per row: 1 for Boolean, 128 for Decimal128, 0 for variable-width
// and container types.
unsigned dtype_value_bits(DType t);
constexpr bool dtype_is_string(DType t) {
  return t == DType::Utf8 || t == DType::LargeUtf8 || t == DType::Binary || t == DType::LargeBinary;
}
constexpr bool dtype_is_container(DType t) {
  return t == DType::StructContainer || t == DType::ListContainer || t == DType::MapContainer;
}
constexpr bool dtype_is_signed(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}
constexpr bool dtype_is_float(DType t) { return t == DType::Float32 || t == DType::Float64; }

enum class Strategy : uint16_t {
  Rle = 1,
  DeltaDelta = 2,
  Dictionary = 3,
  BitSlab = 4,
  SimdLz4 = 5,
};

constexpr uint16_t strategy_id(Strategy s) { return static_cast<uint16_t>(s); }
std::optional<Strategy> strategy_from_id(uint16_t id);
// Debug name, e.g. "DeltaDelta" (shown as BlockInfo.strategy).
std::string_view strategy_variant_name(Strategy s);
// The request name accepted from callers: "rle", "delta", "dict", "bitslab", "lz4";
// "auto" means no forced strategy (nullopt).
std::optional<std::optional<Strategy>> strategy_from_request_name(std::string_view name);
// The request name of a strategy ("rle", "delta", ...).
std::string_view strategy_request_name(Strategy s);

enum class Profile : uint8_t {
  Speed = 0,
  Balanced = 1,
  Archive = 2,
  Brotli = 3,
};

constexpr uint8_t profile_id(Profile p) { return static_cast<uint8_t>(p); }
std::optional<Profile> profile_from_id(uint8_t id);
std::string_view profile_variant_name(Profile p);
// "speed", "balanced", "archive", "brotli".
std::optional<Profile> profile_from_request_name(std::string_view name);

}  // namespace vesk
