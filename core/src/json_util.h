// Strict JSON reading for persisted records: repeated keys are an error, trailing white space
// is allowed, anything else after the value is an error. Records keep a fixed key order, so
// they are built as ordered_json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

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
