// JSON forms of the table records: key order, optional keys, read rules and defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

#include "format/atlas.h"
#include "table/log.h"
#include "table/manifest.h"
#include "table/schema.h"

using namespace vesk;
using namespace vesk::table;
using json::Json;

namespace {

std::string compact(const Json& j) { return *json::serialize_compact(j); }

// The strict reader's failure is reported with the offending text but does not stop the test; a
// default Json is returned instead, so the caller's from_json call still runs and fails on its
// own.
Json parse(std::string_view text) {
  auto j = json::parse_strict(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Only the four required members are set; default_value, doc and promoted_from keep their
// defaults, which to_json leaves out entirely, as the first expectation below shows.
SchemaField field(uint32_t id, std::string name, DType dtype, bool nullable) {
  SchemaField f;
  f.field_id = id;
  f.name = std::move(name);
  f.dtype = dtype;
  f.nullable = nullable;
  return f;
}

}  // namespace

// Optional keys are written only when set, always after the four required keys and in the fixed
// order default, doc, promoted_from, and the written form reads back equal.
TEST(TableRecords, SchemaFieldKeyOrderAndOptionalKeys) {
  SchemaField f = field(1, "id", DType::UInt64, false);
  EXPECT_EQ(compact(to_json(f)), R"({"field_id":1,"name":"id","dtype":"uint64","nullable":false})");

  // An Int default of -3 is written as a bare JSON number and, being negative, reads back as Int,
  // so the round trip below compares equal.
  f.default_value = DefaultValue::of_int(-3);
  f.doc = "Cents";
  f.promoted_from = PromotedFrom{4, DType::Int32};
  EXPECT_EQ(compact(to_json(f)),
            R"({"field_id":1,"name":"id","dtype":"uint64","nullable":false,"default":-3,"doc":"Cents",)"
            R"("promoted_from":{"schema_id":4,"dtype":"int32"}})");
  auto back = schema_field_from_json(to_json(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);

  TableSchema s;
  s.schema_id = 3;
  s.fields = {field(1, "id", DType::UInt64, false)};
  EXPECT_EQ(compact(to_json(s)),
            R"({"schema_id":3,"fields":[{"field_id":1,"name":"id","dtype":"uint64","nullable":false}]})");
  // parent_schema_id is written between schema_id and fields, while change_summary goes after
  // fields, so the key order is not the order in which the members were set.
  s.parent_schema_id = 2;
  s.change_summary = "widen";
  EXPECT_EQ(compact(to_json(s)),
            R"({"schema_id":3,"parent_schema_id":2,"fields":[{"field_id":1,"name":"id","dtype":"uint64",)"
            R"("nullable":false}],"change_summary":"widen"})");
  auto schema_back = table_schema_from_json(to_json(s));
  ASSERT_TRUE(schema_back.has_value());
  EXPECT_EQ(*schema_back, s);
}

// Reading is looser than writing: key order is free, unknown keys are skipped, and a null optional
// member counts as unset.
TEST(TableRecords, SchemaReadRules) {
  // Any key order, unknown keys ignored, null optional members read as absent.
  auto f = schema_field_from_json(
      parse(R"({"nullable":true,"extra":[1],"dtype":"utf8","name":"n","field_id":9,"doc":null})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, field(9, "n", DType::Utf8, true));

  struct Case {
    const char* text;
    const char* message;
  };
  // 4294967296 is 2^32, one past the largest uint32_t, so field_id overflows; a null or array
  // "default" is refused even though "doc":null was accepted, because DefaultValue has no null or
  // array form.
  const Case cases[] = {
      {R"({"name":"n","dtype":"utf8","nullable":true})", "missing field `field_id`"},
      {R"({"field_id":1,"name":"n","dtype":"utf8"})", "missing field `nullable`"},
      {R"({"field_id":4294967296,"name":"n","dtype":"utf8","nullable":true})", "4294967296 exceeds 4294967295"},
      {R"({"field_id":1,"name":"n","dtype":"utf8","nullable":true,"default":null})",
       "data did not match any variant of untagged enum DefaultValue"},
      {R"({"field_id":1,"name":"n","dtype":"utf8","nullable":true,"default":[1]})",
       "data did not match any variant of untagged enum DefaultValue"},
  };
  // Only a substring of each error is checked, so extra context around the message does not break
  // these cases.
  for (const auto& c : cases) {
    auto r = schema_field_from_json(parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }

  // Capitalised names are not dtype names; the message lists all 26.
  auto bad = schema_field_from_json(parse(R"({"field_id":1,"name":"n","dtype":"Int64","nullable":true})"));
  ASSERT_FALSE(bad.has_value());
  // The exact text lists every name in enum order, and the count of 26 matches the number of DType
  // values found by dtype_from_u8 in PermittedPromotions.
  EXPECT_EQ(bad.error(),
            "unknown variant `Int64`, expected one of `uint8`, `uint16`, `uint32`, `uint64`, `int8`, `int16`, "
            "`int32`, `int64`, `float32`, `float64`, `boolean`, `date32`, `date64`, `timestamp_second`, "
            "`timestamp_millis`, `timestamp_micros`, `timestamp_nanos`, `decimal128`, `utf8`, `large_utf8`, "
            "`binary`, `large_binary`, `offsets`, `struct`, `list`, `map`");

  // A repeated key is refused by the strict reader.
  EXPECT_FALSE(json::parse_strict(R"({"field_id":1,"field_id":2})").has_value());
}

// Each case gives the value, its compact text, what that text reads back as, and its display
// string; the read-back can differ from the value written.
TEST(TableRecords, DefaultValueForms) {
  struct Case {
    DefaultValue value;
    const char* text;
    DefaultValue read_back;
    const char* display;
  };
  // UInt(5) is written as "5", which reads back as Int(5), because a non-negative integer that
  // fits int64 reads as Int; 9223372036854775808 is 2^63, one past int64's maximum, so it stays
  // UInt. Floats are always written with a '.' or an exponent, so 1.0 reads back as Float, not as
  // an integer.
  const Case cases[] = {
      {DefaultValue::of_uint(5), "5", DefaultValue::of_int(5), "UInt(5)"},
      {DefaultValue::of_uint(9223372036854775808ull), "9223372036854775808",
       DefaultValue::of_uint(9223372036854775808ull), "UInt(9223372036854775808)"},
      {DefaultValue::of_int(-7), "-7", DefaultValue::of_int(-7), "Int(-7)"},
      {DefaultValue::of_float(1.0), "1.0", DefaultValue::of_float(1.0), "Float(1.0)"},
      {DefaultValue::of_float(0.25), "0.25", DefaultValue::of_float(0.25), "Float(0.25)"},
      {DefaultValue::of_float(1e20), "1e20", DefaultValue::of_float(1e20), "Float(1e20)"},
      {DefaultValue::of_float(1.5e-7), "1.5e-7", DefaultValue::of_float(1.5e-7), "Float(1.5e-7)"},
      {DefaultValue::of_float(-0.0), "-0.0", DefaultValue::of_float(-0.0), "Float(-0.0)"},
      {DefaultValue::of_bool(true), "true", DefaultValue::of_bool(true), "Bool(true)"},
      {DefaultValue::of_string("a\"b\n"), R"("a\"b\n")", DefaultValue::of_string("a\"b\n"), R"(String("a\"b\n"))"},
  };
  // Equality of read_back, not of value, is what holds after a round trip.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(to_json(c.value)), c.text);
    auto back = default_value_from_json(parse(c.text));
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.read_back) << c.text;
    EXPECT_EQ(c.value.display(), c.display);
  }
  // Integers beyond both 64-bit ranges read as floats.
  auto big = default_value_from_json(parse("100000000000000000000"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, DefaultValue::of_float(1e20));
  auto low = default_value_from_json(parse("-9223372036854775809"));
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->kind(), DefaultValue::Kind::Float);
  // Non-finite floats are written as null, which is no default.
  EXPECT_EQ(compact(to_json(DefaultValue::of_float(std::nan("")))), "null");
  // display spells non-finite floats as NaN, inf and -inf, even though to_json writes them as
  // null.
  EXPECT_EQ(DefaultValue::of_float(std::nan("")).display(), "Float(NaN)");
  EXPECT_EQ(DefaultValue::of_float(-INFINITY).display(), "Float(-inf)");
  // null, an object and an array match no DefaultValue form, so a NaN default written as null
  // cannot be read back.
  for (const char* text : {"null", "{}", "[]"}) EXPECT_FALSE(default_value_from_json(parse(text)).has_value()) << text;
  // 1e400 overflows a double; the strict reader refuses it rather than reading it as infinity.
  EXPECT_FALSE(json::parse_strict("1e400").has_value());
}

// format_json_float writes the fewest digits that read back to the same double, while
// float_debug_text uses a different rule for when to switch to exponent form.
TEST(TableRecords, FloatTextIsShortestAndReadsBack) {
  struct Case {
    double v;
    const char* json;
    const char* debug;
  };
  // JSON text stays plain up to 1e15 and uses an exponent from 1e16 on. For small values, debug
  // text switches below 1e-4 (0.00001 gives 1e-5), while JSON switches only at 1e-6. 0.1 + 0.2
  // needs 17 significant digits to round-trip exactly.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {1e17, "1e17", "1e17"},
      {123.456, "123.456", "123.456"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {0.000001, "1e-6", "1e-6"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_json_float(c.v), c.json);
    EXPECT_EQ(float_debug_text(c.v), c.debug);
  }
  // The fixed seed keeps the run repeatable. Reinterpreting 64 random bits as a double reaches
  // subnormals and extreme exponents that ordinary arithmetic rarely produces; NaN and infinity
  // are skipped because they have no JSON number form.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = json::format_json_float(v);
    // A '.' or 'e' must always appear so the reader classes the text as a float and never as an
    // integer; is_number_float checks the same thing from the reader's side.
    ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
    // strtod must give back the identical double, so the shortest text never loses a bit.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed->is_number_float()) << text;
  }
}

