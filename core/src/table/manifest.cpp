/*
 * Counts a container's rows from its footer and builds file manifests from containers. It also
 * converts column statistics, manifests, partition transforms, fields and specs, and table
 * metadata to and from JSON. The writers put out every field except the optional schema ids. The
 * readers check each value's type and range and give back a message naming the bad field. Most
 * fields are optional on reading and default to 0 or empty. The one exception is a missing
 * table_id, which gets a newly generated one. Row counting walks the footer's column tree
 * depth-first and takes the first column that yields a count.
 */
#include "table/manifest.h"

#include <ctime>

#include "container/footer_checks.h"
#include "format/atlas.h"
#include "table/record_io.h"

namespace vesk::table {

using json::Json;
using namespace record_io;

namespace {

// Upper bounds handed to the unsigned readers, so that every value is range-checked before it is
// cast down to uint32_t.
constexpr uint64_t kU32Max = 0xFFFFFFFFull;
constexpr uint64_t kU64Max = ~0ull;
// A leaf with this column id gets no count from rows(), so the walk moves on to the next column.
constexpr uint16_t kContainerColumnId = 65535;
// Bounds the walk of a hostile column tree; real trees are a few levels deep.
constexpr int kMaxDepth = 256;

// Borrows the footer by reference, so a counter must not outlive the footer it was built from.
struct RowCounter {
  const Footer& footer;

  // Rows stored under one leaf column id: the sum of its block entries.
  uint64_t leaf_rows(uint16_t column_id) const {
    // Sums row_count over every block entry of the column, so blocks of 100 and 50 rows give 150.
    // A column with no entries gives 0, which is a real answer here, not "none".
    uint64_t sum = 0;
    for (const auto& e : footer.entries)
      if (e.column_id == column_id) sum += e.row_count;
    return sum;
  }

  // Rows of one column of the tree, or none when the tree does not tell.
  std::optional<uint64_t> rows(const ColumnDescriptor& d, int depth) const {
    // A tree deeper than kMaxDepth gives no answer rather than recursing without bound.
    if (depth > kMaxDepth) return std::nullopt;
    switch (d.dtype) {
      case DType::StructContainer:
        // Every child of a struct is taken to have the struct's row count, so the first child that
        // gives an answer wins.
        for (const auto& child : d.children)
          if (auto r = rows(child, depth + 1)) return r;
        return std::nullopt;
      case DType::MapContainer:
        // "__lengths" holds one value per row.
        if (d.children.empty()) return std::nullopt;
        return rows(d.children[0], depth + 1);
      // A list needs at least two children, and the second one holds the items. When the first
      // child is not "__const_len", that first child already holds one value per row.
      case DType::ListContainer: {
        if (d.children.size() < 2) return std::nullopt;
        const ColumnDescriptor& first = d.children[0];
        if (first.name != "__const_len") return rows(first, depth + 1);
        // "__bases" holds one value per row.
        if (d.children.size() == 3) return rows(d.children[1], depth + 1);
        // Rows = items / the common length, which the one-row block records as its min and max.
        const BlockEntry* len_entry = nullptr;
        for (const auto& e : footer.entries)
          if (e.column_id == first.column_id) {
            len_entry = &e;
            break;
          }
        // Only a first block of the length column that records a single common length (min equal
        // to max) can be used.
        if (len_entry == nullptr || len_entry->z_min != len_entry->z_max) return std::nullopt;
        // The common length is the low 32 bits of z_min read as signed. Zero or negative gives no
        // answer, which also keeps the division below from dividing by zero.
        const auto c = static_cast<int32_t>(static_cast<uint32_t>(len_entry->z_min));
        if (c <= 0) return std::nullopt;
        auto items = rows(d.children[1], depth + 1);
        if (!items) return std::nullopt;
        // For example, 12 items with a common length of 3 give 4 rows.
        return *items / static_cast<uint64_t>(c);
      }
      default:
        if (d.column_id == kContainerColumnId) return std::nullopt;
        return leaf_rows(d.column_id);
    }
  }
};

Json stats_map_to_json(const std::map<std::string, ColumnStats>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = to_json(v);
  return out;
}

// Parses a column_stats_by_field_id key. It accepts only 1 to 10 decimal digits, so the running
// value cannot overflow 64 bits before the u32 check. "4294967296" is refused, while leading zeros
// such as "07" are accepted.
JResult<uint32_t> field_id_key(const std::string& key) {
  uint64_t v = 0;
  bool ok = !key.empty() && key.size() <= 10;
  for (char c : key) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || v > kU32Max)
    return std::unexpected("invalid value: string \"" + key + "\", expected a field_id (u32) in decimal");
  return static_cast<uint32_t>(v);
}

}  // namespace

