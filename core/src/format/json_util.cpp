/*
 * Builds on nlohmann ordered_json with helpers that return error text instead of throwing. The
 * strict parser tracks keys per open object through a parse callback and aborts on a repeat. The
 * field accessors check the JSON type and name the field in their errors. The record serialiser
 * walks values itself so that each float goes through shortest_decimal and format_json_float,
 * while every other scalar uses the library's dump().
 */
#include "format/json_util.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

namespace vesk::json {

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // One set of seen keys per open object; a repeated key ends the parse.
  std::vector<std::set<std::string>> seen;
  // Holds the first repeated key, because the text of the exception thrown from the callback is
  // discarded.
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        // Each object, nested ones included, gets its own set, so one key may appear in sibling or
        // nested objects.
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // insert().second is false when the key is already in the innermost open object's set.
        if (!seen.empty() && !seen.back().insert(key).second) {
          if (duplicate.empty()) duplicate = key;
          // Throwing from the callback is the means of stopping Json::parse; the handler below
          // turns it into the duplicate-field message.
          throw std::runtime_error("duplicate");
        }
        break;
      }
      default:
        break;
    }
    // Returning true keeps every parsed value; the callback only watches for repeats.
    return true;
  };
  try {
    // With allow_exceptions true, syntax errors and trailing garbage arrive as Json::exception.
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
    // dump() throws on strings that are not valid UTF-8; that text becomes the error.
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
  // Unlike optional, a non-object is an error here rather than an absent field.
  if (!object.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  // The pointer refers into `object` and stays usable only while that object lives unchanged.
  return &*it;
}

// Returns nullptr both for a non-object and for a missing key.
const Json* optional(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> as_string(const Json& value, const char* key) {
  if (!value.is_string())
    return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a string");
  return value.get<std::string>();
}

std::expected<uint64_t, std::string> as_unsigned(const Json& value, const char* key, uint64_t max) {
  uint64_t v;
  // The library keeps non-negative integers as unsigned; floats and negatives such as -1 fall to
  // the type error, and 5 with max 3 gives "5 exceeds 3".
  if (value.is_number_unsigned()) {
    v = value.get<uint64_t>();
  } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    v = static_cast<uint64_t>(value.get<int64_t>());
  } else {
    return std::unexpected("invalid type for field `" + std::string(key) + "`: expected an unsigned integer");
  }
  if (v > max)
    return std::unexpected("invalid value for field `" + std::string(key) + "`: " + std::to_string(v) + " exceeds " +
                           std::to_string(max));
  return v;
}

std::expected<int64_t, std::string> as_signed(const Json& value, const char* key) {
  // is_number_integer is also true for unsigned values, hence the extra test.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  // Unsigned values above INT64_MAX, such as 2^63, are rejected as not fitting a signed integer.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(value.get<uint64_t>());
  return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a signed integer");
}

std::expected<bool, std::string> as_bool(const Json& value, const char* key) {
  if (!value.is_boolean())
    return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a boolean");
  return value.get<bool>();
}

}  // namespace vesk::json

// ---- Record serialisation with shortest round-trip floats ----

namespace vesk::json {

ShortestDecimal shortest_decimal(double v) {
  ShortestDecimal out;
  out.negative = std::signbit(v);
  // Zero and non-finite values both give digits "0" and point 1; the sign bit is still kept, so
  // -0.0 is negative.
  if (v == 0.0 || !std::isfinite(v)) {
    out.digits = "0";
    out.point = 1;
    return out;
  }
  // Scientific form of the shortest round-trip text: d[.ddd]e±XX.
  char buf[64];
  // Scientific to_chars without a precision yields the shortest round-trip digits: 1234.5 gives
  // "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  // Drops the decimal point from the mantissa: "1.2345" becomes "12345".
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') out.digits += text[i];
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading '-' but not '+', so the '+' is stripped first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Trailing zeros carry no information ("1e+20" is already minimal, but keep it tidy).
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // Scientific exponent 3 becomes point 4, since 1234.5 = 0.12345 × 10^4.
  out.point = exponent + 1;
  return out;
}

std::string format_json_float(double v) {
  if (!std::isfinite(v)) return "null";
  const ShortestDecimal d = shortest_decimal(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;     // v = 0.digits × 10^kk
  const int k = kk - length;  // v = digits × 10^k
  std::string out = d.negative ? "-" : "";
  // Integer-valued numbers with at most 16 integer digits: digits "1", point 3 gives k = 2 and the
  // text "100.0".
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    // Everything else uses an exponent: 1e20 has kk = 21 and gives "1e20"; 1.5e-7 has kk = -6 and
    // gives "1.5e-7".
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    // kk - 1 turns the point position back into a scientific exponent; to_string writes no '+' and
    // no padding.
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void newline_indent(std::string& out, int indent, int depth) {
  // A negative indent selects compact output with no line breaks at all.
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Throws the library's exception on invalid UTF-8, like dump().
void write_value(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Empty containers are written as "{}" or "[]" with no line break in either mode.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline_indent(out, indent, depth + 1);
        // Keys are quoted and escaped through the library's dump, so an invalid UTF-8 key throws
        // just as dump() would.
        out += Json(it.key()).dump();
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      // The closing brace goes back to the parent's depth.
      newline_indent(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline_indent(out, indent, depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline_indent(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      // Only float nodes are rewritten; integers keep the library's integer text.
      out += format_json_float(v.get<double>());
      return;
    default:
      // Strings, integers, booleans and null use the library's own text.
      out += v.dump();
      return;
  }
}

std::expected<std::string, std::string> serialize(const Json& value, int indent) {
  try {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<std::string, std::string> serialize_pretty(const Json& value) { return serialize(value, 2); }
// -1 is the compact marker tested by newline_indent and the ": " choice.
std::expected<std::string, std::string> serialize_compact(const Json& value) { return serialize(value, -1); }

const Json* optional_non_null(const Json& object, const char* key) {
  const Json* v = optional(object, key);
  // A JSON null counts as absent, the same as a missing key.
  return (v && !v->is_null()) ? v : nullptr;
}

}  // namespace vesk::json
