/*
 * Tests the DType tag table and its names, the mapping between DType and Arrow types, and the id
 * and name lookups for Strategy and Profile. Most tests sweep every possible code, so the decoders
 * must accept exactly the listed values and each accepted value must map back to its own code.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "arrow/dtype_arrow.h"
#include "format/dtype.h"

using namespace vesk;

TEST(DType, FromU8AcceptsExactlyTheTable) {
  std::set<int> valid;
  // Valid tags are 0–17, 32–35, 48 and 64–66; every other byte must be refused.
  for (int c = 0; c <= 17; ++c) valid.insert(c);
  for (int c : {32, 33, 34, 35, 48, 64, 65, 66}) valid.insert(c);
  for (int c = 0; c < 256; ++c) {
    auto t = dtype_from_u8(static_cast<uint8_t>(c));
    EXPECT_EQ(t.has_value(), valid.count(c) == 1) << c;
    // dtype_tag inverts dtype_from_u8 for each valid code.
    if (t) EXPECT_EQ(dtype_tag(*t), c);
  }
}

TEST(DType, NamesRoundTrip) {
  struct Case {
    DType t;
    const char* variant;
    const char* text;
  };
  // Variant names follow the enum spelling. Text names are lower snake case, and containers use
  // short words such as struct.
  Case cases[] = {{DType::UInt8, "UInt8", "uint8"},
                  {DType::TimestampMillis, "TimestampMillis", "timestamp_millis"},
                  {DType::Decimal128, "Decimal128", "decimal128"},
                  {DType::LargeBinary, "LargeBinary", "large_binary"},
                  {DType::Offsets, "Offsets", "offsets"},
                  {DType::StructContainer, "StructContainer", "struct"},
                  {DType::ListContainer, "ListContainer", "list"},
                  {DType::MapContainer, "MapContainer", "map"}};
  for (const auto& c : cases) {
    EXPECT_EQ(dtype_variant_name(c.t), c.variant);
    EXPECT_EQ(dtype_text_name(c.t), c.text);
    EXPECT_EQ(dtype_from_text_name(c.text), c.t);
  }
  for (int c = 0; c < 256; ++c)
    if (auto t = dtype_from_u8(static_cast<uint8_t>(c))) EXPECT_EQ(dtype_from_text_name(dtype_text_name(*t)), t);
  // Text names must match exactly, so the variant spelling and unknown words are refused.
  EXPECT_FALSE(dtype_from_text_name("UInt8"));
  EXPECT_FALSE(dtype_from_text_name("int"));
}

TEST(DType, ArrowTypeToTag) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    DType expected;
    bool supported;
  };
  // Timestamp time zones are ignored; unsupported types map to Utf8, and arrow_type_supported
  // reports false for them.
  Case cases[] = {
      {arrow::boolean(), DType::Boolean, true},
      {arrow::int8(), DType::Int8, true},
      {arrow::uint64(), DType::UInt64, true},
      {arrow::float32(), DType::Float32, true},
      {arrow::timestamp(arrow::TimeUnit::MILLI, "Europe/Paris"), DType::TimestampMillis, true},
      {arrow::timestamp(arrow::TimeUnit::NANO), DType::TimestampNanos, true},
      {arrow::date64(), DType::Date64, true},
      {arrow::decimal128(10, 2), DType::Decimal128, true},
      {arrow::large_utf8(), DType::LargeUtf8, true},
      {arrow::binary(), DType::Binary, true},
      {arrow::struct_({arrow::field("a", arrow::int32())}), DType::StructContainer, true},
      {arrow::list(arrow::int32()), DType::ListContainer, true},
      {arrow::map(arrow::utf8(), arrow::int32()), DType::MapContainer, true},
      {arrow::float16(), DType::Utf8, false},
      {arrow::large_list(arrow::int32()), DType::Utf8, false},
      {arrow::time32(arrow::TimeUnit::SECOND), DType::Utf8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dtype_for_arrow(*c.type), c.expected) << c.type->ToString();
    EXPECT_EQ(arrow_type_supported(*c.type), c.supported) << c.type->ToString();
  }
}

TEST(DType, TagToArrowType) {
  EXPECT_TRUE(dtype_to_arrow(DType::TimestampMicros)->Equals(arrow::timestamp(arrow::TimeUnit::MICRO)));
  // Decimal128 converts back with precision 38 and scale 10, even though a decimal128(10, 2) type
  // also maps to it.
  EXPECT_TRUE(dtype_to_arrow(DType::Decimal128)->Equals(arrow::decimal128(38, 10)));
  // Offsets converts to int32, which is why the sweep below skips it.
  EXPECT_TRUE(dtype_to_arrow(DType::Offsets)->Equals(arrow::int32()));
  // Containers convert with default children: a nullable int64 list item named item, and a map
  // from utf8 to int64 with unsorted keys.
  EXPECT_TRUE(dtype_to_arrow(DType::ListContainer)->Equals(arrow::list(arrow::field("item", arrow::int64(), true))));
  auto map = std::static_pointer_cast<arrow::MapType>(dtype_to_arrow(DType::MapContainer));
  EXPECT_FALSE(map->keys_sorted());
  EXPECT_EQ(map->item_type()->id(), arrow::Type::INT64);
  EXPECT_EQ(map->key_type()->id(), arrow::Type::STRING);
  // Every code maps to an Arrow type whose own code is the same, except the fallbacks.
  for (int c = 0; c < 256; ++c) {
    auto t = dtype_from_u8(static_cast<uint8_t>(c));
    if (!t || *t == DType::Offsets) continue;
    EXPECT_EQ(dtype_for_arrow(*dtype_to_arrow(*t)), *t) << c;
  }
}

TEST(StrategyAndProfile, IdsAndNames) {
  for (uint16_t id = 0; id < 300; ++id) {
    auto s = strategy_from_id(id);
    // Only strategy ids 1–5 are valid.
    EXPECT_EQ(s.has_value(), id >= 1 && id <= 5);
    if (s) EXPECT_EQ(strategy_id(*s), id);
  }
  EXPECT_EQ(strategy_variant_name(Strategy::DeltaDelta), "DeltaDelta");
  EXPECT_EQ(strategy_variant_name(Strategy::SimdLz4), "SimdLz4");
  EXPECT_EQ(strategy_from_request_name("delta"), std::optional<Strategy>(Strategy::DeltaDelta));
  // "auto" gives a present but empty optional, meaning no fixed strategy. An unknown or
  // differently cased name gives no value at all.
  auto automatic = strategy_from_request_name("auto");
  ASSERT_TRUE(automatic.has_value());
  EXPECT_FALSE(automatic->has_value());
  EXPECT_FALSE(strategy_from_request_name("Delta").has_value());
  // Only profile ids 0–3 are valid.
  for (uint8_t id = 0; id < 10; ++id) EXPECT_EQ(profile_from_id(id).has_value(), id <= 3);
  EXPECT_EQ(profile_variant_name(Profile::Archive), "Archive");
  // Request names are lower case; "fast" names no profile.
  EXPECT_EQ(profile_from_request_name("brotli"), Profile::Brotli);
  EXPECT_FALSE(profile_from_request_name("fast"));
}
