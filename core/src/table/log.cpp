/*
 * Table log encoding, replay and publication. Log entries and their actions are converted to and
 * from JSON; replay folds entries in order into a TableSnapshot of live files, manifests, schemas,
 * metadata and a row total. The path helpers accept only data-file names under the data/ directory
 * and, after resolving links, reject any result that leaves the real data directory. The writer
 * helpers choose the next version and publish an entry as a zero-padded JSON file through fs's
 * temp-file-then-no-replace path, so a version that another writer already holds reports false
 * rather than being overwritten.
 */
#include "table/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "arrow/dtype_arrow.h"
#include "container/reader.h"
#include "format/atlas.h"
#include "table/fs.h"
#include "table/record_io.h"
#include "table/vesk_table.h"

namespace vesk::table {

using json::Json;
using namespace record_io;

namespace {

constexpr uint64_t kU64Max = ~0ull;

struct OperationName {
  Operation op;
  std::string_view name;
};
constexpr OperationName kOperations[] = {
    {Operation::Create, "create"},
    {Operation::Append, "append"},
    {Operation::Delete, "delete"},
    {Operation::Compact, "compact"},
    {Operation::SchemaChange, "schema_change"},
    {Operation::Metadata, "metadata"},
};

// An unknown name fails with a message listing every name, e.g. "unknown variant `x`, expected one
// of `create`, `append`, `delete`, `compact`, `schema_change`, `metadata`".
JResult<Operation> operation_from_name(const std::string& name) {
  for (const auto& o : kOperations)
    if (o.name == name) return o.op;
  std::string expected;
  for (const auto& o : kOperations) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(o.name) + "`";
  }
  return std::unexpected("unknown variant `" + name + "`, expected one of " + expected);
}

CoreError version_limit_error(uint64_t version) {
  return CoreError::internal("table log is full: version " + std::to_string(version) +
                             " cannot be ordered by the log's eight-digit file names (highest version " +
                             std::to_string(kVersionLimit - 1) + ")");
}

std::string zero_padded(uint64_t v, int width) {
  char buf[32];
  // The width is a minimum, not a limit: version 42 at width 8 gives "00000042", and 12345 at
  // width 4 gives "12345", so data file names keep growing past four digits.
  std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string_view operation_name(Operation op) {
  for (const auto& o : kOperations)
    if (o.op == op) return o.name;
  return "append";
}

std::string log_file_name(uint64_t version) { return zero_padded(version, 8) + ".json"; }
std::string data_file_name(uint64_t version) { return "part-" + zero_padded(version, 4) + ".vesk"; }

// ---- records ----

Json to_json(const Action& v) {
  // The "type" tag and the record's own members share one flat object; action_from_json reads it
  // back from the same object.
  Json out = Json::object();
  if (const auto* schema = std::get_if<TableSchema>(&v)) {
    out["type"] = "schema";
    append_members(out, *schema);
  } else if (const auto* meta = std::get_if<TableMeta>(&v)) {
    out["type"] = "metadata";
    append_members(out, *meta);
  } else {
    out["type"] = "unknown";
  }
  return out;
}

Json to_json(const LogEntry& v) {
  Json out = Json::object();
  out["version"] = v.version;
  out["timestamp_ms"] = v.timestamp_ms;
  out["operation"] = std::string(operation_name(v.operation));
  out["data_files_added"] = string_array_to_json(v.data_files_added);
  out["data_files_removed"] = string_array_to_json(v.data_files_removed);
  // Empty manifest and action lists are left out; log_entry_from_json reads a missing array as
  // empty, so the round trip keeps them equal.
  if (!v.file_manifests.empty()) {
    Json manifests = Json::array();
    for (const auto& m : v.file_manifests) manifests.push_back(to_json(m));
    out["file_manifests"] = std::move(manifests);
  }
  if (!v.actions.empty()) {
    Json actions = Json::array();
    for (const auto& a : v.actions) actions.push_back(to_json(a));
    out["actions"] = std::move(actions);
  }
  out["row_count_delta"] = v.row_count_delta;
  out["metadata"] = string_map_to_json(v.metadata);
  return out;
}

std::expected<Action, std::string> action_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "internally tagged enum Action"));
  VESK_ASSIGN_OR_RETURN(std::string type, required_string(v, "type"));
  // The tag shares the object with the record's own keys, which ignore it as unknown.
  if (type == "schema") {
    VESK_ASSIGN_OR_RETURN(TableSchema schema, table_schema_from_json(v));
    return Action(std::move(schema));
  }
  if (type == "metadata") {
    VESK_ASSIGN_OR_RETURN(TableMeta meta, table_meta_from_json(v));
    return Action(std::move(meta));
  }
  // An unrecognised type is kept as UnknownAction rather than rejecting the whole entry; to_json
  // writes it back as type "unknown".
  return Action(UnknownAction{});
}

