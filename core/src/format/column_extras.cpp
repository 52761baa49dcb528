/*
 * Converts a column node's extra descriptor members between ColumnExtras and JSON, in both
 * directions. extras_to_json writes only members that differ from their defaults. extras_from_json
 * checks each known member and stops at the first bad one, returning an error text that names the
 * field. Free text such as time zones, names and metadata passes through text_to_json and
 * text_from_json: valid UTF-8 stays a JSON string, and other bytes are wrapped as {"base64": ...}.
 * Stored Arrow type texts are checked by parse_stored_type and rebuilt by stored_type_text, both
 * using the same three name tables.
 */
#include "format/column_extras.h"

#include <array>
#include <charconv>

#include "format/json_util.h"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

// Walks the string one sequence at a time: the lead byte fixes how many continuation bytes follow
// and gives the top bits of the code point, and each continuation byte adds six more. For example,
// C3 A9 gives extra 1 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which passes. C0 80 decodes to
// 0, below the two-byte minimum 0x80, and fails. An empty string is valid.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      // Continuation bytes (10xxxxxx) and bytes F8 and above cannot start a sequence.
      return false;
    }
    // The sequence needs bytes i to i+extra, so i+extra must be a valid index; a lead byte whose
    // continuation bytes are cut off by the end of the string fails here.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    static constexpr std::array<uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding. Each full three-byte group becomes four six-bit digits, and a
// tail of one or two bytes is packed into the top of v. For the tail "Ma" (rest 2), v = 0x4D6100
// gives digits 19, 22 and 4, which is "TWE", then one '='. An empty input gives an empty output.
std::string base64_encode(const std::string& in) {
  std::string out;
  // (n + 2) / 3 * 4 is the exact output length, padding included.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Accepts only whole four-character groups. '=' may appear only in the last group, at positions 2
// and 3, and once it appears every later character of that group must be '='. Each group yields
// three bytes minus one per '='. An empty input decodes to an empty string.
std::optional<std::string> base64_decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      uint32_t d = 0;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
      } else {
        // A digit after padding, or a byte outside the alphabet, is not base64.
        const char* f = pad > 0 ? nullptr : std::char_traits<char>::find(kBase64, 64, c);
        if (f == nullptr) return std::nullopt;
        d = static_cast<uint32_t>(f - kBase64);
      }
      // A '=' adds six zero bits, so v always holds 24 bits; the padded positions land in the
      // bytes that are not pushed below.
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// A metadata text: a JSON string when it is UTF-8, otherwise {"base64": "..."}.
Json text_to_json(const std::string& s) {
  if (valid_utf8(s)) return Json(s);
  Json o = Json::object();
  o["base64"] = base64_encode(s);
  return o;
}

// Reverses text_to_json. A plain string is taken as is. An object counts only when its single
// member is "base64" and holds decodable text. Any other shape, bad base64 included, gives one
// error naming `key`.
std::expected<std::string, std::string> text_from_json(const Json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.contains("base64") && v["base64"].is_string()) {
    if (auto d = base64_decode(v["base64"].get<std::string>())) return *d;
  }
  return std::unexpected(std::string("invalid value for field `") + key + "`: expected a string or {\"base64\": ...}");
}

// Each pair becomes a two-element array rather than an object member, so order and repeated keys
// are kept.
Json key_values_to_json(const KeyValues& kv) {
  Json arr = Json::array();
  for (const auto& [k, v] : kv) arr.push_back(Json::array({text_to_json(k), text_to_json(v)}));
  return arr;
}

// The first element that is not a two-element array of texts stops the read. Its error names the
// field, not the position in the array. An empty array gives empty KeyValues.
std::expected<KeyValues, std::string> key_values_from_json(const Json& v, const char* key) {
  const std::string bad = std::string("invalid type for field `") + key + "`: expected an array of [key, value] pairs";
  if (!v.is_array()) return std::unexpected(bad);
  KeyValues out;
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2) return std::unexpected(bad);
    auto k = text_from_json(pair[0], key);
    if (!k) return std::unexpected(k.error());
    auto val = text_from_json(pair[1], key);
    if (!val) return std::unexpected(val.error());
    out.emplace_back(std::move(*k), std::move(*val));
  }
  return out;
}

// Refuses values outside int32 instead of letting the cast wrap them.
std::expected<int32_t, std::string> as_i32(const Json& v, const char* key) {
  auto s = json::as_signed(v, key);
  if (!s) return std::unexpected(s.error());
  if (*s < INT32_MIN || *s > INT32_MAX)
    return std::unexpected(std::string("invalid value for field `") + key + "`: out of range");
  return static_cast<int32_t>(*s);
}

// The index into this array (0 to 3) is the value StoredType::unit holds.
constexpr const char* kUnits[] = {"s", "ms", "us", "ns"};

