/*
 * Reads members of a JSON object into typed values for the table records, and writes string maps
 * and arrays back to JSON. The required readers fail when a key is absent. The optional ones treat
 * an absent member and a null member alike, returning a fallback, an empty optional or a null
 * pointer; only a present, non-null member is type- and range-checked.
 */
#include "table/record_io.h"

namespace vesk::table::record_io {

JResult<void> expect_object(const Json& v, const char* what) {
  if (!v.is_object()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected " + what);
  return {};
}

// The check against `max` is left to json::as_unsigned, which also receives `key` for its error
// text.
JResult<uint64_t> required_unsigned(const Json& obj, const char* key, uint64_t max) {
  VESK_ASSIGN_OR_RETURN(const Json* v, json::require(obj, key));
  return json::as_unsigned(*v, key, max);
}

// A null member yields `fallback` just as an absent one does: {"n": null} with fallback 0 gives 0.
JResult<uint64_t> optional_unsigned(const Json& obj, const char* key, uint64_t max, uint64_t fallback) {
  const Json* v = json::optional_non_null(obj, key);
  if (v == nullptr) return fallback;
  return json::as_unsigned(*v, key, max);
}

JResult<std::optional<uint32_t>> optional_u32(const Json& obj, const char* key) {
  const Json* v = json::optional_non_null(obj, key);
  if (v == nullptr) return std::optional<uint32_t>{};
  // Capping at the largest uint32_t keeps the narrowing cast below lossless: 4294967296 fails
  // instead of wrapping to 0.
  VESK_ASSIGN_OR_RETURN(uint64_t n, json::as_unsigned(*v, key, 0xFFFFFFFFull));
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

JResult<std::string> required_string(const Json& obj, const char* key) {
  VESK_ASSIGN_OR_RETURN(const Json* v, json::require(obj, key));
  return json::as_string(*v, key);
}

JResult<std::optional<std::string>> optional_string(const Json& obj, const char* key) {
  const Json* v = json::optional_non_null(obj, key);
  if (v == nullptr) return std::optional<std::string>{};
  VESK_ASSIGN_OR_RETURN(std::string s, json::as_string(*v, key));
  return std::optional<std::string>(std::move(s));
}

// Takes the array itself, not its parent object; one non-string item fails the whole read, as in
// ["a", 1].
JResult<std::vector<std::string>> string_array(const Json& v, const char* key) {
  if (!v.is_array())
    return std::unexpected("invalid type for field `" + std::string(key) + "`: expected an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    VESK_ASSIGN_OR_RETURN(std::string s, json::as_string(item, key));
    out.push_back(std::move(s));
  }
  return out;
}

JResult<std::map<std::string, std::string>> string_map(const Json& v, const char* key) {
  if (!v.is_object())
    return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a map of strings");
  std::map<std::string, std::string> out;
  // Keys are taken as they stand; only the values are checked to be strings.
  for (auto it = v.begin(); it != v.end(); ++it) {
    VESK_ASSIGN_OR_RETURN(std::string s, json::as_string(it.value(), key));
    out.emplace(it.key(), std::move(s));
  }
  return out;
}

// A null pointer result means the member was absent or null, so callers must check it before
// dereferencing.
JResult<const Json*> optional_array(const Json& obj, const char* key) {
  const Json* v = json::optional_non_null(obj, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return std::unexpected("invalid type for field `" + std::string(key) + "`: expected an array");
  return v;
}

JResult<const Json*> optional_object(const Json& obj, const char* key) {
  const Json* v = json::optional_non_null(obj, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a map");
  return v;
}

Json string_map_to_json(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  // Iterating a std::map writes the keys in sorted order.
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Json string_array_to_json(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace vesk::table::record_io
