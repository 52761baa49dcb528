/*
 * Translates between the core's physical type codes and Arrow types in both directions.
 * dtype_to_arrow gives one fixed Arrow type per code, while lookup maps an Arrow type id, plus a
 * timestamp's unit, to a code or to nothing. dtype_for_arrow and arrow_type_supported are thin
 * wrappers over lookup. Going code to Arrow and back returns the same code for every code except
 * Offsets, which comes back as Int32.
 */
#include "arrow/dtype_arrow.h"

#include <arrow/type.h>

namespace vesk {

std::shared_ptr<arrow::DataType> dtype_to_arrow(DType t) {
  switch (t) {
    case DType::UInt8:
      return arrow::uint8();
    case DType::UInt16:
      return arrow::uint16();
    case DType::UInt32:
      return arrow::uint32();
    case DType::UInt64:
      return arrow::uint64();
    case DType::Int8:
      return arrow::int8();
    case DType::Int16:
      return arrow::int16();
    case DType::Int32:
      return arrow::int32();
    case DType::Int64:
      return arrow::int64();
    case DType::Float32:
      return arrow::float32();
    case DType::Float64:
      return arrow::float64();
    case DType::Boolean:
      return arrow::boolean();
    case DType::Date32:
      return arrow::date32();
    case DType::Date64:
      return arrow::date64();
    case DType::TimestampSecond:
      return arrow::timestamp(arrow::TimeUnit::SECOND);
    case DType::TimestampMillis:
      return arrow::timestamp(arrow::TimeUnit::MILLI);
    case DType::TimestampMicros:
      return arrow::timestamp(arrow::TimeUnit::MICRO);
    case DType::TimestampNanos:
      return arrow::timestamp(arrow::TimeUnit::NANO);
    case DType::Decimal128:
      // Decimal128 always gets precision 38 and scale 10 here, since the code alone gives no other
      // precision or scale.
      return arrow::decimal128(38, 10);
    case DType::Utf8:
      return arrow::utf8();
    case DType::LargeUtf8:
      return arrow::large_utf8();
    case DType::Binary:
      return arrow::binary();
    case DType::LargeBinary:
      return arrow::large_binary();
    case DType::Offsets:
      return arrow::int32();
    case DType::StructContainer:
      // Placeholder children: an empty struct, a list of nullable Int64 named "item", and an
      // unsorted map of non-null Utf8 keys to nullable Int64 values.
      return arrow::struct_({});
    case DType::ListContainer:
      return arrow::list(arrow::field("item", arrow::int64(), true));
    case DType::MapContainer:
      return std::make_shared<arrow::MapType>(arrow::field("key", arrow::utf8(), false),
                                              arrow::field("value", arrow::int64(), true),
                                              /*keys_sorted=*/false);
  }
  // Reached only for a value outside the listed enumerators, for example one cast from a raw byte.
  return arrow::uint64();
}

namespace {
std::optional<DType> lookup(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::BOOL:
      return DType::Boolean;
    case Type::INT8:
      return DType::Int8;
    case Type::INT16:
      return DType::Int16;
    case Type::INT32:
      return DType::Int32;
    case Type::INT64:
      return DType::Int64;
    case Type::UINT8:
      return DType::UInt8;
    case Type::UINT16:
      return DType::UInt16;
    case Type::UINT32:
      return DType::UInt32;
    case Type::UINT64:
      return DType::UInt64;
    case Type::FLOAT:
      return DType::Float32;
    case Type::DOUBLE:
      return DType::Float64;
    // The zone of a timestamp type is not looked at, so zoned and zone-free timestamps of the same
    // unit get the same code.
    case Type::TIMESTAMP:
      switch (static_cast<const arrow::TimestampType&>(type).unit()) {
        case arrow::TimeUnit::SECOND:
          return DType::TimestampSecond;
        case arrow::TimeUnit::MILLI:
          return DType::TimestampMillis;
        case arrow::TimeUnit::MICRO:
          return DType::TimestampMicros;
        case arrow::TimeUnit::NANO:
          return DType::TimestampNanos;
      }
      // A unit outside the four handled falls out here as unsupported.
      return std::nullopt;
    case Type::DATE32:
      return DType::Date32;
    case Type::DATE64:
      return DType::Date64;
    case Type::DECIMAL128:
      return DType::Decimal128;
    case Type::STRING:
      return DType::Utf8;
    case Type::LARGE_STRING:
      return DType::LargeUtf8;
    case Type::BINARY:
      return DType::Binary;
    case Type::LARGE_BINARY:
      return DType::LargeBinary;
    case Type::STRUCT:
      return DType::StructContainer;
    case Type::LIST:
      return DType::ListContainer;
    case Type::MAP:
      return DType::MapContainer;
    // Every other Arrow type, such as dictionary, large list or fixed-size list, has no code.
    default:
      return std::nullopt;
  }
}
}  // namespace

DType dtype_for_arrow(const arrow::DataType& type) { return lookup(type).value_or(DType::Utf8); }

bool arrow_type_supported(const arrow::DataType& type) { return lookup(type).has_value(); }

}  // namespace vesk
