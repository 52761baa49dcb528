// A versioned table: a directory of immutable data files and an append-only log of JSON
// entries, one per version. The table object holds only its root path; every operation reads
// the log afresh.
//
// Writers never overwrite each other: a version is claimed by giving a finished file its final
// name with an exclusive link, and a writer that loses the race retries with the next version.
// Data files are on stable storage before the entry naming them appears, and an entry appears
// whole or not at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/byte_io.h"
#include "format/error.h"
#include "txn/manifest.h"
#include "txn/schema.h"

namespace vesk::txn {

inline constexpr std::string_view kLogDirName = "_vesk_log";
inline constexpr std::string_view kDataDirName = "data";
// Eight-digit log file names keep file-name order equal to version order only below this.
inline constexpr uint64_t kVersionLimit = 100000000;

enum class Operation : uint8_t { Create, Append, Delete, Compact, SchemaChange, Metadata };
std::string_view operation_name(Operation op);

struct UnknownAction {
  bool operator==(const UnknownAction&) const = default;
};
// A schema or metadata change carried by a log entry; other kinds are read and ignored.
using Action = std::variant<TableSchema, TableMeta, UnknownAction>;

struct LogEntry {
  uint64_t version = 0;
  uint64_t timestamp_ms = 0;
  Operation operation = Operation::Append;
  std::vector<std::string> data_files_added;
  std::vector<std::string> data_files_removed;
  std::vector<FileManifest> file_manifests;
  std::vector<Action> actions;
  int64_t row_count_delta = 0;
  std::map<std::string, std::string> metadata;
  bool operator==(const LogEntry&) const = default;
};

json::Json to_json(const Action& v);
json::Json to_json(const LogEntry& v);
std::expected<Action, std::string> action_from_json(const json::Json& v);
std::expected<LogEntry, std::string> log_entry_from_json(const json::Json& v);
// The log file text: pretty JSON, two-space indent, no trailing newline.
Result<std::string> serialize_log_entry(const LogEntry& entry);
// Parses one log file; the error is the reader's message (not yet wrapped).
std::expected<LogEntry, std::string> parse_log_entry(std::string_view text);

// "00000042.json" and "part-0012.vesk".
std::string log_file_name(uint64_t version);
std::string data_file_name(uint64_t version);

// The state of a table after replaying its log up to an as-of version.
struct TableSnapshot {
  // Recorded schemas by schema_id. Kept sparse so that a large id in a log costs nothing.
  std::map<uint32_t, TableSchema> schemas;
  std::optional<TableMeta> meta;
  uint64_t version = 0;
  uint64_t timestamp_ms = 0;
  std::set<std::string> live_files;
  std::map<std::string, FileManifest> manifests;
  int64_t total_rows = 0;

  // meta.current_schema_id when set, else the highest recorded schema id, else none.
  std::optional<uint32_t> current_schema_id() const;
  // The highest recorded schema id, or none.
  std::optional<uint32_t> highest_schema_id() const;
  const TableSchema* schema(uint32_t schema_id) const;
  // The schema at the current schema id, or null when there is none or none is recorded there.
  const TableSchema* current_schema() const;
};

// Folds entries (in log order) into a snapshot, stopping at the first entry above `as_of`.
TableSnapshot replay(const std::vector<LogEntry>& entries, uint64_t as_of);

// The path of a data file named by the log, below `root`. Log paths are outside input: only
// "data/" followed by non-empty segments other than "." and ".." is accepted; anything else
// (absolute paths, URI schemes, escapes from data/) is InvalidFile.
Result<std::string> resolve_data_path(std::string_view root, std::string_view relative_path);

class VeskTable {
 public:
  // Creates the root, _vesk_log/ and data/ when missing; the log is not read.
  static Result<VeskTable> open(std::string root);
  // The table at `root`, creating nothing: a missing directory reads as an empty log.
  static VeskTable at(std::string root) { return VeskTable(std::move(root)); }

  const std::string& root() const { return root_; }
  std::string log_dir() const;
  std::string data_dir() const;

  // Every log entry in file-name order; an absent log directory is an empty log.
  Result<std::vector<LogEntry>> read_log() const;
  // Publishes one entry under its version's file name. An existing entry of that version is
  // never replaced: that is an Io error (EEXIST).
  Status write_log_entry(const LogEntry& entry) const;
  // The snapshot at the version of the last entry (0 when the log is empty).
  Result<TableSnapshot> snapshot() const;

  // Writes the container as a new data file and commits an "append" ("create" at version 0)
  // entry for it; returns the version. Concurrent writers each get their own version.
  Result<uint64_t> append(ByteSpan container) const;
  Result<std::optional<uint64_t>> current_version() const;
  // The root joined with each live file's relative path, in byte order of those paths.
  Result<std::vector<std::string>> live_files() const;
  Result<std::optional<TableSchema>> current_schema() const;
  // Column name -> field_id of the current schema; a later field of the same name wins.
  Result<std::map<std::string, uint32_t>> field_ids_for_current_schema() const;

  // Schema changes (evolution.cpp). Both validate against the parent schema before writing.
  Result<uint64_t> evolve_schema(TableSchema schema) const;
  Result<uint64_t> evolve_schema_with_options(TableSchema schema, EvolveOptions options) const;

 private:
  explicit VeskTable(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Helpers shared by the writers of the table layer.
namespace log_detail {
// Wall-clock milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();
// The version after the last entry in file-name order (0 for an empty log), or an error when it
// would leave the range the log's file names can order.
Result<uint64_t> next_version(const std::vector<LogEntry>& log);
// Publishes an entry; false when its version already has an entry (another writer won).
Result<bool> try_publish(const VeskTable& table, const LogEntry& entry);
}  // namespace log_detail

}  // namespace vesk::txn