// The id is the wall-clock time in nanoseconds as lowercase hex, padded to at least 16 digits and
// prefixed "vesk-". A clock reading before the epoch gives all zeros.
std::string generate_table_id() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  u128 nanos = 0;
  // The 128-bit product avoids overflow, since the seconds times 10^9 can exceed 64 bits for
  // far-future clocks.
  if (ts.tv_sec >= 0) nanos = static_cast<u128>(ts.tv_sec) * 1000000000u + static_cast<u128>(ts.tv_nsec);
  std::string hex;
  // Digits are produced from the low nibble up and inserted at the front. The do-while still emits
  // "0" for a zero value.
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
    nanos >>= 4;
  } while (nanos != 0);
  if (hex.size() < 16) hex.insert(0, 16 - hex.size(), '0');
  return "vesk-" + hex;
}

TableMeta new_table_meta() {
  TableMeta m;
  m.table_id = generate_table_id();
  return m;
}

// An unreadable footer gives 0 rows. Otherwise the top-level columns are tried in footer order.
uint64_t container_row_count(ByteSpan container) {
  auto footer = read_footer(container);
  if (!footer) return 0;
  RowCounter counter{*footer};
  for (const auto& d : footer->columns)
    if (auto r = counter.rows(d, 0)) return *r;
  // No usable column tree: every flat column holds all rows, so one column's blocks count them.
  if (footer->entries.empty()) return 0;
  return counter.leaf_rows(footer->entries.front().column_id);
}

// Only the row count, size, path and schema id are filled. Partition values and column statistics
// stay empty, and spec_id keeps its default.
DerivedManifest derive_manifest(std::string path, ByteSpan container, std::optional<uint32_t> schema_id) {
  DerivedManifest out;
  out.row_count = container_row_count(container);
  out.manifest.path = std::move(path);
  out.manifest.schema_id = schema_id;
  out.manifest.row_count = out.row_count;
  out.manifest.file_size_bytes = container.size();
  return out;
}

// Statistics keyed by field id win over those keyed by physical name, so a renamed column still
// finds its statistics by id.
const ColumnStats* stats_for_field(const FileManifest& manifest, uint32_t field_id, std::string_view physical_name) {
  if (auto it = manifest.column_stats_by_field_id.find(field_id); it != manifest.column_stats_by_field_id.end())
    return &it->second;
  if (auto it = manifest.column_stats.find(std::string(physical_name)); it != manifest.column_stats.end())
    return &it->second;
  return nullptr;
}

// ---- writing ----

Json to_json(const ColumnStats& v) {
  Json out = Json::object();
  // An absent min or max is written as null rather than left out.
  out["min"] = v.min ? Json(*v.min) : Json(nullptr);
  out["max"] = v.max ? Json(*v.max) : Json(nullptr);
  out["null_count"] = v.null_count;
  return out;
}

Json to_json(const FileManifest& v) {
  Json out = Json::object();
  out["path"] = v.path;
  Json parts = Json::object();
  for (const auto& [k, val] : v.partition_values) parts[k] = val ? Json(*val) : Json(nullptr);
  out["partition_values"] = std::move(parts);
  out["spec_id"] = v.spec_id;
  // schema_id is left out when it is none. Every other member is always written.
  if (v.schema_id) out["schema_id"] = *v.schema_id;
  out["row_count"] = v.row_count;
  out["file_size_bytes"] = v.file_size_bytes;
  out["column_stats"] = stats_map_to_json(v.column_stats);
  Json by_id = Json::object();
  // JSON object keys are strings, so field ids are written in decimal. field_id_key parses them
  // back.
  for (const auto& [k, s] : v.column_stats_by_field_id) by_id[std::to_string(k)] = to_json(s);
  out["column_stats_by_field_id"] = std::move(by_id);
  return out;
}

Json to_json(const Transform& v) {
  switch (v.kind) {
    case Transform::Kind::Identity:
      return "identity";
    case Transform::Kind::Year:
      return "year";
    case Transform::Kind::Month:
      return "month";
    case Transform::Kind::Day:
      return "day";
    case Transform::Kind::Hour:
      return "hour";
    case Transform::Kind::Bucket: {
      Json out = Json::object();
      out["bucket"] = v.parameter;
      return out;
    }
    case Transform::Kind::Truncate: {
      Json out = Json::object();
      out["truncate"] = v.parameter;
      return out;
    }
  }
  // Reached only for a kind value outside the listed enumerators.
  return nullptr;
}