std::expected<LogEntry, std::string> log_entry_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct LogEntry"));
  LogEntry out;
  // version and timestamp_ms take the full uint64 range; the version is checked against
  // kVersionLimit only when publishing.
  VESK_ASSIGN_OR_RETURN(out.version, required_unsigned(v, "version", kU64Max));
  VESK_ASSIGN_OR_RETURN(out.timestamp_ms, required_unsigned(v, "timestamp_ms", kU64Max));
  VESK_ASSIGN_OR_RETURN(std::string op, required_string(v, "operation"));
  VESK_ASSIGN_OR_RETURN(out.operation, operation_from_name(op));
  VESK_ASSIGN_OR_RETURN(const Json* added, json::require(v, "data_files_added"));
  VESK_ASSIGN_OR_RETURN(out.data_files_added, string_array(*added, "data_files_added"));
  VESK_ASSIGN_OR_RETURN(const Json* removed, json::require(v, "data_files_removed"));
  VESK_ASSIGN_OR_RETURN(out.data_files_removed, string_array(*removed, "data_files_removed"));
  VESK_ASSIGN_OR_RETURN(const Json* manifests, optional_array(v, "file_manifests"));
  if (manifests) {
    out.file_manifests.reserve(manifests->size());
    for (const auto& m : *manifests) {
      VESK_ASSIGN_OR_RETURN(FileManifest fm, file_manifest_from_json(m));
      out.file_manifests.push_back(std::move(fm));
    }
  }
  VESK_ASSIGN_OR_RETURN(const Json* actions, optional_array(v, "actions"));
  if (actions) {
    out.actions.reserve(actions->size());
    for (const auto& a : *actions) {
      VESK_ASSIGN_OR_RETURN(Action action, action_from_json(a));
      out.actions.push_back(std::move(action));
    }
  }
  VESK_ASSIGN_OR_RETURN(const Json* delta, json::require(v, "row_count_delta"));
  VESK_ASSIGN_OR_RETURN(out.row_count_delta, json::as_signed(*delta, "row_count_delta"));
  // A null metadata value is treated like an absent one and leaves the map empty.
  if (const Json* meta = json::optional_non_null(v, "metadata")) {
    VESK_ASSIGN_OR_RETURN(out.metadata, string_map(*meta, "metadata"));
  }
  return out;
}

Result<std::string> serialize_log_entry(const LogEntry& entry) {
  auto text = json::serialize_pretty(to_json(entry));
  if (!text) return fail(CoreError::internal("serialize log entry: " + text.error()));
  return std::move(*text);
}

std::expected<LogEntry, std::string> parse_log_entry(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(Json parsed, json::parse_strict(text));
  return log_entry_from_json(parsed);
}

// ---- replay ----

std::optional<uint32_t> TableSnapshot::highest_schema_id() const {
  if (schemas.empty()) return std::nullopt;
  // The schema map is ordered by id, so its last key is the highest.
  return schemas.rbegin()->first;
}

std::optional<uint32_t> TableSnapshot::current_schema_id() const {
  // Metadata that names a current schema wins; otherwise the newest schema id is taken as current.
  if (meta && meta->current_schema_id) return meta->current_schema_id;
  return highest_schema_id();
}

const TableSchema* TableSnapshot::schema(uint32_t schema_id) const {
  auto it = schemas.find(schema_id);
  return it == schemas.end() ? nullptr : &it->second;
}

const TableSchema* TableSnapshot::current_schema() const {
  auto id = current_schema_id();
  return id ? schema(*id) : nullptr;
}

TableSnapshot replay(const std::vector<LogEntry>& entries, uint64_t as_of) {
  TableSnapshot snap;
  snap.version = as_of;
  // An empty log, or an as_of before the first entry, gives an empty snapshot that still carries
  // as_of as its version.
  if (entries.empty() || as_of < entries.front().version) return snap;
  for (const auto& e : entries) {
    // Stops at the first entry past as_of, so entries are expected in ascending version order.
    if (e.version > as_of) break;
    for (const auto& path : e.data_files_added) {
      snap.live_files.insert(path);
      // try_emplace gives a bare added file an empty manifest only when it has none; explicit
      // manifests below replace whatever is there.
      snap.manifests.try_emplace(path, FileManifest::empty(path));
    }
    for (const auto& m : e.file_manifests) {
      snap.live_files.insert(m.path);
      snap.manifests.insert_or_assign(m.path, m);
    }
    // Removals run after additions, so a file both added and removed in one entry ends up gone.
    for (const auto& path : e.data_files_removed) {
      snap.live_files.erase(path);
      snap.manifests.erase(path);
    }
    for (const auto& a : e.actions) {
      if (const auto* schema = std::get_if<TableSchema>(&a)) {
        // A schema with an id seen before replaces it; a metadata action replaces the whole
        // metadata, not single fields.
        snap.schemas.insert_or_assign(schema->schema_id, *schema);
      } else if (const auto* meta = std::get_if<TableMeta>(&a)) {
        snap.meta = *meta;
      }
    }
    // Wrapping keeps a forged delta from being undefined behaviour.
    snap.total_rows =
        static_cast<int64_t>(static_cast<uint64_t>(snap.total_rows) + static_cast<uint64_t>(e.row_count_delta));
    snap.timestamp_ms = e.timestamp_ms;
  }
  return snap;
}

