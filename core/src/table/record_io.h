// Reading helpers shared by the table records: each names the offending key in its error text,
// so a failed read says which member of which record was wrong.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/json_util.h"

namespace vesk::table::record_io {

using json::Json;
template <class T>
using JResult = std::expected<T, std::string>;

// Fails unless `v` is an object; `what` names the record ("struct LogEntry").
JResult<void> expect_object(const Json& v, const char* what);

JResult<uint64_t> required_unsigned(const Json& obj, const char* key, uint64_t max);
JResult<uint64_t> optional_unsigned(const Json& obj, const char* key, uint64_t max, uint64_t fallback);
JResult<std::optional<uint32_t>> optional_u32(const Json& obj, const char* key);
JResult<std::string> required_string(const Json& obj, const char* key);
JResult<std::optional<std::string>> optional_string(const Json& obj, const char* key);
JResult<std::vector<std::string>> string_array(const Json& v, const char* key);
JResult<std::map<std::string, std::string>> string_map(const Json& v, const char* key);
// An array member that may be absent (empty) or null (empty).
JResult<const Json*> optional_array(const Json& obj, const char* key);
// An object member that may be absent (empty) or null (empty).
JResult<const Json*> optional_object(const Json& obj, const char* key);

Json string_map_to_json(const std::map<std::string, std::string>& m);
Json string_array_to_json(const std::vector<std::string>& v);

}  // namespace vesk::table::record_io