Json to_json(const PartitionField& v) {
  Json out = Json::object();
  out["source_column"] = v.source_column;
  out["transform"] = to_json(v.transform);
  out["field_id"] = v.field_id;
  return out;
}

Json to_json(const PartitionSpec& v) {
  Json out = Json::object();
  out["spec_id"] = v.spec_id;
  Json fields = Json::array();
  for (const auto& f : v.fields) fields.push_back(to_json(f));
  out["fields"] = std::move(fields);
  return out;
}

// Adds the members to an existing object, so a caller can merge TableMeta's members into a larger
// object. to_json starts from an empty one.
void append_members(Json& out, const TableMeta& v) {
  out["table_id"] = v.table_id;
  Json specs = Json::array();
  for (const auto& s : v.partition_specs) specs.push_back(to_json(s));
  out["partition_specs"] = std::move(specs);
  out["current_spec_id"] = v.current_spec_id;
  // Like schema_id in manifests, current_schema_id is written only when set.
  if (v.current_schema_id) out["current_schema_id"] = *v.current_schema_id;
  out["clustering_columns"] = string_array_to_json(v.clustering_columns);
  out["properties"] = string_map_to_json(v.properties);
}

Json to_json(const TableMeta& v) {
  Json out = Json::object();
  append_members(out, v);
  return out;
}

// ---- reading ----

std::expected<ColumnStats, std::string> column_stats_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct ColumnStats"));
  ColumnStats out;
  VESK_ASSIGN_OR_RETURN(out.min, optional_string(v, "min"));
  VESK_ASSIGN_OR_RETURN(out.max, optional_string(v, "max"));
  // A missing null_count reads as 0, and the full u64 range is allowed.
  VESK_ASSIGN_OR_RETURN(out.null_count, optional_unsigned(v, "null_count", kU64Max, 0));
  return out;
}

std::expected<FileManifest, std::string> file_manifest_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct FileManifest"));
  FileManifest out;
  VESK_ASSIGN_OR_RETURN(out.path, required_string(v, "path"));
  VESK_ASSIGN_OR_RETURN(const Json* parts, optional_object(v, "partition_values"));
  if (parts) {
    for (auto it = parts->begin(); it != parts->end(); ++it) {
      // A null partition value is stored as an explicit none under its key, which stays distinct
      // from a key that is absent.
      if (it.value().is_null()) {
        out.partition_values[it.key()] = std::nullopt;
      } else {
        VESK_ASSIGN_OR_RETURN(std::string s, json::as_string(it.value(), "partition_values"));
        out.partition_values[it.key()] = std::move(s);
      }
    }
  }
  // The range check against kU32Max is what makes the narrowing cast lossless.
  VESK_ASSIGN_OR_RETURN(uint64_t spec_id, optional_unsigned(v, "spec_id", kU32Max, 0));
  out.spec_id = static_cast<uint32_t>(spec_id);
  VESK_ASSIGN_OR_RETURN(out.schema_id, optional_u32(v, "schema_id"));
  VESK_ASSIGN_OR_RETURN(out.row_count, optional_unsigned(v, "row_count", kU64Max, 0));
  VESK_ASSIGN_OR_RETURN(out.file_size_bytes, optional_unsigned(v, "file_size_bytes", kU64Max, 0));
  VESK_ASSIGN_OR_RETURN(const Json* stats, optional_object(v, "column_stats"));
  if (stats) {
    for (auto it = stats->begin(); it != stats->end(); ++it) {
      VESK_ASSIGN_OR_RETURN(ColumnStats s, column_stats_from_json(it.value()));
      out.column_stats[it.key()] = std::move(s);
    }
  }
  VESK_ASSIGN_OR_RETURN(const Json* by_id, optional_object(v, "column_stats_by_field_id"));
  if (by_id) {
    for (auto it = by_id->begin(); it != by_id->end(); ++it) {
      VESK_ASSIGN_OR_RETURN(uint32_t id, field_id_key(it.key()));
      VESK_ASSIGN_OR_RETURN(ColumnStats s, column_stats_from_json(it.value()));
      // "7" and "07" name one field: refuse the second as a repeated key.
      if (!out.column_stats_by_field_id.emplace(id, std::move(s)).second)
        return std::unexpected("duplicate field `" + it.key() + "` in column_stats_by_field_id");
    }
  }
  return out;
}