TEST(TableRecords, PermittedPromotions) {
  // Only the widening targets are listed; each type's promotion to itself is added separately
  // below.
  const std::vector<std::pair<DType, std::vector<DType>>> table = {
      {DType::UInt8, {DType::UInt16, DType::UInt32, DType::UInt64, DType::Decimal128}},
      {DType::UInt16, {DType::UInt32, DType::UInt64, DType::Decimal128}},
      {DType::UInt32, {DType::UInt64, DType::Decimal128}},
      {DType::UInt64, {DType::Decimal128}},
      {DType::Int8, {DType::Int16, DType::Int32, DType::Int64, DType::Decimal128}},
      {DType::Int16, {DType::Int32, DType::Int64, DType::Decimal128}},
      {DType::Int32, {DType::Int64, DType::Decimal128}},
      {DType::Int64, {DType::Decimal128}},
      {DType::Float32, {DType::Float64}},
      {DType::Utf8, {DType::LargeUtf8}},
      {DType::Binary, {DType::LargeBinary}},
  };
  std::vector<DType> all;
  // Every byte from 0 to 255 is tried, and the valid type codes are collected, so the check covers
  // the full type set rather than a hand-written list.
  for (unsigned c = 0; c < 256; ++c)
    if (auto t = dtype_from_u8(static_cast<uint8_t>(c))) all.push_back(*t);
  ASSERT_EQ(all.size(), 26u);
  for (DType from : all) {
    // A type always counts as a permitted promotion to itself.
    std::vector<DType> allowed{from};
    for (const auto& [f, to] : table)
      if (f == from) allowed.insert(allowed.end(), to.begin(), to.end());
    // Every ordered pair is checked (26 × 26 = 676), so any unlisted move must be refused, for
    // example Int8 to UInt16, Float32 to Decimal128, or any narrowing.
    for (DType to : all) {
      const bool expected = std::find(allowed.begin(), allowed.end(), to) != allowed.end();
      EXPECT_EQ(is_permitted_promotion(from, to), expected) << dtype_text_name(from) << " -> " << dtype_text_name(to);
    }
  }
}

