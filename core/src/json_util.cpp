/*
 * Reads persisted JSON strictly and gives field access whose error strings name the field.
 * parse_strict keeps a set of seen keys for each open object, and a parse callback throws when a
 * key repeats. The dump helpers and accessors turn library exceptions and type mismatches into
 * plain error text instead of throwing.
 */
#include "json_util.h"

#include <set>
#include <vector>

namespace vesk::json {

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // One set of seen keys per open object; a repeated key ends the parse.
  std::vector<std::set<std::string>> seen;
  // Keeps the first repeated key for the message, since the callback's exception text is not used.
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      // A fresh set per object, so the same key in different objects is allowed.
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // A false insert().second means the key already occurs in the innermost open object.
        if (!seen.empty() && !seen.back().insert(key).second) {
          if (duplicate.empty()) duplicate = key;
          // Throwing is how the callback stops Json::parse; the second handler below reports it.
          throw std::runtime_error("duplicate");
        }
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    // Syntax errors and trailing non-whitespace come back as Json::exception.
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::runtime_error&) {
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return std::unexpected(std::string("invalid JSON"));
  }
}

std::expected<std::string, std::string> dump_compact(const Json& value) {
  try {
    // dump() throws on invalid UTF-8 and that text becomes the error.
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> dump_pretty(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<const Json*, std::string> require(const Json& object, const char* key) {
  // A non-object is an error here, whereas optional returns nullptr.
  if (!object.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  // The pointer is valid only while `object` lives unchanged.
  return &*it;
}

const Json* optional(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> as_string(const Json& value, const char* key) {
  if (!value.is_string()) return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a string");
  return value.get<std::string>();
}

std::expected<uint64_t, std::string> as_unsigned(const Json& value, const char* key, uint64_t max) {
  uint64_t v;
  // Non-negative integers are stored as unsigned; negatives and floats get the type error.
  if (value.is_number_unsigned()) {
    v = value.get<uint64_t>();
  } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    v = static_cast<uint64_t>(value.get<int64_t>());
  } else {
    return std::unexpected("invalid type for field `" + std::string(key) + "`: expected an unsigned integer");
  }
  // The bound is inclusive: a value equal to max is accepted.
  if (v > max)
    return std::unexpected("invalid value for field `" + std::string(key) + "`: " + std::to_string(v) +
                           " exceeds " + std::to_string(max));
  return v;
}

std::expected<int64_t, std::string> as_signed(const Json& value, const char* key) {
  // is_number_integer also covers unsigned values, hence the exclusion.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  // Unsigned values above INT64_MAX are rejected.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(value.get<uint64_t>());
  return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a signed integer");
}

std::expected<bool, std::string> as_bool(const Json& value, const char* key) {
  if (!value.is_boolean()) return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a boolean");
  return value.get<bool>();
}

}  // namespace vesk::json