Result<std::string> lexical_data_path(std::string_view root, std::string_view relative_path) {
  constexpr std::string_view kPrefix = "data/";
  // Needs the "data/" prefix and at least one character after it.
  bool ok = relative_path.substr(0, kPrefix.size()) == kPrefix && relative_path.size() > kPrefix.size();
  if (ok) {
    std::string_view rest = relative_path.substr(kPrefix.size());
    while (ok) {
      const size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      // Example: "data/a/b.vesk" passes; "data//x" and "data/x/" fail on an empty segment,
      // "data/../x" on "..", and any NUL byte fails too.
      if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
        ok = false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (!ok)
    return fail(CoreError::invalid_file("log names data file " + string_debug_text(relative_path) +
                                        " outside the table's data/ directory"));
  return fs::join(root, relative_path);
}

Result<std::string> real_data_dir(std::string_view root) {
  // An empty root means the working directory.
  VESK_ASSIGN_OR_RETURN(std::string real_root, fs::real_path(std::string(root.empty() ? "." : root)));
  std::string dir = fs::join(real_root, kDataDirName);
  // entry_info does not follow links, so a data directory that is a symbolic link fails the
  // directory check below.
  VESK_ASSIGN_OR_RETURN(std::optional<fs::EntryInfo> info, fs::entry_info(dir));
  if (!info) return fail(fs::missing_file_error(dir));
  if (!info->directory)
    return fail(CoreError::invalid_file("table data directory " + dir +
                                        " is a symbolic link or not a directory; the table layer reads, writes "
                                        "and deletes only inside the real table root"));
  return dir;
}

Result<std::string> resolve_data_path(std::string_view root, std::string_view relative_path) {
  VESK_ASSIGN_OR_RETURN(std::string lexical, lexical_data_path(root, relative_path));
  VESK_ASSIGN_OR_RETURN(std::string data_dir, real_data_dir(root));
  // The relative path without its leading directory name and slash is joined to the real data
  // directory and resolved again, so a link below it shows up in the result.
  const std::string joined = fs::join(data_dir, relative_path.substr(kDataDirName.size() + 1));
  auto real = fs::real_path(joined);
  if (!real) {
    // Name the file as the log and the caller know it.
    if (fs::missing_file_path(real.error())) return fail(fs::missing_file_error(lexical));
    return fail(real.error());
  }
  // The trailing slash in the prefix keeps a sibling such as "/t/data-old/x" from passing as
  // inside "/t/data".
  if (!real->starts_with(data_dir + "/"))
    return fail(CoreError::invalid_file("log names data file " + string_debug_text(relative_path) +
                                        " that leads outside the table's data/ directory (through a symbolic link)"));
  return std::move(*real);
}

// ---- writer helpers ----

namespace log_detail {

bool is_log_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Needs a "json" extension after a dot that is not the first character, so ".json" and the
  // ".tmp-..." temporaries (whose only dot is the first) are rejected.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock before the epoch reads as 0; later times are capped at kMaxTimestampMs.
  if (ts.tv_sec < 0) return 0;
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return std::min(ms, kMaxTimestampMs);
}

Result<uint64_t> next_version(const std::vector<LogEntry>& log) {
  // A fresh log starts at version 0.
  if (log.empty()) return 0;
  const uint64_t last = log.back().version;
  // The error names the version that cannot be written, last + 1, except when last is already the
  // uint64 maximum, where adding one would wrap to 0.
  if (last >= kVersionLimit - 1) return fail(version_limit_error(last == kU64Max ? last : last + 1));
  return last + 1;
}

Result<bool> try_publish(const VeskTable& table, const LogEntry& entry) {
  if (entry.version >= kVersionLimit) return fail(version_limit_error(entry.version));
  VESK_ASSIGN_OR_RETURN(std::string text, serialize_log_entry(entry));
  const std::string dir = table.log_dir();
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Temporaries of dead writers are reaped before each publication, so killed writers do not
  // accumulate files in the log directory.
  fs::remove_orphaned_temp_files(dir);
  VESK_ASSIGN_OR_RETURN(std::string tmp, fs::write_temp_file(dir, bytes));
  // cleanup unlinks the temporary name on every return: after a link it removes the spare name,
  // after Exists or an error the whole file.
  fs::RemoveOnExit cleanup(tmp);
  VESK_ASSIGN_OR_RETURN(fs::Publish published,
                        fs::publish_no_replace(tmp, fs::join(dir, log_file_name(entry.version))));
  // false means another writer committed this version first; the caller can replay and retry with
  // the next one.
  if (published == fs::Publish::Exists) return false;
  // After a rename the temporary name no longer exists, so there is nothing left to remove.
  if (published == fs::Publish::Moved) cleanup.release();
  // The directory is synced last so that the new entry's name is durable before true is returned.
  VESK_RETURN_IF_ERROR(fs::sync_dir(dir));
  return true;
}

}  // namespace log_detail

}  // namespace vesk::table
