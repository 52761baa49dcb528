// The logical table schema: fields with stable ids, literal defaults, the permitted dtype
// promotions and the options of a schema change. JSON forms keep a fixed key order; readers
// ignore unknown keys (repeated keys are refused by the strict parser).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/dtype.h"
#include "format/json_util.h"

namespace vesk::table {

// A literal default, stored in the log as a bare JSON value without a tag.
struct DefaultValue {
  enum class Kind : uint8_t { Bool = 0, Int = 1, UInt = 2, Float = 3, String = 4 };
  std::variant<bool, int64_t, uint64_t, double, std::string> value;

  static DefaultValue of_bool(bool v) { return {v}; }
  static DefaultValue of_int(int64_t v) { return {v}; }
  static DefaultValue of_uint(uint64_t v) { return {v}; }
  static DefaultValue of_float(double v) { return {v}; }
  static DefaultValue of_string(std::string v) { return {std::move(v)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The message form: Int(5), UInt(5), Float(1.5), Bool(true), String("x").
  std::string display() const;
  bool operator==(const DefaultValue&) const = default;
};

struct PromotedFrom {
  uint32_t schema_id = 0;
  DType dtype = DType::UInt64;
  bool operator==(const PromotedFrom&) const = default;
};

struct SchemaField {
  uint32_t field_id = 0;
  std::string name;
  DType dtype = DType::UInt64;
  bool nullable = true;
  std::optional<DefaultValue> default_value;
  std::optional<std::string> doc;
  std::optional<PromotedFrom> promoted_from;
  bool operator==(const SchemaField&) const = default;
};

struct TableSchema {
  uint32_t schema_id = 0;
  std::optional<uint32_t> parent_schema_id;
  std::vector<SchemaField> fields;
  std::optional<std::string> change_summary;

  // First field in order with this id / exact name, or null.
  const SchemaField* field_by_id(uint32_t field_id) const;
  const SchemaField* field_by_name(std::string_view name) const;
  bool operator==(const TableSchema&) const = default;
};

struct EvolveOptions {
  bool allow_null_tightening = false;
  static EvolveOptions with_null_tightening() { return EvolveOptions{true}; }
  bool operator==(const EvolveOptions&) const = default;
};

// True when a column of dtype `from` may be read as `to` (equal dtypes included).
bool is_permitted_promotion(DType from, DType to);

// Dtype names as stored in the schema; unknown names fail with the list of valid ones.
std::expected<DType, std::string> dtype_from_json_name(std::string_view name);

// JSON forms. Readers return the reader's message on failure.
json::Json to_json(const DefaultValue& v);
json::Json to_json(const PromotedFrom& v);
json::Json to_json(const SchemaField& v);
json::Json to_json(const TableSchema& v);
// Appends the members of a schema to an existing object (the "schema" action shares them).
void append_members(json::Json& out, const TableSchema& v);

std::expected<DefaultValue, std::string> default_value_from_json(const json::Json& v);
std::expected<PromotedFrom, std::string> promoted_from_from_json(const json::Json& v);
std::expected<SchemaField, std::string> schema_field_from_json(const json::Json& v);
std::expected<TableSchema, std::string> table_schema_from_json(const json::Json& v);

// Rust-style debug text of a float, as shown inside Float(...): 1.0, 1.5, 1e20, NaN, inf.
std::string float_debug_text(double v);
// Debug text of a string: double-quoted with backslash escapes.
std::string string_debug_text(std::string_view s);

}  // namespace vesk::table
