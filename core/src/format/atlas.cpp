/*
 * Builds and reads the container footer. It is laid out as a table of fixed 61-byte block entries,
 * an optional compact JSON column tree, and a 16-byte trailer holding the schema length, entry
 * count, footer length and magic, in that order. write_footer serialises the descriptors through
 * descriptors_to_json and the recursive descriptor_to_json, seals a checksum over the table and
 * schema, and appends the trailer. parse_footer walks the same layout backwards from the end of
 * the container and checks every declared size before reading through it. It then verifies the
 * checksum and rebuilds the descriptors with descriptors_from_json. column_tree_difference
 * compares two parsed trees separately from the footer.
 */
#include "format/atlas.h"

#include <cstdio>

#include "format/footer_checksum.h"
#include "format/json_util.h"
#include "format/text_format.h"

namespace vesk {

namespace {

// Members are written in the order name, dtype_tag, children, column_id, optional field_id,
// extras, dictionary. Only the first dictionary entry is written, which matches the single
// descriptor that descriptor_from_json restores.
json::Json descriptor_to_json(const ColumnDescriptor& d) {
  json::Json obj = json::Json::object();
  obj["name"] = d.name;
  obj["dtype_tag"] = dtype_tag(d.dtype);
  json::Json children = json::Json::array();
  for (const auto& child : d.children) children.push_back(descriptor_to_json(child));
  obj["children"] = std::move(children);
  obj["column_id"] = d.column_id;
  if (d.field_id) obj["field_id"] = *d.field_id;
  extras_to_json(d.extras, obj);
  if (!d.dictionary.empty()) obj["dictionary"] = descriptor_to_json(d.dictionary.front());
  return obj;
}

// Deep trees are refused instead of recursing without bound on hostile input.
constexpr int kMaxTreeDepth = 256;

// Depth counts nesting below a top-level column, which is depth 0, through both children and
// dictionary, so a node at depth 256 is accepted and one at 257 fails. The first error is returned
// in the order name, dtype_tag, children presence and type, column_id, field_id, extras,
// dictionary, child contents; no partial descriptor is kept.
std::expected<ColumnDescriptor, std::string> descriptor_from_json(const json::Json& obj, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(std::string("column tree nested too deeply"));
  if (!obj.is_object()) return std::unexpected(std::string("invalid type: expected a column descriptor object"));
  ColumnDescriptor d;
  auto name_field = json::require(obj, "name");
  if (!name_field) return std::unexpected(name_field.error());
  auto name = json::as_string(**name_field, "name");
  if (!name) return std::unexpected(name.error());
  d.name = std::move(*name);
  auto tag_field = json::require(obj, "dtype_tag");
  if (!tag_field) return std::unexpected(tag_field.error());
  // The bounds passed here and for column_id and field_id below are the largest values the
  // following narrowing casts keep intact.
  auto tag = json::as_unsigned(**tag_field, "dtype_tag", 255);
  if (!tag) return std::unexpected(tag.error());
  // Codes outside the table read as UInt64, as in the entry table.
  d.dtype = dtype_from_u8(static_cast<uint8_t>(*tag)).value_or(DType::UInt64);
  auto children = json::require(obj, "children");
  if (!children) return std::unexpected(children.error());
  if (!(*children)->is_array())
    return std::unexpected(std::string("invalid type for field `children`: expected an array"));
  auto id_field = json::require(obj, "column_id");
  if (!id_field) return std::unexpected(id_field.error());
  auto column_id = json::as_unsigned(**id_field, "column_id", 65535);
  if (!column_id) return std::unexpected(column_id.error());
  d.column_id = static_cast<uint16_t>(*column_id);
  // A field_id that is absent or JSON null leaves the optional empty, and descriptor_to_json then
  // omits it again.
  if (const json::Json* fid = json::optional(obj, "field_id"); fid && !fid->is_null()) {
    auto v = json::as_unsigned(*fid, "field_id", 0xFFFFFFFFull);
    if (!v) return std::unexpected(v.error());
    d.field_id = static_cast<uint32_t>(*v);
  }
  auto extras = extras_from_json(obj);
  if (!extras) return std::unexpected(extras.error());
  d.extras = std::move(*extras);
  if (const json::Json* dict = json::optional(obj, "dictionary")) {
    auto values = descriptor_from_json(*dict, depth + 1);
    if (!values) return std::unexpected(values.error());
    d.dictionary.push_back(std::move(*values));
  }
  // Children are parsed last, each one level deeper, and keep their JSON order.
  d.children.reserve((*children)->size());
  for (const auto& child : **children) {
    auto c = descriptor_from_json(child, depth + 1);
    if (!c) return std::unexpected(c.error());
    d.children.push_back(std::move(*c));
  }
  return d;
}

}  // namespace

namespace {

std::string describe(const ColumnDescriptor& d) {
  return std::string(dtype_text_name(d.dtype)) + " with column_id " + std::to_string(d.column_id);
}

// Checks dtype and column_id at every node, then the child count, then child names position by
// position before recursing, so the first mismatch in a depth-first walk is reported. field_id,
// extras and dictionary are not compared. path grows by dot-joined names, e.g. 'a.b.c'.
std::optional<std::string> node_difference(const ColumnDescriptor& ref, const ColumnDescriptor& other,
                                           const std::string& path) {
  if (ref.dtype != other.dtype || ref.column_id != other.column_id)
    return "column '" + path + "' is " + describe(other) + " here but " + describe(ref) + " in the first tree";
  if (ref.children.size() != other.children.size())
    return "column '" + path + "' has " + std::to_string(other.children.size()) + " children here but " +
           std::to_string(ref.children.size()) + " in the first tree";
  for (size_t i = 0; i < ref.children.size(); ++i) {
    const ColumnDescriptor &a = ref.children[i], &b = other.children[i];
    if (a.name != b.name)
      return "child " + std::to_string(i) + " of column '" + path + "' is '" + b.name + "' here but '" + a.name +
             "' in the first tree";
    if (auto diff = node_difference(a, b, path + "." + a.name)) return diff;
  }
  return std::nullopt;
}

}  // namespace

// Each reference column takes the first not-yet-used column of other with the same name, so two
// columns named x in each tree pair first with first. A missing reference column is reported
// before any extra column in other; extras are found afterwards as entries never marked used.
// Example: reference [a, b] against other [b, a, c] matches a and b, then reports 'c' as not in
// the first tree.
std::optional<std::string> column_tree_difference(const std::vector<ColumnDescriptor>& reference,
                                                  const std::vector<ColumnDescriptor>& other) {
  std::vector<bool> used(other.size(), false);
  for (const ColumnDescriptor& ref : reference) {
    const ColumnDescriptor* match = nullptr;
    for (size_t j = 0; j < other.size() && match == nullptr; ++j)
      if (!used[j] && other[j].name == ref.name) {
        used[j] = true;
        match = &other[j];
      }
    if (match == nullptr) return "column '" + ref.name + "' of the first tree is missing";
    if (auto diff = node_difference(ref, *match, ref.name)) return diff;
  }
  for (size_t j = 0; j < other.size(); ++j)
    if (!used[j]) return "column '" + other[j].name + "' is not in the first tree";
  return std::nullopt;
}

Result<std::string> descriptors_to_json(const std::vector<ColumnDescriptor>& descriptors) {
  json::Json arr = json::Json::array();
  for (const auto& d : descriptors) arr.push_back(descriptor_to_json(d));
  auto text = json::dump_compact(arr);
  if (!text) return fail(CoreError::internal("schema serialize: " + text.error()));
  return std::move(*text);
}

// Only the UTF-8 failure is reported as an invalid file, with the length of the valid prefix as
// its byte offset; parse and shape failures are reported as internal errors.
Result<std::vector<ColumnDescriptor>> descriptors_from_json(std::string_view text) {
  // JSON is UTF-8; a column name that is not would reach callers as undecodable text.
  if (const size_t valid = utf8_valid_prefix(text); valid != text.size())
    return fail(CoreError::invalid_file("column tree is not valid UTF-8 (byte " + std::to_string(valid) +
                                        " of its JSON text)"));
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(CoreError::internal("schema deserialize: " + parsed.error()));
  // The top level must be an array; an empty array yields no columns.
  if (!parsed->is_array())
    return fail(CoreError::internal("schema deserialize: invalid type: expected an array of column descriptors"));
  std::vector<ColumnDescriptor> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto d = descriptor_from_json(item, 0);
    if (!d) return fail(CoreError::internal("schema deserialize: " + d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// An empty descriptor list writes schema length 0 and no JSON, which parse_footer reads back as no
// columns and leaves unchecksummed. Size example: 2 entries and a 40-byte schema give 2*61 + 40 +
// 16 = 178 bytes, the value stored in the trailer's third field.
Result<Bytes> write_footer(const std::vector<BlockEntry>& entries, const std::vector<ColumnDescriptor>& descriptors) {
  std::string schema;
  if (!descriptors.empty()) {
    VESK_ASSIGN_OR_RETURN(schema, descriptors_to_json(descriptors));
  }
  const uint64_t footer_len = kBlockEntrySize * entries.size() + schema.size() + kTrailerSize;
  // The entry count and the footer length are stored in 32-bit trailer fields, so they must fit
  // before the narrowing casts below.
  if (footer_len > 0xFFFFFFFFull || entries.size() > 0xFFFFFFFFull)
    return fail(CoreError::internal("footer of " + std::to_string(footer_len) + " bytes exceeds the 4 GiB limit"));
  ByteWriter w(footer_len);
  // Field widths and order must match the offsets parse_footer reads: 0, 8, 24, 40, 48, 50, 54, 56
  // and 60, totalling kBlockEntrySize. The reserved word is always written as zero.
  for (const auto& e : entries) {
    w.u64(e.offset);
    w.u128v(e.z_min);
    w.u128v(e.z_max);
    w.u64(0);
    w.u16(e.strategy_mask());
    w.u32(e.row_count);
    w.u16(e.column_id);
    w.u32(e.checksum);
    w.u8(dtype_tag(e.dtype));
  }
  // Called once the entry table is complete and before the schema is appended, with the table
  // bytes and schema text as separate pieces, the same split parse_footer hands to
  // verify_footer_checksum.
  seal_footer_checksum(ByteSpan(w.buffer().data(), w.buffer().size()), schema);
  w.bytes(schema);
  w.u32(static_cast<uint32_t>(schema.size()));
  w.u32(static_cast<uint32_t>(entries.size()));
  w.u32(static_cast<uint32_t>(footer_len));
  w.u32(kVeskMagic);
  return std::move(w).finish();
}

Result<Footer> parse_footer(ByteSpan container) {
  const uint64_t len = container.size();
  // Anything shorter than the trailer is refused before the trailer pointer is formed.
  if (len <= 15) return fail(CoreError::invalid_file("file too small for vesk footer"));
  const uint8_t* trailer = container.data() + len - kTrailerSize;
  const uint32_t magic = load_le<uint32_t>(trailer + 12);
  if (magic != kVeskMagic)
    return fail(CoreError::invalid_file("bad magic: expected " + hex_u32(kVeskMagic) + ", got " + hex_u32(magic)));
  // footer_len <= len keeps the footer start, len - footer_len, inside the container.
  const uint64_t footer_len = load_le<uint32_t>(trailer + 8);
  if (footer_len > len) return fail(CoreError::invalid_file("footer_length exceeds file size"));
  const uint64_t count = load_le<uint32_t>(trailer + 4);
  const uint64_t schema_len = load_le<uint32_t>(trailer);
  // Declared sizes must fit inside the declared footer before anything is read through them.
  if (footer_len < kTrailerSize)
    return fail(CoreError::invalid_file("footer_length " + std::to_string(footer_len) +
                                        " is shorter than the 16-byte trailer"));
  // count comes from a 32-bit field, so 61 * count cannot overflow 64 bits.
  const uint64_t table_len = kBlockEntrySize * count;
  if (table_len > footer_len)
    return fail(CoreError::invalid_file("block table of " + std::to_string(count) + " entries exceeds footer_length " +
                                        std::to_string(footer_len)));
  if (schema_len > 0 && table_len + schema_len > footer_len)
    return fail(CoreError::invalid_file("schema of " + std::to_string(schema_len) + " bytes exceeds footer_length " +
                                        std::to_string(footer_len)));
  // Every writer writes the exact length; anything else is damage (zeroing the schema length and
  // the entry count must not turn a table into a valid empty one).
  if (footer_len != table_len + schema_len + kTrailerSize)
    return fail(CoreError::invalid_file("footer_length " + std::to_string(footer_len) + " does not match " +
                                        std::to_string(count) + " block entries and a schema of " +
                                        std::to_string(schema_len) + " bytes"));

  // After the exact-length check the footer is table, schema and trailer back to back, so entry i
  // sits at i * 61 from here.
  const uint8_t* footer = container.data() + (len - footer_len);
  Footer out;
  out.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = footer + i * kBlockEntrySize;
    // The low byte of the mask selects the strategy and bit 0x0100 is the u64_only flag; other
    // high bits are ignored.
    const uint16_t mask = load_le<uint16_t>(p + 48);
    auto strategy = strategy_from_id(mask & 0xFF);
    if (!strategy) return fail(CoreError::invalid_file("unknown strategy mask: " + hex_u16(mask)));
    BlockEntry e;
    e.offset = load_le<uint64_t>(p);
    e.z_min = load_u128(p + 8);
    e.z_max = load_u128(p + 24);
    e.reserved = load_le<uint64_t>(p + 40);
    e.strategy = *strategy;
    e.u64_only = (mask & kU64OnlyFlag) != 0;
    e.row_count = load_le<uint32_t>(p + 50);
    e.column_id = load_le<uint16_t>(p + 54);
    e.checksum = load_le<uint32_t>(p + 56);
    // Dtype codes outside the table read as UInt64, as descriptor_from_json also does.
    e.dtype = dtype_from_u8(p[60]).value_or(DType::UInt64);
    out.entries.push_back(e);
  }
  // The checksum is verified before the JSON is parsed, and it sets out.checksummed; with no
  // schema, neither step runs.
  if (schema_len > 0) {
    std::string_view text(reinterpret_cast<const char*>(footer + table_len), schema_len);
    VESK_RETURN_IF_ERROR(verify_footer_checksum(ByteSpan(footer, table_len), text, out.checksummed));
    VESK_ASSIGN_OR_RETURN(out.columns, descriptors_from_json(text));
  }
  return out;
}

}  // namespace vesk
