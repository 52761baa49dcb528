// The table's log: the entry records and their JSON form, the replay that folds entries into a
// snapshot, the resolution of the data paths entries name, and the helpers writers publish with.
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
#include "table/manifest.h"
#include "table/schema.h"

namespace vesk::table {

class VeskTable;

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

// The path of a data file named by the log, below `root`, as text: only "data/" followed by
// non-empty segments other than "." and ".." is accepted; anything else (absolute paths, URI
// schemes, escapes from data/) is InvalidFile. Nothing on disk is consulted.
Result<std::string> lexical_data_path(std::string_view root, std::string_view relative_path);

// The file a log path names, for opening it: the canonical path (every link resolved) of an
// existing file inside the real data directory of the table. Log paths are outside input, and
// so is anything placed in the directory: a path that leaves data/ as text or through a link,
// and a data/ that is itself a link, are InvalidFile; a missing file is an Io error (ENOENT)
// naming it (fs::missing_file_path). Every read of a data file goes through this.
Result<std::string> resolve_data_path(std::string_view root, std::string_view relative_path);

// The canonical path of the table's data directory, refusing one that is a symbolic link or
// not a directory (InvalidFile): nothing is ever written to or deleted from outside the real
// table root. A missing data/ is an Io error (ENOENT).
Result<std::string> real_data_dir(std::string_view root);

// Helpers shared by the writers of the table layer.
namespace log_detail {
// Only names whose extension is exactly "json" are log entries; temporary files never are.
bool is_log_file_name(std::string_view name);
// The last millisecond of the year 9999 (UTC): commit times are kept at or below it, so that
// every stored time converts to a calendar date.
inline constexpr uint64_t kMaxTimestampMs = 253402300799999ull;
// Wall-clock milliseconds since the Unix epoch; 0 before it, kMaxTimestampMs past it.
uint64_t now_ms();
// The version after the last entry in file-name order (0 for an empty log), or an error when it
// would leave the range the log's file names can order.
Result<uint64_t> next_version(const std::vector<LogEntry>& log);
// Publishes an entry; false when its version already has an entry (another writer won).
Result<bool> try_publish(const VeskTable& table, const LogEntry& entry);
}  // namespace log_detail

}  // namespace vesk::table
