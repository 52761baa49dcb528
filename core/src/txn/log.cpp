/*
 * Converts log entries and their actions to and from JSON, replays a version-sorted list of
 * entries into a snapshot, and builds the table's operations on top of these. Every query starts
 * from read_log, which parses each ".json" file in name order, and then replays that list up to
 * its last version. Writers build an entry and hand it to try_publish, which writes it to a
 * temporary file and links it to the version's file name without replacing anything, so a lost
 * race comes back as false instead of an overwrite. append first claims a version-named data file
 * in the same way, then retries its entry at later versions until one is published.
 */
#include "txn/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "container/footer_checks.h"
#include "format/atlas.h"
#include "txn/fs.h"
#include "txn/record_io.h"

namespace vesk::txn {

using json::Json;
using namespace record_io;

namespace {

// Passed as the upper bound to required_unsigned, so version and timestamp accept any 64-bit
// value.
constexpr uint64_t kU64Max = ~0ull;

struct OperationName {
  Operation op;
  std::string_view name;
};
// One table serves both directions: operation_name looks up a name here, and operation_from_name
// looks up an operation here, listing every accepted name in its error.
constexpr OperationName kOperations[] = {
    {Operation::Create, "create"},
    {Operation::Append, "append"},
    {Operation::Delete, "delete"},
    {Operation::Compact, "compact"},
    {Operation::SchemaChange, "schema_change"},
    {Operation::Metadata, "metadata"},
};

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

// Only names whose extension is exactly "json" are log entries; temporary files never are.
bool is_log_file_name(std::string_view name) {
  // rfind takes the last dot, so "a.json.tmp" fails; dot > 0 rejects a name that is only ".json".
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// read_log sorts file names as strings, which orders versions only while every name has the same
// width; a wider name such as 100000000.json would sort before 99999999.json.
CoreError version_limit_error(uint64_t version) {
  return CoreError::internal("table log is full: version " + std::to_string(version) +
                             " cannot be ordered by the log's eight-digit file names (highest version " +
                             std::to_string(kVersionLimit - 1) + ")");
}

// The width is a minimum: zero_padded(12345, 4) gives "12345".
std::string zero_padded(uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// An Operation that is not in the table falls back to "append".
std::string_view operation_name(Operation op) {
  for (const auto& o : kOperations)
    if (o.op == op) return o.name;
  return "append";
}

// For example, version 7 gives 00000007.json here and part-0007.vesk in data_file_name.
std::string log_file_name(uint64_t version) { return zero_padded(version, 8) + ".json"; }
std::string data_file_name(uint64_t version) { return "part-" + zero_padded(version, 4) + ".vesk"; }

// ---- records ----

Json to_json(const Action& v) {
  // The action is internally tagged: "type" sits beside the record's own members in one object,
  // and any alternative other than schema or metadata is written as the tag alone.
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
  // Empty manifest and action arrays are left out, and log_entry_from_json reads an absent array
  // as empty.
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

// An unrecognized type decodes to UnknownAction instead of an error, and replay passes over it.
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
  return Action(UnknownAction{});
}

std::expected<LogEntry, std::string> log_entry_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct LogEntry"));
  LogEntry out;
  // No version limit is checked when reading; only the writers enforce kVersionLimit.
  VESK_ASSIGN_OR_RETURN(out.version, required_unsigned(v, "version", kU64Max));
  VESK_ASSIGN_OR_RETURN(out.timestamp_ms, required_unsigned(v, "timestamp_ms", kU64Max));
  VESK_ASSIGN_OR_RETURN(std::string op, required_string(v, "operation"));
  VESK_ASSIGN_OR_RETURN(out.operation, operation_from_name(op));
  // data_files_added and data_files_removed must be present even when empty, while file_manifests,
  // actions and a null or absent metadata may be omitted.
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
  // rbegin gives the last key of schemas, which is the highest id.
  if (schemas.empty()) return std::nullopt;
  return schemas.rbegin()->first;
}

std::optional<uint32_t> TableSnapshot::current_schema_id() const {
  // A meta that names a schema wins. Without meta, or without an id in it, the highest id is
  // current. The named id may be missing from schemas, and then current_schema returns null.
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

// The entries must already be in version order, because the loop stops at the first entry past
// as_of. Within one entry, additions apply first, then manifests, then removals, then actions, so
// a path that one entry both adds and removes ends up absent.
TableSnapshot replay(const std::vector<LogEntry>& entries, uint64_t as_of) {
  TableSnapshot snap;
  snap.version = as_of;
  // An as_of below the first entry's version yields an empty snapshot that is still stamped with
  // as_of.
  if (entries.empty() || as_of < entries.front().version) return snap;
  for (const auto& e : entries) {
    if (e.version > as_of) break;
    for (const auto& path : e.data_files_added) {
      snap.live_files.insert(path);
      // try_emplace keeps any manifest the path already has; only an entry in file_manifests
      // replaces it.
      snap.manifests.try_emplace(path, FileManifest::empty(path));
    }
    for (const auto& m : e.file_manifests) {
      snap.live_files.insert(m.path);
      snap.manifests.insert_or_assign(m.path, m);
    }
    for (const auto& path : e.data_files_removed) {
      snap.live_files.erase(path);
      snap.manifests.erase(path);
    }
    for (const auto& a : e.actions) {
      if (const auto* schema = std::get_if<TableSchema>(&a)) {
        // A later schema with the same schema_id replaces the earlier one, and the last metadata
        // action replaces meta as a whole.
        snap.schemas.insert_or_assign(schema->schema_id, *schema);
      } else if (const auto* meta = std::get_if<TableMeta>(&a)) {
        snap.meta = *meta;
      }
    }
    // Wrapping keeps a forged delta from being undefined behaviour.
    snap.total_rows =
        static_cast<int64_t>(static_cast<uint64_t>(snap.total_rows) + static_cast<uint64_t>(e.row_count_delta));
    // The snapshot carries the timestamp of the last entry it applied.
    snap.timestamp_ms = e.timestamp_ms;
  }
  return snap;
}

// The path must be data/ followed by one or more segments, none empty, "." or "..", and none
// containing NUL. data/part-0001.vesk passes; data/, data//x, data/../x and data/a/ all fail, the
// last because a trailing slash leaves an empty segment.
Result<std::string> resolve_data_path(std::string_view root, std::string_view relative_path) {
  constexpr std::string_view kPrefix = "data/";
  bool ok = relative_path.substr(0, kPrefix.size()) == kPrefix && relative_path.size() > kPrefix.size();
  if (ok) {
    std::string_view rest = relative_path.substr(kPrefix.size());
    while (ok) {
      const size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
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

// ---- writer helpers ----

namespace log_detail {

// The result is wall-clock milliseconds since the epoch. A clock set before 1970 returns 0, so the
// unsigned multiply never sees a negative value.
uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// An empty log starts at version 0. Otherwise the last version plus one must stay below
// kVersionLimit: a last of kVersionLimit - 2 gives kVersionLimit - 1, and a last of kVersionLimit
// - 1 fails. The error names last + 1 except at the u64 maximum, where the addition would wrap to
// 0.
Result<uint64_t> next_version(const std::vector<LogEntry>& log) {
  if (log.empty()) return 0;
  const uint64_t last = log.back().version;
  if (last >= kVersionLimit - 1) return fail(version_limit_error(last == kU64Max ? last : last + 1));
  return last + 1;
}

// A version whose file already exists yields false, not an error, so callers can retry at another
// version.
Result<bool> try_publish(const VeskTable& table, const LogEntry& entry) {
  if (entry.version >= kVersionLimit) return fail(version_limit_error(entry.version));
  VESK_ASSIGN_OR_RETURN(std::string text, serialize_log_entry(entry));
  const std::string dir = table.log_dir();
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Temporaries left by dead writers are cleared before this writer adds its own.
  fs::remove_orphaned_temp_files(dir);
  VESK_ASSIGN_OR_RETURN(std::string tmp, fs::write_temp_file(dir, bytes));
  // The guard drops the temporary name on every exit path. After a link, that name is only a
  // second name of the published entry.
  fs::RemoveOnExit cleanup(tmp);
  VESK_ASSIGN_OR_RETURN(fs::Publish published,
                        fs::publish_no_replace(tmp, fs::join(dir, log_file_name(entry.version))));
  if (published == fs::Publish::Exists) return false;
  // After a move the temporary name no longer exists, so the guard is released and removes
  // nothing.
  if (published == fs::Publish::Moved) cleanup.release();
  // The entry's bytes were flushed by write_temp_file; this sync makes its new name durable before
  // success is reported.
  VESK_RETURN_IF_ERROR(fs::sync_dir(dir));
  return true;
}

}  // namespace log_detail

// ---- table operations ----

Result<VeskTable> VeskTable::open(std::string root) {
  VeskTable table(std::move(root));
  VESK_RETURN_IF_ERROR(fs::create_dir_all(table.log_dir()));
  VESK_RETURN_IF_ERROR(fs::create_dir_all(table.data_dir()));
  return table;
}

std::string VeskTable::log_dir() const { return fs::join(root_, kLogDirName); }
std::string VeskTable::data_dir() const { return fs::join(root_, kDataDirName); }

Result<std::vector<LogEntry>> VeskTable::read_log() const {
  const std::string dir = log_dir();
  std::vector<LogEntry> entries;
  // A missing log directory reads as an empty log and is not an error.
  if (!fs::exists(dir)) return entries;
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, fs::list_dir(dir));
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !is_log_file_name(n); }),
              names.end());
  // A plain string sort matches version order because writers refuse versions at kVersionLimit,
  // which keeps every name eight digits wide.
  std::sort(names.begin(), names.end());
  entries.reserve(names.size());
  for (const auto& name : names) {
    const std::string path = fs::join(dir, name);
    VESK_ASSIGN_OR_RETURN(Bytes bytes, fs::read_file(path));
    auto entry = parse_log_entry(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // One unreadable or malformed entry fails the whole read; no entry is skipped.
    if (!entry) return fail(CoreError::invalid_file("bad log entry " + path + ": " + entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Status VeskTable::write_log_entry(const LogEntry& entry) const {
  VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(*this, entry));
  if (!published) return fail(CoreError::io(EEXIST));
  return {};
}

Result<TableSnapshot> VeskTable::snapshot() const {
  VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
  // An empty log replays to an empty snapshot at version 0.
  const uint64_t as_of = log.empty() ? 0 : log.back().version;
  return replay(log, as_of);
}

Result<uint64_t> VeskTable::append(ByteSpan container) const {
  // Only a container may become a live file: anything else would break every later scan.
  if (auto footer = read_footer(container); !footer) {
    const CoreError& e = footer.error();
    // Other error kinds are rewrapped as InvalidFile, using their text or, when that is empty,
    // their display form, so every rejected container reports the same kind.
    if (e.kind() == ErrorKind::InvalidFile) return fail(e);
    return fail(CoreError::invalid_file(e.text().empty() ? e.display() : e.text()));
  }
  const std::string dir = data_dir();
  fs::remove_orphaned_temp_files(dir);
  // The bytes go to stable storage under a temporary name first; a version is claimed by
  // linking that finished file to the version's data file name. The temporary name stays
  // until the entry is published: while it exists, the claimed file has a second link, which
  // tells a vacuum running beside this append that the file is still on its way into the log.
  VESK_ASSIGN_OR_RETURN(std::string hold, fs::write_temp_file(dir, container));
  fs::RemoveOnExit release_hold(hold);
  // hold is the temporary name and claimed is the version-named file owned so far. Each pass
  // publishes from whichever name still holds the bytes: the hold while it exists, otherwise
  // claimed.
  bool have_hold = true;
  std::string claimed;  // the version-named data file this append owns so far
  VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
  VESK_ASSIGN_OR_RETURN(uint64_t version, log_detail::next_version(log));
  for (;;) {
    if (version >= kVersionLimit) return fail(version_limit_error(version));
    const std::string name = data_file_name(version);
    const std::string target = fs::join(dir, name);
    VESK_ASSIGN_OR_RETURN(fs::Publish claim, fs::publish_no_replace(have_hold ? hold : claimed, target));
    // Exists means another file already has this data name, so the version is bumped and the claim
    // is retried without reading the log.
    if (claim == fs::Publish::Exists) {
      // Another writer's file (or one left by a crash): never reuse it.
      ++version;
      continue;
    }
    // A move consumes its source. The first move consumes the hold, which disables its guard;
    // after that, each later claim moves the claimed file itself from one version name to the
    // next.
    if (claim == fs::Publish::Moved) {
      // No hard links here: the source name is gone with the move.
      if (have_hold) {
        release_hold.release();
        have_hold = false;
        if (!claimed.empty()) fs::remove_quietly(claimed);
      }
    } else if (!claimed.empty()) {
      fs::remove_quietly(claimed);  // the name of a version another writer won
    }
    // From here on a failure leaves the claimed file unreferenced.
    claimed = target;
    // The data file's new name is made durable before any entry that names it can be published.
    VESK_RETURN_IF_ERROR(fs::sync_dir(dir));

    // The schema in force once the data file exists stamps its manifest.
    VESK_ASSIGN_OR_RETURN(log, read_log());
    // This refreshed log is also what next_version uses if the entry then loses its race.
    const TableSnapshot snap = replay(log, log.empty() ? 0 : log.back().version);
    DerivedManifest derived =
        derive_manifest(std::string(kDataDirName) + "/" + name, container, snap.current_schema_id());

    LogEntry entry;
    entry.version = version;
    entry.timestamp_ms = log_detail::now_ms();
    // Only version 0 is recorded as a create; every other version is an append.
    entry.operation = version == 0 ? Operation::Create : Operation::Append;
    entry.data_files_added.push_back(derived.manifest.path);
    entry.file_manifests.push_back(std::move(derived.manifest));
    // row_count is unsigned, and counts above INT64_MAX are clamped so the delta never turns
    // negative.
    entry.row_count_delta = static_cast<int64_t>(std::min<uint64_t>(derived.row_count, INT64_MAX));
    VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(*this, entry));
    if (published) return version;
    // Another writer committed this version first: carry the data file to a later one.
    VESK_ASSIGN_OR_RETURN(uint64_t after_log, log_detail::next_version(log));
    // The next try goes past both this version and the log as last read. For example, losing at
    // version 5 when that log ended at 7 gives max(6, 8) = 8, and the data file is then re-claimed
    // under part-0008.
    version = std::max(version + 1, after_log);
  }
}

Result<std::optional<uint64_t>> VeskTable::current_version() const {
  VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
  // An empty log has no version, which differs from version 0.
  if (log.empty()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(log.back().version);
}

Result<std::vector<std::string>> VeskTable::live_files() const {
  VESK_ASSIGN_OR_RETURN(TableSnapshot snap, snapshot());
  std::vector<std::string> out;
  out.reserve(snap.live_files.size());
  for (const auto& rel : snap.live_files) {
    // Each path goes through resolve_data_path, so a single entry naming a path outside data/
    // fails the whole listing.
    VESK_ASSIGN_OR_RETURN(std::string path, resolve_data_path(root_, rel));
    out.push_back(std::move(path));
  }
  return out;
}

Result<std::optional<TableSchema>> VeskTable::current_schema() const {
  VESK_ASSIGN_OR_RETURN(TableSnapshot snap, snapshot());
  const TableSchema* schema = snap.current_schema();
  if (schema == nullptr) return std::optional<TableSchema>{};
  return std::optional<TableSchema>(*schema);
}

Result<std::map<std::string, uint32_t>> VeskTable::field_ids_for_current_schema() const {
  VESK_ASSIGN_OR_RETURN(std::optional<TableSchema> schema, current_schema());
  std::map<std::string, uint32_t> out;
  if (schema)
    for (const auto& f : schema->fields) out.insert_or_assign(f.name, f.field_id);
  return out;
}

}  // namespace vesk::txn