// Unit kinds are plain strings. Bucket and truncate are single-key objects with a u32 parameter,
// so {"bucket": 16} reads as Bucket with parameter 16. Using the wrong form for a known kind gives
// its own error, separate from an unknown name.
std::expected<Transform, std::string> transform_from_json(const Json& v) {
  static const char* const kExpected =
      "expected one of `identity`, `year`, `month`, `day`, `hour`, `bucket`, `truncate`";
  Transform out;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "identity")
      out.kind = Transform::Kind::Identity;
    else if (s == "year")
      out.kind = Transform::Kind::Year;
    else if (s == "month")
      out.kind = Transform::Kind::Month;
    else if (s == "day")
      out.kind = Transform::Kind::Day;
    else if (s == "hour")
      out.kind = Transform::Kind::Hour;
    else if (s == "bucket" || s == "truncate")
      return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    else
      return std::unexpected("unknown variant `" + s + "`, " + kExpected);
    return out;
  }
  if (v.is_object()) {
    // An object with zero keys or more than one is refused before its key is looked at.
    if (v.size() != 1) return std::unexpected(std::string("invalid type: map, expected a transform with a single key"));
    const std::string& key = v.begin().key();
    if (key == "bucket")
      out.kind = Transform::Kind::Bucket;
    else if (key == "truncate")
      out.kind = Transform::Kind::Truncate;
    else if (key == "identity" || key == "year" || key == "month" || key == "day" || key == "hour")
      return std::unexpected(std::string("invalid type: newtype variant, expected unit variant"));
    else
      return std::unexpected("unknown variant `" + key + "`, " + kExpected);
    // The key is passed along as the field name, so a range error names "bucket" or "truncate".
    VESK_ASSIGN_OR_RETURN(uint64_t p, json::as_unsigned(v.begin().value(), key.c_str(), kU32Max));
    out.parameter = static_cast<uint32_t>(p);
    return out;
  }
  return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected enum Transform");
}

std::expected<PartitionField, std::string> partition_field_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct PartitionField"));
  PartitionField out;
  VESK_ASSIGN_OR_RETURN(out.source_column, required_string(v, "source_column"));
  VESK_ASSIGN_OR_RETURN(const Json* t, json::require(v, "transform"));
  VESK_ASSIGN_OR_RETURN(out.transform, transform_from_json(*t));
  VESK_ASSIGN_OR_RETURN(uint64_t id, required_unsigned(v, "field_id", kU32Max));
  out.field_id = static_cast<uint32_t>(id);
  return out;
}

std::expected<PartitionSpec, std::string> partition_spec_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct PartitionSpec"));
  PartitionSpec out;
  VESK_ASSIGN_OR_RETURN(uint64_t id, required_unsigned(v, "spec_id", kU32Max));
  out.spec_id = static_cast<uint32_t>(id);
  VESK_ASSIGN_OR_RETURN(const Json* fields, json::require(v, "fields"));
  // A fields member present but not an array is refused here, because the loop below would
  // otherwise iterate a non-array value.
  if (!fields->is_array()) return std::unexpected(std::string("invalid type for field `fields`: expected an array"));
  for (const auto& f : *fields) {
    VESK_ASSIGN_OR_RETURN(PartitionField pf, partition_field_from_json(f));
    out.fields.push_back(std::move(pf));
  }
  return out;
}

std::expected<TableMeta, std::string> table_meta_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct TableMeta"));
  TableMeta out;
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> table_id, optional_string(v, "table_id"));
  // A missing table_id gets a fresh generated id, so reading the same JSON twice gives two
  // different ids.
  out.table_id = table_id ? std::move(*table_id) : generate_table_id();
  VESK_ASSIGN_OR_RETURN(const Json* specs, optional_array(v, "partition_specs"));
  if (specs) {
    for (const auto& s : *specs) {
      VESK_ASSIGN_OR_RETURN(PartitionSpec spec, partition_spec_from_json(s));
      out.partition_specs.push_back(std::move(spec));
    }
  }
  VESK_ASSIGN_OR_RETURN(uint64_t spec_id, optional_unsigned(v, "current_spec_id", kU32Max, 0));
  out.current_spec_id = static_cast<uint32_t>(spec_id);
  VESK_ASSIGN_OR_RETURN(out.current_schema_id, optional_u32(v, "current_schema_id"));
  // A missing or null clustering_columns or properties leaves the member empty.
  if (const Json* cols = json::optional_non_null(v, "clustering_columns")) {
    VESK_ASSIGN_OR_RETURN(out.clustering_columns, string_array(*cols, "clustering_columns"));
  }
  if (const Json* props = json::optional_non_null(v, "properties")) {
    VESK_ASSIGN_OR_RETURN(out.properties, string_map(*props, "properties"));
  }
  return out;
}

}  // namespace vesk::table
