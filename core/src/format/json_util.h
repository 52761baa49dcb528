// Strict JSON reading for persisted records: repeated keys are an error, trailing white space
// is allowed, anything else after the value is an error. Records keep a fixed key order, so
// they are built as ordered_json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "format/error.h"

namespace vesk::json {

using Json = nlohmann::ordered_json;

// Parses text; on failure returns the reader's error text (not yet wrapped in a CoreError).
std::expected<Json, std::string> parse_strict(std::string_view text);

// Compact serialisation; the library's text on failure (e.g. invalid UTF-8).
std::expected<std::string, std::string> dump_compact(const Json& value);
// Pretty serialisation with two-space indentation.
std::expected<std::string, std::string> dump_pretty(const Json& value);

// Field access helpers that name the field in their error text.
std::expected<const Json*, std::string> require(const Json& object, const char* key);
const Json* optional(const Json& object, const char* key);
std::expected<std::string, std::string> as_string(const Json& value, const char* key);
std::expected<uint64_t, std::string> as_unsigned(const Json& value, const char* key, uint64_t max);
std::expected<int64_t, std::string> as_signed(const Json& value, const char* key);
std::expected<bool, std::string> as_bool(const Json& value, const char* key);

}  // namespace vesk::json

namespace vesk::json {

// Shortest decimal digits that read back to `v` (finite, non-zero magnitude or zero), with the
// decimal exponent of the first digit: v = 0.d1d2d3... × 10^(point). "0" and point 1 for zero.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;  // position of the decimal point relative to the first digit
};
ShortestDecimal shortest_decimal(double v);

// A finite double as JSON text in the shortest form that reads back to the same value, always
// with a fraction or an exponent: 1.0, 0.25, 1e20, 1.5e-7. Non-finite values give "null".
std::string format_json_float(double v);

// Serialisation of persisted records. Same layout as dump_pretty / dump_compact, but floats are
// written by format_json_float (exponent without '+', no zero padding).
std::expected<std::string, std::string> serialize_pretty(const Json& value);
std::expected<std::string, std::string> serialize_compact(const Json& value);

// Optional members whose JSON null means absent.
const Json* optional_non_null(const Json& object, const char* key);

}  // namespace vesk::json