TEST(TableRecords, ManifestAndStats) {
  // schema_id is set explicitly to 0 so that it is written; the empty maps are still written as
  // {}.
  FileManifest m = FileManifest::empty("data/part-0003.vesk");
  m.schema_id = 0;
  m.row_count = 2;
  m.file_size_bytes = 1234;
  EXPECT_EQ(compact(to_json(m)),
            R"({"path":"data/part-0003.vesk","partition_values":{},"spec_id":0,"schema_id":0,"row_count":2,)"
            R"("file_size_bytes":1234,"column_stats":{},"column_stats_by_field_id":{}})");

  // Without "schema_id" the id is absent and stays unwritten.
  auto read = file_manifest_from_json(parse(R"({"path":"data/x.vesk","unknown":1})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, FileManifest::empty("data/x.vesk"));
  EXPECT_EQ(compact(to_json(*read)).find("schema_id"), std::string::npos);

  // A default ColumnStats writes min and max as null and null_count as 0; "{}" reads as the same
  // value, so all three keys are optional on read.
  EXPECT_EQ(compact(to_json(ColumnStats{})), R"({"min":null,"max":null,"null_count":0})");
  auto empty_stats = column_stats_from_json(parse("{}"));
  ASSERT_TRUE(empty_stats.has_value());
  EXPECT_EQ(*empty_stats, ColumnStats{});

  // A null partition value reads as an empty optional rather than an error, and the field-id map's
  // keys are decimal text converted to integers ("12" becomes 12).
  auto full = file_manifest_from_json(
      parse(R"({"path":"data/a.vesk","partition_values":{"day":"2024-01-01","none":null},"spec_id":2,)"
            R"("column_stats":{"val":{"min":"1","max":"9","null_count":3}},)"
            R"("column_stats_by_field_id":{"12":{"null_count":0}}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->partition_values.at("day"), "2024-01-01");
  EXPECT_FALSE(full->partition_values.at("none").has_value());
  ASSERT_EQ(full->column_stats_by_field_id.count(12), 1u);
  EXPECT_EQ(full->column_stats.at("val").null_count, 3u);
  auto again = file_manifest_from_json(to_json(*full));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *full);

  // Field id lookup first, then the physical name.
  EXPECT_EQ(stats_for_field(*full, 12, "val"), &full->column_stats_by_field_id.at(12));
  EXPECT_EQ(stats_for_field(*full, 13, "val"), &full->column_stats.at("val"));
  EXPECT_EQ(stats_for_field(*full, 13, "other"), nullptr);

  // Refused manifests: a non-numeric field-id key, the key 2^32, the two keys "7" and "07" for the
  // same number, a missing path, and a negative row_count.
  for (const char* text : {R"({"path":"p","column_stats_by_field_id":{"x":{}}})",
                           R"({"path":"p","column_stats_by_field_id":{"4294967296":{}}})",
                           R"({"path":"p","column_stats_by_field_id":{"7":{},"07":{}}})", R"({"spec_id":1})",
                           R"({"path":"p","row_count":-1})"})
    EXPECT_FALSE(file_manifest_from_json(parse(text)).has_value()) << text;
}

TEST(TableRecords, TableMetaAndTransforms) {
  // A table id is "vesk-" followed by at least 16 lowercase hex digits.
  const std::regex id_form("vesk-[0-9a-f]{16,}");
  // With no table_id in the text, reading generates one in that form, and current_schema_id stays
  // absent.
  auto meta = table_meta_from_json(parse("{}"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(std::regex_match(meta->table_id, id_form)) << meta->table_id;
  EXPECT_FALSE(meta->current_schema_id.has_value());
  EXPECT_TRUE(std::regex_match(generate_table_id(), id_form));

  TableMeta m;
  m.table_id = "vesk-0000000000000001";
  // A Day transform is written as the bare string "day", with its count unused, while Bucket
  // becomes the object {"bucket":16}.
  m.partition_specs.push_back(PartitionSpec{1,
                                            {PartitionField{"ts", Transform{Transform::Kind::Day, 0}, 100},
                                             PartitionField{"id", Transform{Transform::Kind::Bucket, 16}, 101}}});
  m.current_schema_id = 4;
  m.clustering_columns = {"id"};
  m.properties = {{"owner", "me"}};
  // current_spec_id is written as 0 even though it was never set, so its default is 0.
  EXPECT_EQ(compact(to_json(m)),
            R"({"table_id":"vesk-0000000000000001","partition_specs":[{"spec_id":1,"fields":[)"
            R"({"source_column":"ts","transform":"day","field_id":100},)"
            R"({"source_column":"id","transform":{"bucket":16},"field_id":101}]}],"current_spec_id":0,)"
            R"("current_schema_id":4,"clustering_columns":["id"],"properties":{"owner":"me"}})");
  auto back = table_meta_from_json(to_json(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  auto truncate = transform_from_json(parse(R"({"truncate":8})"));
  ASSERT_TRUE(truncate.has_value());
  EXPECT_EQ(*truncate, (Transform{Transform::Kind::Truncate, 8}));
  // Refused transforms: a bare "bucket" with no count, "week", a negative count, two kinds in one
  // object, "day" given an argument, and a plain number.
  for (const char* text :
       {R"("bucket")", R"("week")", R"({"bucket":-1})", R"({"bucket":1,"truncate":2})", R"({"day":1})", "7"})
    EXPECT_FALSE(transform_from_json(parse(text)).has_value()) << text;
}

TEST(TableRecords, LogEntryPrettyFormAndReadRules) {
  // The entry `append` writes as version 1 for a 2-row container of 1234 bytes under schema 0.
  LogEntry e;
  e.version = 1;
  e.timestamp_ms = 1700000000123;
  e.operation = Operation::Append;
  e.data_files_added = {"data/part-0001.vesk"};
  FileManifest m = FileManifest::empty("data/part-0001.vesk");
  m.schema_id = 0;
  m.row_count = 2;
  m.file_size_bytes = 1234;
  e.file_manifests = {m};
  e.row_count_delta = 2;
  // The pretty form indents by two spaces, writes empty containers as [] and {}, has no trailing
  // newline, and leaves out "actions" when there are none.
  const char* expected = R"({
  "version": 1,
  "timestamp_ms": 1700000000123,
  "operation": "append",
  "data_files_added": [
    "data/part-0001.vesk"
  ],
  "data_files_removed": [],
  "file_manifests": [
    {
      "path": "data/part-0001.vesk",
      "partition_values": {},
      "spec_id": 0,
      "schema_id": 0,
      "row_count": 2,
      "file_size_bytes": 1234,
      "column_stats": {},
      "column_stats_by_field_id": {}
    }
  ],
  "row_count_delta": 2,
  "metadata": {}
})";
  auto text = serialize_log_entry(e);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
  auto back = parse_log_entry(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);

  // Minimal entry: optional members absent, unknown keys and unknown action types ignored.
  auto minimal = parse_log_entry(
      R"({"row_count_delta":-4,"version":7,"timestamp_ms":0,"operation":"compact","data_files_added":[],)"
      R"("data_files_removed":["data/a"],"actions":[{"type":"rewrite","x":1}],"future":{"a":[]}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->operation, Operation::Compact);
  EXPECT_EQ(minimal->row_count_delta, -4);
  EXPECT_TRUE(minimal->metadata.empty());
  EXPECT_TRUE(minimal->file_manifests.empty());
  ASSERT_EQ(minimal->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UnknownAction>(minimal->actions[0]));

  // Actions carry their record's keys after "type".
  LogEntry change;
  change.operation = Operation::SchemaChange;
  TableSchema s;
  s.fields = {field(2, "val", DType::Int64, true)};
  TableMeta meta;
  meta.table_id = "vesk-00000000000000ff";
  meta.current_schema_id = 0;
  // The action list can hold a schema, table metadata and an unknown action together; each is
  // written as its own record's object with "type" placed first.
  change.actions = {s, meta, UnknownAction{}};
  const std::string change_text = compact(to_json(change));
  // schema_id is written even at its default of 0.
  EXPECT_NE(change_text.find(R"("actions":[{"type":"schema","schema_id":0,"fields":[)"), std::string::npos)
      << change_text;
  EXPECT_NE(change_text.find(R"({"type":"metadata","table_id":"vesk-00000000000000ff","partition_specs":[])"),
            std::string::npos);
  // An UnknownAction writes only its type, and "actions" comes right before row_count_delta and
  // metadata.
  EXPECT_NE(change_text.find(R"({"type":"unknown"}],"row_count_delta":0,"metadata":{}})"), std::string::npos);
  auto change_back = parse_log_entry(change_text);
  ASSERT_TRUE(change_back.has_value());
  EXPECT_EQ(*change_back, change);

  // base leaves out "operation", so each case adds its own, and one case also repeats "version".
  const std::string base =
      R"("version":1,"timestamp_ms":2,"data_files_added":[],"data_files_removed":[],"row_count_delta":0)";
  struct Case {
    std::string text;
    const char* message;
  };
  // parse_log_entry reports a repeated key as a duplicate field; a metadata value must be a
  // string; and any text after the closing brace is a parse error.
  const Case cases[] = {
      {"{" + base + R"(,"operation":"truncate"})", "unknown variant `truncate`, expected one of `create`, `append`"},
      {"{" + base + R"(,"operation":"append","actions":[{"schema_id":1}]})", "missing field `type`"},
      {"{" + base + R"(,"operation":"append","version":3})", "duplicate field `version`"},
      {R"({"version":1,"timestamp_ms":2,"operation":"append","data_files_removed":[],"row_count_delta":0})",
       "missing field `data_files_added`"},
      {"{" + base + R"(,"operation":"append","metadata":{"a":1}})", "expected a string"},
      {"{" + base + R"(,"operation":"append"} x)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_log_entry(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

// ---- row counts from container footers ----

namespace {

struct FakeColumn {
  ColumnDescriptor descriptor;
  std::vector<uint32_t> block_rows;  // one block entry per element
};

// z_min and z_max are both set to z; the constant-length list case below passes 3 here as the list
// length.
BlockEntry entry(uint16_t column_id, uint32_t rows, DType dtype, u128 z = 0) {
  BlockEntry e;
  e.column_id = column_id;
  e.row_count = rows;
  e.dtype = dtype;
  e.strategy = Strategy::BitSlab;
  e.z_min = z;
  e.z_max = z;
  return e;
}

// A leaf column has no children; its id is what ties it to block entries with the same column_id.
ColumnDescriptor leaf(std::string name, uint16_t id, DType dtype = DType::Int64) {
  return ColumnDescriptor{std::move(name), dtype, {}, id, std::nullopt};
}

ColumnDescriptor node(std::string name, DType dtype, std::vector<ColumnDescriptor> children) {
  // Inner nodes take column id 65535, which none of the entries in these tests use.
  return ColumnDescriptor{std::move(name), dtype, std::move(children), 65535, std::nullopt};
}

Bytes container(const std::vector<BlockEntry>& entries, const std::vector<ColumnDescriptor>& columns) {
  // 7 bytes per entry plus 3 come before the footer, so the footer never starts at offset zero,
  // even with no entries.
  Bytes out(7 * entries.size() + 3, 0xAB);  // stand-in block payloads
  auto footer = write_footer(entries, columns);
  EXPECT_TRUE(footer.has_value());
  out.insert(out.end(), footer->begin(), footer->end());
  return out;
}

}  // namespace

// With a column tree, rows are counted from the first column only. Without a tree, the blocks of
// the first entry's column are summed (50 + 20 = 70 for column 3), ignoring column 4.
TEST(TableRecords, ContainerRowsCountEachRowOnce) {
  // One column of 1000 rows in two blocks.
  EXPECT_EQ(container_row_count(container({entry(0, 600, DType::Int64), entry(0, 400, DType::Int64)}, {leaf("a", 0)})),
            1000u);
  // Three columns of 100 rows: 100, not 300.
  EXPECT_EQ(container_row_count(
                container({entry(0, 100, DType::Int64), entry(1, 100, DType::Utf8), entry(2, 100, DType::Float64)},
                          {leaf("a", 0), leaf("b", 1, DType::Utf8), leaf("c", 2, DType::Float64)})),
            100u);
  // No column tree: one column's blocks.
  EXPECT_EQ(container_row_count(
                container({entry(3, 50, DType::Int64), entry(4, 50, DType::Int64), entry(3, 20, DType::Int64)}, {})),
            70u);
  // Nested first column: a list's rows are its lengths, not its items.
  EXPECT_EQ(container_row_count(container({entry(0, 10, DType::Int32), entry(1, 10, DType::UInt64),
                                           entry(2, 95, DType::UInt64), entry(3, 10, DType::Int64)},
                                          {node("l", DType::ListContainer,
                                                {leaf("__lengths", 0, DType::Int32), leaf("__bases", 1, DType::UInt64),
                                                 leaf("__deltas", 2, DType::UInt64)}),
                                           leaf("x", 3)})),
            10u);
  // A list of constant length 3 over 30 string items holds 10 rows.
  EXPECT_EQ(
      container_row_count(container(
          {entry(0, 1, DType::Int32, 3), entry(1, 30, DType::Utf8)},
          {node("l", DType::ListContainer, {leaf("__const_len", 0, DType::Int32), leaf("item", 1, DType::Utf8)})})),
      10u);
  // Struct of a map: the map's lengths.
  EXPECT_EQ(container_row_count(container(
                {entry(5, 4, DType::Int32), entry(6, 9, DType::Utf8), entry(7, 9, DType::Int64)},
                {node("s", DType::StructContainer,
                      {node("m", DType::MapContainer,
                            {leaf("__lengths", 5, DType::Int32), leaf("key", 6, DType::Utf8), leaf("value", 7)})})})),
            4u);
  // Not a container; an empty container.
  EXPECT_EQ(container_row_count(Bytes{1, 2, 3}), 0u);
  // Text that is not a container gives 0 rather than an error, and so does a container with no
  // entries.
  EXPECT_EQ(container_row_count(container({}, {})), 0u);

  Bytes bytes = container({entry(0, 2, DType::Int64)}, {leaf("a", 0)});
  // file_size_bytes is the whole byte string, including the bytes before the footer; the schema id
  // is the third argument, and no stats or partition values are derived.
  DerivedManifest d = derive_manifest("data/part-0001.vesk", bytes, 0);
  EXPECT_EQ(d.row_count, 2u);
  EXPECT_EQ(d.manifest.row_count, 2u);
  EXPECT_EQ(d.manifest.file_size_bytes, bytes.size());
  EXPECT_EQ(d.manifest.schema_id, std::optional<uint32_t>(0));
  EXPECT_TRUE(d.manifest.column_stats.empty() && d.manifest.column_stats_by_field_id.empty() &&
              d.manifest.partition_values.empty());
}

TEST(TableRecords, DamagedLogTextNeverCrashes) {
  LogEntry e;
  e.version = 3;
  e.operation = Operation::SchemaChange;
  TableSchema s;
  SchemaField f = field(2, "val", DType::Int64, false);
  f.default_value = DefaultValue::of_float(2.5);
  s.fields = {f};
  TableMeta meta;
  meta.table_id = "vesk-0000000000000001";
  meta.partition_specs = {PartitionSpec{0, {PartitionField{"val", Transform{Transform::Kind::Bucket, 4}, 9}}}};
  e.actions = {s, meta};
  FileManifest m = FileManifest::empty("data/part-0001.vesk");
  m.column_stats_by_field_id[2] = ColumnStats{"1", "9", 0};
  e.file_manifests = {m};
  // The entry covers a float default, a bucket transform and field-id stats, so the damage below
  // reaches many different read paths.
  const std::string text = serialize_log_entry(e).value();
  ASSERT_EQ(parse_log_entry(text).value(), e);

  // Every strict prefix is cut short before the final '}', so none can form a complete entry.
  for (size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(parse_log_entry(text.substr(0, cut)).has_value());
  std::mt19937 rng(11);
  const char noise[] = "{}[]\":,0-9e.nultrfasx\\ ";
  for (int i = 0; i < 5000; ++i) {
    std::string damaged = text;
    // Each pass replaces 3 random bytes with characters from noise. sizeof noise - 1 excludes the
    // terminating NUL, and the fixed seed keeps the run repeatable.
    for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = noise[rng() % (sizeof noise - 1)];
    (void)parse_log_entry(damaged);  // a value or an error, never a crash
  }
  // Deep nesting is refused or ignored without exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The deep text is a top-level array, not an entry object, so it must be refused.
  EXPECT_FALSE(parse_log_entry(deep).has_value());
  // Slicing off the first and last characters strips the outer braces of the pretty text, whose
  // final character is '}', so the deep value can be added under the unknown key "x" and the entry
  // must still read.
  const std::string deep_unknown = "{" + text.substr(1, text.size() - 2) + ",\"x\":" + deep + "}";
  EXPECT_TRUE(parse_log_entry(deep_unknown).has_value());

  // Text that is no valid UTF-8 cannot be written.
  LogEntry bad;
  // The explicit length of 2 keeps both bytes in the string.
  bad.metadata["k"] = std::string("\xC3\x28", 2);
  auto r = serialize_log_entry(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // rfind at position 0 returns 0 only when the display text starts with that prefix.
  EXPECT_EQ(r.error().display().rfind("internal: serialize log entry: ", 0), 0u) << r.error().display();
}