struct Named {
  const char* text;
  StoredAs kind;
};
constexpr Named kPlain[] = {
    {"float16", StoredAs::Float16},
    {"decimal32", StoredAs::Decimal32},
    {"decimal64", StoredAs::Decimal64},
    {"decimal256", StoredAs::Decimal256},
    {"null", StoredAs::Null},
    {"large_list", StoredAs::LargeList},
    {"int8", StoredAs::Int8},
    {"int16", StoredAs::Int16},
    {"int32", StoredAs::Int32},
    {"uint8", StoredAs::UInt8},
    {"uint16", StoredAs::UInt16},
    {"uint32", StoredAs::UInt32},
    {"uint64", StoredAs::UInt64},
    {"float32", StoredAs::Float32},
    {"float64", StoredAs::Float64},
    {"large_string", StoredAs::LargeString},
    {"large_binary", StoredAs::LargeBinary},
    {"string_view", StoredAs::StringView},
    {"binary_view", StoredAs::BinaryView},
    {"month_interval", StoredAs::MonthInterval},
    {"day_time_interval", StoredAs::DayTimeInterval},
    {"month_day_nano_interval", StoredAs::MonthDayNanoInterval},
    {"list_view", StoredAs::ListView},
    {"large_list_view", StoredAs::LargeListView},
    {"dictionary", StoredAs::Dictionary},
    {"sparse_union", StoredAs::SparseUnion},
    {"dense_union", StoredAs::DenseUnion},
    {"empty_struct", StoredAs::EmptyStruct},
};
constexpr Named kUnitTypes[] = {
    {"time32", StoredAs::Time32}, {"time64", StoredAs::Time64}, {"duration", StoredAs::Duration}};
constexpr Named kSized[] = {{"fixed_size_binary", StoredAs::FixedSizeBinary},
                            {"fixed_size_list", StoredAs::FixedSizeList}};

}  // namespace

// Tries an exact plain name first, then splits at the first '[' into a head and the argument
// before the final ']'. "time32[ms]" gives {Time32, 1}, "time32[us]" breaks the unit rule, and
// "fixed_size_list[4]" gives {FixedSizeList, 0, 4}. The npos test runs first, so back() is never
// called on an empty text.
std::optional<StoredType> parse_stored_type(const std::string& text) {
  for (const Named& n : kPlain)
    if (text == n.text) return StoredType{n.kind};
  const auto open = text.find('[');
  if (open == std::string::npos || text.back() != ']') return std::nullopt;
  const std::string head = text.substr(0, open), arg = text.substr(open + 1, text.size() - open - 2);
  for (const Named& n : kUnitTypes) {
    if (head != n.text) continue;
    for (int32_t u = 0; u < 4; ++u)
      if (arg == kUnits[u]) {
        // time32 holds seconds or milliseconds, time64 micro- or nanoseconds.
        if ((n.kind == StoredAs::Time32 && u > 1) || (n.kind == StoredAs::Time64 && u < 2)) return std::nullopt;
        return StoredType{n.kind, u};
      }
    // A known unit head whose argument matches no unit fails without trying the sized table.
    return std::nullopt;
  }
  for (const Named& n : kSized) {
    if (head != n.text) continue;
    int64_t size = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), size);
    // from_chars must consume the whole argument, so "4x", "+4", "-1" and values above INT32_MAX
    // are rejected.
    if (ec != std::errc{} || end != arg.data() + arg.size() || arg.empty() || size < 0 || size > INT32_MAX)
      return std::nullopt;
    return StoredType{n.kind, 0, size};
  }
  return std::nullopt;
}

// Reverses parse_stored_type, using the kind alone to pick the table. unit is masked so it always
// indexes kUnits. A kind in no table, StoredAs::None included, gives an empty text.
std::string stored_type_text(const StoredType& type) {
  for (const Named& n : kPlain)
    if (type.kind == n.kind) return n.text;
  for (const Named& n : kUnitTypes)
    if (type.kind == n.kind) return std::string(n.text) + "[" + kUnits[type.unit & 3] + "]";
  for (const Named& n : kSized)
    if (type.kind == n.kind) return std::string(n.text) + "[" + std::to_string(type.size) + "]";
  return {};
}

// Writes only members that differ from ColumnExtras' defaults, in a fixed order, so extras equal
// to ColumnExtras{} add nothing. Text members go through text_to_json so non-UTF-8 bytes survive.
void extras_to_json(const ColumnExtras& e, Json& obj) {
  if (e.validity) obj["validity"] = *e.validity;
  if (e.nullable) obj["nullable"] = *e.nullable;
  if (!e.type.empty()) obj["type"] = e.type;
  if (e.precision) obj["precision"] = *e.precision;
  if (e.scale) obj["scale"] = *e.scale;
  if (!e.tz.empty()) obj["tz"] = text_to_json(e.tz);
  if (e.item_name) obj["item_name"] = text_to_json(*e.item_name);
  if (!e.metadata.empty()) obj["metadata"] = key_values_to_json(e.metadata);
  if (!e.schema_metadata.empty()) obj["schema_metadata"] = key_values_to_json(e.schema_metadata);
  if (e.ordered) obj["ordered"] = true;
  if (!e.run_ends.empty()) obj["run_ends"] = e.run_ends;
  if (!e.type_codes.empty()) obj["type_codes"] = e.type_codes;
  if (!e.map_names.empty()) {
    Json names = Json::array();
    for (const auto& n : e.map_names) names.push_back(text_to_json(n));
    obj["map_names"] = std::move(names);
  }
  if (e.keys_sorted) obj["keys_sorted"] = true;
  // Last, so that the digits the checksum is sealed with sit after everything it describes.
  if (e.footer_checksum) obj["footer_crc32"] = "00000000";
}

