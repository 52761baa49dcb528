// Targets for the table layer's JSON records (log entries, schemas, manifests, table metadata)
// and for replaying a log into a snapshot and planning scans from it.
#include <arrow/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "format/json_util.h"
#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "table/log.h"
#include "table/vesk_table.h"
#include "table/manifest.h"
#include "table/scan.h"
#include "table/schema.h"

namespace vesk::fuzz {
namespace {

// Views the input bytes as text without copying, so the view is valid only while data is.
std::string_view as_text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A record that reads must write back to text that reads to the same record.
template <class T, class FromJson>
void check_record_round_trip(std::string_view target, const T& record, FromJson from_json) {
  using table::to_json;
  // Goes through text rather than passing the JSON value straight back, so both the compact
  // serializer and the strict parser see the record.
  auto text = json::serialize_compact(to_json(record));
  if (!text) fuzz_fail(target, "a record that reads does not serialize: " + text.error());
  auto json = json::parse_strict(*text);
  if (!json) fuzz_fail(target, "serialized record is no JSON: " + json.error() + "\n" + *text);
  auto again = from_json(*json);
  if (!again) fuzz_fail(target, "serialized record does not read back: " + again.error() + "\n" + *text);
  // Only operator== is required of the record type.
  if (!(*again == record)) fuzz_fail(target, "record changes through write and read:\n" + *text);
}

}  // namespace

int fuzz_log_entry(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "log_entry";
  // A parse failure is an ordinary rejection, not a fault; only entries that read are checked.
  auto entry = table::parse_log_entry(as_text(data, size));
  if (!entry) return 0;
  auto text = table::serialize_log_entry(*entry);
  if (!text) fuzz_fail(kName, "an entry that reads does not serialize: " + text.error().debug());
  auto again = table::parse_log_entry(*text);
  if (!again) fuzz_fail(kName, "serialized entry does not read back: " + again.error() + "\n" + *text);
  if (!(*again == *entry)) fuzz_fail(kName, "entry changes through write and read:\n" + *text);
  return 0;
}

int fuzz_schema_record(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "schema_record";
  // The input must be strict JSON first; the same value is then offered to both readers
  // independently, since one document may read as a schema and as a field.
  auto json = json::parse_strict(as_text(data, size));
  if (!json) return 0;
  if (auto schema = table::table_schema_from_json(*json))
    check_record_round_trip(kName, *schema, table::table_schema_from_json);
  if (auto field = table::schema_field_from_json(*json))
    check_record_round_trip(kName, *field, table::schema_field_from_json);
  return 0;
}

int fuzz_manifest_record(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "manifest_record";
  auto json = json::parse_strict(as_text(data, size));
  if (!json) return 0;
  // Each of the three readers is tried on the same JSON, and every one that accepts it must
  // round-trip.
  if (auto manifest = table::file_manifest_from_json(*json))
    check_record_round_trip(kName, *manifest, table::file_manifest_from_json);
  if (auto meta = table::table_meta_from_json(*json)) check_record_round_trip(kName, *meta, table::table_meta_from_json);
  if (auto stats = table::column_stats_from_json(*json))
    check_record_round_trip(kName, *stats, table::column_stats_from_json);
  return 0;
}

int fuzz_table_replay(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "table_replay";
  // Input: the log's entries in file order, separated by NUL bytes (which JSON text cannot hold).
  std::vector<table::LogEntry> log;
  const std::string_view input = as_text(data, size);
  // Using <= makes a trailing NUL give a final empty segment that must itself parse; for "a\0" the
  // segments are "a" and "", and an empty input is one empty entry.
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    auto entry = table::parse_log_entry(input.substr(start, end - start));
    if (!entry) return 0;  // a log with an unreadable entry is refused as a whole
    log.push_back(std::move(*entry));
    start = end + 1;
  }
  // The log is never empty here, because at least one segment is parsed and any failure returned
  // early; the snapshot is replayed as of the last entry's version, then the first's.
  for (uint64_t as_of : {log.back().version, log.front().version}) {
    const table::TableSnapshot snapshot = table::replay(log, as_of);
    (void)snapshot.current_schema_id();
    (void)snapshot.highest_schema_id();
    const table::TableSchema* target = snapshot.current_schema();
    for (const auto& path : snapshot.live_files) {
      // Every live path is resolved against the fixed root "/table", and any result must start
      // with "/table/data/"; rfind at position 0 is a prefix test.
      auto resolved = table::resolve_data_path("/table", path);
      if (resolved && resolved->rfind("/table/data/", 0) != 0)
        fuzz_fail(kName, "a data path resolves outside data/: " + *resolved);
      auto found = snapshot.manifests.find(path);
      // Planning needs both a current schema and a manifest for the file; files missing either are
      // only path-checked.
      if (!target || found == snapshot.manifests.end()) continue;
      const table::FileManifest& manifest = found->second;
      // A file with no schema id plans against a null stamped schema.
      const table::TableSchema* stamped = manifest.schema_id ? snapshot.schema(*manifest.schema_id) : nullptr;
      for (const auto& field : target->fields) (void)table::stats_for_field(manifest, field.field_id, field.name);
      auto plan = table::build_projection_plan(*target, stamped);
      if (!plan) continue;
      // A plan that builds holds exactly one entry per field of the current schema.
      if (plan->entries.size() != target->fields.size()) fuzz_fail(kName, "plan has another field count");
      for (const auto& entry : plan->entries) {
        const auto* fill = std::get_if<table::FillEntry>(&entry);
        if (!fill || !fill->default_value) continue;
        // Only fill entries that carry a default are materialized, at a fixed three rows, and
        // passed to check_array.
        auto column = table::fill_with_default(*fill->default_value, fill->target_dtype, 3);
        if (column) check_array(kName, **column);
      }
    }
  }
  return 0;
}

}  // namespace vesk::fuzz
