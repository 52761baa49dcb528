/*
 * Builds the schema model's text and JSON forms and its dtype promotion rule. Float and string
 * debug text feed the `Float(...)` and `String(...)` display of defaults. Writers emit keys in a
 * fixed order and leave out optional members that are unset. Readers take members in that same
 * order and stop at the first member that fails, returning its message. A default carries no tag,
 * so its variant is chosen from the JSON value's own type.
 */
#include "table/schema.h"

#include <cmath>
#include <cstdio>

#include "format/text_format.h"
#include "table/record_io.h"

namespace vesk::table {

using json::Json;
using namespace record_io;

namespace {

// Upper bound handed to the unsigned readers, so each id fits in uint32_t before the narrowing
// casts below.
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// Built once, on first use, by probing every byte code. Names are listed in code order, each in
// backquotes and separated by ", ", for use in the unknown-dtype message.
const std::string& dtype_name_list() {
  static const std::string list = [] {
    std::string out;
    for (unsigned code = 0; code < 256; ++code) {
      auto t = dtype_from_u8(static_cast<uint8_t>(code));
      if (!t) continue;
      if (!out.empty()) out += ", ";
      out += '`';
      out += dtype_text_name(*t);
      out += '`';
    }
    return out;
  }();
  return list;
}

// A missing member, a non-string value and an unknown name all fail here with a message.
JResult<DType> dtype_member(const Json& obj, const char* key) {
  VESK_ASSIGN_OR_RETURN(std::string name, required_string(obj, key));
  return dtype_from_json_name(name);
}

}  // namespace

// `point` places the decimal point after that many of the shortest digits. For example, digits
// "15" with point 1 give "1.5", and digits "5" with point -2 give "0.005".
std::string float_debug_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const json::ShortestDecimal d = json::shortest_decimal(v);
  const double a = std::fabs(v);
  const int len = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  // Magnitudes in [1e-4, 1e16), and zero, are written positionally; an integral value gains ".0",
  // so digits "1" with point 3 give "100.0".
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    if (d.point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-d.point), '0');
      out += d.digits;
    } else if (d.point >= len) {
      out += d.digits;
      out.append(static_cast<size_t>(d.point - len), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<size_t>(d.point));
      out += '.';
      out += d.digits.substr(static_cast<size_t>(d.point));
    }
    return out;
  }
  // Any other magnitude is written in scientific form with exponent point-1. For example, digits
  // "15" with point 21 give "1.5e20", and digits "1" with point 21 give "1e20".
  out += d.digits[0];
  if (len > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

std::string string_debug_text(std::string_view s) { return debug_quoted(s); }

std::string DefaultValue::display() const {
  // kind() is the variant index, so each case reads the alternative that is actually held.
  switch (kind()) {
    case Kind::Bool:
      return std::string("Bool(") + (std::get<bool>(value) ? "true" : "false") + ")";
    case Kind::Int:
      return "Int(" + std::to_string(std::get<int64_t>(value)) + ")";
    case Kind::UInt:
      return "UInt(" + std::to_string(std::get<uint64_t>(value)) + ")";
    case Kind::Float:
      return "Float(" + float_debug_text(std::get<double>(value)) + ")";
    case Kind::String:
      return "String(" + string_debug_text(std::get<std::string>(value)) + ")";
  }
  return {};
}

const SchemaField* TableSchema::field_by_id(uint32_t field_id) const {
  for (const auto& f : fields)
    if (f.field_id == field_id) return &f;
  return nullptr;
}

const SchemaField* TableSchema::field_by_name(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Only widenings within one family are allowed: an unsigned type to a wider unsigned type, a
// signed type to a wider signed type, any integer to Decimal128, Float32 to Float64, and Utf8 or
// Binary to their large forms. Signed and unsigned never cross, and nothing narrows. Each wider
// target is listed directly, so no chaining is needed.
bool is_permitted_promotion(DType from, DType to) {
  if (from == to) return true;
  switch (from) {
    case DType::UInt8:
      return to == DType::UInt16 || to == DType::UInt32 || to == DType::UInt64 || to == DType::Decimal128;
    case DType::UInt16:
      return to == DType::UInt32 || to == DType::UInt64 || to == DType::Decimal128;
    case DType::UInt32:
      return to == DType::UInt64 || to == DType::Decimal128;
    case DType::UInt64:
      return to == DType::Decimal128;
    case DType::Int8:
      return to == DType::Int16 || to == DType::Int32 || to == DType::Int64 || to == DType::Decimal128;
    case DType::Int16:
      return to == DType::Int32 || to == DType::Int64 || to == DType::Decimal128;
    case DType::Int32:
      return to == DType::Int64 || to == DType::Decimal128;
    case DType::Int64:
      return to == DType::Decimal128;
    case DType::Float32:
      return to == DType::Float64;
    case DType::Utf8:
      return to == DType::LargeUtf8;
    case DType::Binary:
      return to == DType::LargeBinary;
    default:
      return false;
  }
}

std::expected<DType, std::string> dtype_from_json_name(std::string_view name) {
  if (auto t = dtype_from_text_name(name)) return *t;
  // The message lists every valid name, so a typo in the log can be corrected from the error
  // alone.
  return std::unexpected("unknown variant `" + std::string(name) + "`, expected one of " + dtype_name_list());
}

// ---- writing ----

Json to_json(const DefaultValue& v) {
  // The cases follow the variant order, so every kind writes its own JSON type.
  switch (v.kind()) {
    case DefaultValue::Kind::Bool:
      return Json(std::get<bool>(v.value));
    case DefaultValue::Kind::Int:
      return Json(std::get<int64_t>(v.value));
    case DefaultValue::Kind::UInt:
      return Json(std::get<uint64_t>(v.value));
    case DefaultValue::Kind::Float: {
      const double d = std::get<double>(v.value);
      // JSON has no literal for NaN or infinity, so non-finite floats are written as null.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case DefaultValue::Kind::String:
      return Json(std::get<std::string>(v.value));
  }
  return Json(nullptr);
}

Json to_json(const PromotedFrom& v) {
  Json out = Json::object();
  out["schema_id"] = v.schema_id;
  out["dtype"] = std::string(dtype_text_name(v.dtype));
  return out;
}

// Optional members are written only when present, so reading the JSON back leaves them absent
// again.
Json to_json(const SchemaField& v) {
  Json out = Json::object();
  out["field_id"] = v.field_id;
  out["name"] = v.name;
  out["dtype"] = std::string(dtype_text_name(v.dtype));
  out["nullable"] = v.nullable;
  if (v.default_value) out["default"] = to_json(*v.default_value);
  if (v.doc) out["doc"] = *v.doc;
  if (v.promoted_from) out["promoted_from"] = to_json(*v.promoted_from);
  return out;
}

// Writes into an object the caller supplies; to_json passes a fresh, empty one.
void append_members(Json& out, const TableSchema& v) {
  out["schema_id"] = v.schema_id;
  if (v.parent_schema_id) out["parent_schema_id"] = *v.parent_schema_id;
  Json fields = Json::array();
  for (const auto& f : v.fields) fields.push_back(to_json(f));
  out["fields"] = std::move(fields);
  if (v.change_summary) out["change_summary"] = *v.change_summary;
}

Json to_json(const TableSchema& v) {
  Json out = Json::object();
  append_members(out, v);
  return out;
}

// ---- reading ----

std::expected<DefaultValue, std::string> default_value_from_json(const Json& v) {
  // Variants are tried in order: Bool, Int, UInt, Float, String.
  if (v.is_boolean()) return DefaultValue::of_bool(v.get<bool>());
  // Unsigned literals up to INT64_MAX become Int, so 5 reads back as Int(5). Only values from
  // 9223372036854775808 upward become UInt.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return DefaultValue::of_int(static_cast<int64_t>(u));
    return DefaultValue::of_uint(u);
  }
  // Reached only for negative integers, since non-negative ones were taken above.
  if (v.is_number_integer()) return DefaultValue::of_int(v.get<int64_t>());
  // A number with a fraction or exponent, or an integer beyond both 64-bit ranges (which the
  // parser already holds as a double). An out-of-range literal such as 1e400 is no value.
  if (v.is_number_float() && std::isfinite(v.get<double>())) return DefaultValue::of_float(v.get<double>());
  if (v.is_string()) return DefaultValue::of_string(v.get<std::string>());
  // Null, arrays and objects fall through to here, as do non-finite doubles.
  return std::unexpected(std::string("data did not match any variant of untagged enum DefaultValue"));
}

std::expected<PromotedFrom, std::string> promoted_from_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct PromotedFrom"));
  PromotedFrom out;
  // A schema_id above kU32Max is refused by the reader rather than truncated.
  VESK_ASSIGN_OR_RETURN(uint64_t id, required_unsigned(v, "schema_id", kU32Max));
  out.schema_id = static_cast<uint32_t>(id);
  VESK_ASSIGN_OR_RETURN(out.dtype, dtype_member(v, "dtype"));
  return out;
}

std::expected<SchemaField, std::string> schema_field_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct SchemaField"));
  SchemaField out;
  VESK_ASSIGN_OR_RETURN(uint64_t id, required_unsigned(v, "field_id", kU32Max));
  out.field_id = static_cast<uint32_t>(id);
  VESK_ASSIGN_OR_RETURN(out.name, required_string(v, "name"));
  VESK_ASSIGN_OR_RETURN(out.dtype, dtype_member(v, "dtype"));
  // The nullable member is required and must be a boolean; there is no implied default.
  VESK_ASSIGN_OR_RETURN(const Json* nullable, json::require(v, "nullable"));
  VESK_ASSIGN_OR_RETURN(out.nullable, json::as_bool(*nullable, "nullable"));
  // A present "default" must be a value: null is not absent here, it is no DefaultValue.
  if (const Json* d = json::optional(v, "default")) {
    VESK_ASSIGN_OR_RETURN(DefaultValue dv, default_value_from_json(*d));
    out.default_value = std::move(dv);
  }
  VESK_ASSIGN_OR_RETURN(out.doc, optional_string(v, "doc"));
  // Unlike "default", a null promoted_from counts as absent.
  if (const Json* p = json::optional_non_null(v, "promoted_from")) {
    VESK_ASSIGN_OR_RETURN(PromotedFrom pf, promoted_from_from_json(*p));
    out.promoted_from = pf;
  }
  return out;
}

std::expected<TableSchema, std::string> table_schema_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct TableSchema"));
  TableSchema out;
  VESK_ASSIGN_OR_RETURN(uint64_t id, required_unsigned(v, "schema_id", kU32Max));
  out.schema_id = static_cast<uint32_t>(id);
  VESK_ASSIGN_OR_RETURN(out.parent_schema_id, optional_u32(v, "parent_schema_id"));
  VESK_ASSIGN_OR_RETURN(const Json* fields, json::require(v, "fields"));
  // A non-array value fails before any field is read. Within the array, the first field that fails
  // aborts the whole schema with that field's message.
  if (!fields->is_array()) return std::unexpected(std::string("invalid type for field `fields`: expected an array"));
  // Field order in the array is kept, and field_by_id and field_by_name depend on it to pick the
  // first match.
  out.fields.reserve(fields->size());
  for (const auto& f : *fields) {
    VESK_ASSIGN_OR_RETURN(SchemaField field, schema_field_from_json(f));
    out.fields.push_back(std::move(field));
  }
  VESK_ASSIGN_OR_RETURN(out.change_summary, optional_string(v, "change_summary"));
  return out;
}

}  // namespace vesk::table