// Looks up only the known member names and leaves all others unexamined. Present members are
// checked in the order below, and the first failure is returned with no partial result.
std::expected<ColumnExtras, std::string> extras_from_json(const Json& obj) {
  ColumnExtras e;
  if (const Json* v = json::optional(obj, "validity")) {
    // 65535 marks container nodes and is never a leaf's id.
    auto id = json::as_unsigned(*v, "validity", 65534);
    if (!id) return std::unexpected(id.error());
    e.validity = static_cast<uint16_t>(*id);
  }
  if (const Json* v = json::optional(obj, "nullable")) {
    auto b = json::as_bool(*v, "nullable");
    if (!b) return std::unexpected(b.error());
    e.nullable = *b;
  }
  if (const Json* v = json::optional(obj, "type")) {
    auto s = json::as_string(*v, "type");
    if (!s) return std::unexpected(s.error());
    // Checked by parsing but kept as the text was written.
    if (!parse_stored_type(*s)) return std::unexpected("invalid value for field `type`: unknown type \"" + *s + "\"");
    e.type = std::move(*s);
  }
  if (const Json* v = json::optional(obj, "precision")) {
    auto p = as_i32(*v, "precision");
    if (!p) return std::unexpected(p.error());
    e.precision = *p;
  }
  if (const Json* v = json::optional(obj, "scale")) {
    auto s = as_i32(*v, "scale");
    if (!s) return std::unexpected(s.error());
    e.scale = *s;
  }
  if (const Json* v = json::optional(obj, "tz")) {
    auto s = text_from_json(*v, "tz");
    if (!s) return std::unexpected(s.error());
    e.tz = std::move(*s);
  }
  if (const Json* v = json::optional(obj, "item_name")) {
    auto s = text_from_json(*v, "item_name");
    if (!s) return std::unexpected(s.error());
    e.item_name = std::move(*s);
  }
  if (const Json* v = json::optional(obj, "metadata")) {
    auto kv = key_values_from_json(*v, "metadata");
    if (!kv) return std::unexpected(kv.error());
    e.metadata = std::move(*kv);
  }
  if (const Json* v = json::optional(obj, "schema_metadata")) {
    auto kv = key_values_from_json(*v, "schema_metadata");
    if (!kv) return std::unexpected(kv.error());
    e.schema_metadata = std::move(*kv);
  }
  if (const Json* v = json::optional(obj, "ordered")) {
    auto b = json::as_bool(*v, "ordered");
    if (!b) return std::unexpected(b.error());
    e.ordered = *b;
  }
  if (const Json* v = json::optional(obj, "run_ends")) {
    auto s = json::as_string(*v, "run_ends");
    if (!s) return std::unexpected(s.error());
    if (*s != "int16" && *s != "int32" && *s != "int64")
      return std::unexpected("invalid value for field `run_ends`: \"" + *s + "\" is not int16, int32 or int64");
    e.run_ends = std::move(*s);
  }
  if (const Json* v = json::optional(obj, "type_codes")) {
    if (!v->is_array() || v->size() > 128)
      return std::unexpected(
          std::string("invalid type for field `type_codes`: expected an array of at most 128 codes"));
    for (const auto& c : *v) {
      auto code = as_i32(c, "type_codes");
      if (!code) return std::unexpected(code.error());
      if (*code < 0 || *code > 127)
        return std::unexpected(std::string("invalid value for field `type_codes`: out of range"));
      e.type_codes.push_back(*code);
    }
  }
  if (const Json* v = json::optional(obj, "map_names")) {
    // All or nothing: exactly three names, and each must be text.
    if (!v->is_array() || v->size() != 3)
      return std::unexpected(std::string("invalid type for field `map_names`: expected three names"));
    for (const auto& n : *v) {
      auto s = text_from_json(n, "map_names");
      if (!s) return std::unexpected(s.error());
      e.map_names.push_back(std::move(*s));
    }
  }
  if (const Json* v = json::optional(obj, "keys_sorted")) {
    auto b = json::as_bool(*v, "keys_sorted");
    if (!b) return std::unexpected(b.error());
    e.keys_sorted = *b;
  }
  if (const Json* v = json::optional(obj, "footer_crc32")) {
    // The digits are checked against the raw footer before the JSON is parsed.
    if (!v->is_string())
      return std::unexpected(std::string("invalid type for field `footer_crc32`: expected a string"));
    // Only the presence of the member is kept; its digits are not stored in ColumnExtras.
    e.footer_checksum = true;
  }
  return e;
}

}  // namespace vesk
