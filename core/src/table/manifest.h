// Per-file manifests with column statistics, and the table-wide metadata record with its
// partition specs. Most of these values are carried from entry to entry without interpretation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/byte_io.h"
#include "format/json_util.h"

namespace vesk::table {

struct ColumnStats {
  std::optional<std::string> min;
  std::optional<std::string> max;
  uint64_t null_count = 0;
  bool operator==(const ColumnStats&) const = default;
};

struct FileManifest {
  std::string path;
  std::map<std::string, std::optional<std::string>> partition_values;
  uint32_t spec_id = 0;
  std::optional<uint32_t> schema_id;
  uint64_t row_count = 0;
  uint64_t file_size_bytes = 0;
  std::map<std::string, ColumnStats> column_stats;
  std::map<uint32_t, ColumnStats> column_stats_by_field_id;

  // The manifest replay gives a listed file that has none of its own.
  static FileManifest empty(std::string path) {
    FileManifest m;
    m.path = std::move(path);
    return m;
  }
  bool operator==(const FileManifest&) const = default;
};

struct Transform {
  enum class Kind : uint8_t { Identity, Year, Month, Day, Hour, Bucket, Truncate };
  Kind kind = Kind::Identity;
  uint32_t parameter = 0;  // N of bucket, W of truncate; 0 otherwise
  bool operator==(const Transform&) const = default;
};

struct PartitionField {
  std::string source_column;
  Transform transform;
  uint32_t field_id = 0;
  bool operator==(const PartitionField&) const = default;
};

struct PartitionSpec {
  uint32_t spec_id = 0;
  std::vector<PartitionField> fields;
  bool operator==(const PartitionSpec&) const = default;
};

struct TableMeta {
  std::string table_id;
  std::vector<PartitionSpec> partition_specs;
  uint32_t current_spec_id = 0;
  std::optional<uint32_t> current_schema_id;
  std::vector<std::string> clustering_columns;
  std::map<std::string, std::string> properties;
  bool operator==(const TableMeta&) const = default;
};

// "vesk-" and the nanoseconds since the Unix epoch in lowercase hex, at least 16 digits.
std::string generate_table_id();
// Metadata of a table that has none yet: a fresh table id and nothing else.
TableMeta new_table_meta();

// Rows of a container, each row counted once (not once per column); 0 when the footer does
// not parse.
uint64_t container_row_count(ByteSpan container);

struct DerivedManifest {
  FileManifest manifest;
  uint64_t row_count = 0;
};
// The manifest `append` records for a new data file. No column statistics are derived.
DerivedManifest derive_manifest(std::string path, ByteSpan container, std::optional<uint32_t> schema_id);

// Statistics of a field in a file: by field_id first, then by physical column name.
const ColumnStats* stats_for_field(const FileManifest& manifest, uint32_t field_id, std::string_view physical_name);

// JSON forms.
json::Json to_json(const ColumnStats& v);
json::Json to_json(const FileManifest& v);
json::Json to_json(const Transform& v);
json::Json to_json(const PartitionField& v);
json::Json to_json(const PartitionSpec& v);
json::Json to_json(const TableMeta& v);
void append_members(json::Json& out, const TableMeta& v);

std::expected<ColumnStats, std::string> column_stats_from_json(const json::Json& v);
std::expected<FileManifest, std::string> file_manifest_from_json(const json::Json& v);
std::expected<Transform, std::string> transform_from_json(const json::Json& v);
std::expected<PartitionField, std::string> partition_field_from_json(const json::Json& v);
std::expected<PartitionSpec, std::string> partition_spec_from_json(const json::Json& v);
// Absent keys take their defaults; a missing "table_id" gets a freshly generated one.
std::expected<TableMeta, std::string> table_meta_from_json(const json::Json& v);

}  // namespace vesk::table
