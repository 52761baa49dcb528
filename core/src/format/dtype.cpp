/*
 * Maps physical type codes, block strategies and write profiles to and from their numeric ids,
 * debug names and request names. All type facts sit in one table, kDTypes, which every type lookup
 * scans. Strategies and profiles use switches and range checks instead. Values outside the table
 * give "Unknown", "unknown" or 0 rather than an error.
 */
#include "format/dtype.h"

#include <array>

namespace vesk {

namespace {
// One row per DType: its debug name, serialised name and value bits per row.
struct DTypeInfo {
  DType type;
  std::string_view variant;
  std::string_view text;
  unsigned bits;
};

// Rows are in code order, which is the order all_dtypes returns. The codes have gaps (18 to 31, 36
// to 47 and more), so membership is decided by scanning rather than by a range check.
constexpr std::array<DTypeInfo, 26> kDTypes = {{
    {DType::UInt8, "UInt8", "uint8", 8},
    {DType::UInt16, "UInt16", "uint16", 16},
    {DType::UInt32, "UInt32", "uint32", 32},
    {DType::UInt64, "UInt64", "uint64", 64},
    {DType::Int8, "Int8", "int8", 8},
    {DType::Int16, "Int16", "int16", 16},
    {DType::Int32, "Int32", "int32", 32},
    {DType::Int64, "Int64", "int64", 64},
    {DType::Float32, "Float32", "float32", 32},
    {DType::Float64, "Float64", "float64", 64},
    {DType::Boolean, "Boolean", "boolean", 1},
    {DType::Date32, "Date32", "date32", 32},
    {DType::Date64, "Date64", "date64", 64},
    {DType::TimestampSecond, "TimestampSecond", "timestamp_second", 64},
    {DType::TimestampMillis, "TimestampMillis", "timestamp_millis", 64},
    {DType::TimestampMicros, "TimestampMicros", "timestamp_micros", 64},
    {DType::TimestampNanos, "TimestampNanos", "timestamp_nanos", 64},
    {DType::Decimal128, "Decimal128", "decimal128", 128},
    {DType::Utf8, "Utf8", "utf8", 0},
    {DType::LargeUtf8, "LargeUtf8", "large_utf8", 0},
    {DType::Binary, "Binary", "binary", 0},
    {DType::LargeBinary, "LargeBinary", "large_binary", 0},
    {DType::Offsets, "Offsets", "offsets", 32},
    {DType::StructContainer, "StructContainer", "struct", 0},
    {DType::ListContainer, "ListContainer", "list", 0},
    {DType::MapContainer, "MapContainer", "map", 0},
}};

// Linear search over the rows; gives nullptr for a byte that is no DType, such as 18.
const DTypeInfo* find_info(uint8_t code) {
  for (const auto& info : kDTypes)
    if (static_cast<uint8_t>(info.type) == code) return &info;
  return nullptr;
}
}  // namespace

std::optional<DType> dtype_from_u8(uint8_t code) {
  if (const DTypeInfo* info = find_info(code)) return info->type;
  return std::nullopt;
}

std::string_view dtype_variant_name(DType t) {
  const DTypeInfo* info = find_info(static_cast<uint8_t>(t));
  return info ? info->variant : std::string_view("Unknown");
}

std::string_view dtype_text_name(DType t) {
  const DTypeInfo* info = find_info(static_cast<uint8_t>(t));
  return info ? info->text : std::string_view("unknown");
}

std::optional<DType> dtype_from_text_name(std::string_view name) {
  for (const auto& info : kDTypes)
    if (info.text == name) return info.type;
  return std::nullopt;
}

// Built once, on the first call, into a function-local static, so the returned span stays valid
// for the rest of the program.
std::span<const DType> all_dtypes() {
  static const auto kAll = [] {
    std::array<DType, kDTypes.size()> out{};
    for (size_t i = 0; i < kDTypes.size(); ++i) out[i] = kDTypes[i].type;
    return out;
  }();
  return kAll;
}

unsigned dtype_value_bits(DType t) {
  const DTypeInfo* info = find_info(static_cast<uint8_t>(t));
  return info ? info->bits : 0;
}

// Ids 1 to 5 are exactly the enumerators; 0 and anything above 5 are no strategy.
std::optional<Strategy> strategy_from_id(uint16_t id) {
  if (id >= 1 && id <= 5) return static_cast<Strategy>(id);
  return std::nullopt;
}

std::string_view strategy_variant_name(Strategy s) {
  switch (s) {
    case Strategy::Rle:
      return "Rle";
    case Strategy::DeltaDelta:
      return "DeltaDelta";
    case Strategy::Dictionary:
      return "Dictionary";
    case Strategy::BitSlab:
      return "BitSlab";
    case Strategy::SimdLz4:
      return "SimdLz4";
  }
  // Reached only for a value cast into Strategy that names no enumerator.
  return "Unknown";
}

// Absence has two levels here. An outer nullopt means the name is not recognised. An engaged outer
// holding an empty inner optional means "auto", with no forced strategy.
std::optional<std::optional<Strategy>> strategy_from_request_name(std::string_view name) {
  if (name == "auto") return std::optional<Strategy>{};
  if (name == "rle") return std::optional<Strategy>{Strategy::Rle};
  if (name == "delta") return std::optional<Strategy>{Strategy::DeltaDelta};
  if (name == "dict") return std::optional<Strategy>{Strategy::Dictionary};
  if (name == "bitslab") return std::optional<Strategy>{Strategy::BitSlab};
  if (name == "lz4") return std::optional<Strategy>{Strategy::SimdLz4};
  return std::nullopt;
}

std::string_view strategy_request_name(Strategy s) {
  switch (s) {
    case Strategy::Rle:
      return "rle";
    case Strategy::DeltaDelta:
      return "delta";
    case Strategy::Dictionary:
      return "dict";
    case Strategy::BitSlab:
      return "bitslab";
    case Strategy::SimdLz4:
      return "lz4";
  }
  return "unknown";
}

// Ids 0 to 3 cover all four profiles; any larger id is rejected.
std::optional<Profile> profile_from_id(uint8_t id) {
  if (id <= 3) return static_cast<Profile>(id);
  return std::nullopt;
}

std::string_view profile_variant_name(Profile p) {
  switch (p) {
    case Profile::Speed:
      return "Speed";
    case Profile::Balanced:
      return "Balanced";
    case Profile::Archive:
      return "Archive";
    case Profile::Brotli:
      return "Brotli";
  }
  return "Unknown";
}

std::optional<Profile> profile_from_request_name(std::string_view name) {
  if (name == "speed") return Profile::Speed;
  if (name == "balanced") return Profile::Balanced;
  if (name == "archive") return Profile::Archive;
  if (name == "brotli") return Profile::Brotli;
  return std::nullopt;
}

}  // namespace vesk
