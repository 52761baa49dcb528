#include "txn/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "arrow/dtype_arrow.h"
#include "container/reader.h"
#include "format/atlas.h"
#include "txn/fs.h"
#include "txn/record_io.h"

namespace vesk::txn {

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
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

CoreError version_limit_error(uint64_t version) {
  return CoreError::internal("table log is full: version " + std::to_string(version) +
                             " cannot be ordered by the log's eight-digit file names (highest version " +
                             std::to_string(kVersionLimit - 1) + ")");
}

std::string zero_padded(uint64_t v, int width) {
  char buf[32];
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
  return Action(UnknownAction{});
}

std::expected<LogEntry, std::string> log_entry_from_json(const Json& v) {
  VESK_RETURN_IF_ERROR(expect_object(v, "struct LogEntry"));
  LogEntry out;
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
  return schemas.rbegin()->first;
}

std::optional<uint32_t> TableSnapshot::current_schema_id() const {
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
  if (entries.empty() || as_of < entries.front().version) return snap;
  for (const auto& e : entries) {
    if (e.version > as_of) break;
    for (const auto& path : e.data_files_added) {
      snap.live_files.insert(path);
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

Result<std::string> real_data_dir(std::string_view root) {
  VESK_ASSIGN_OR_RETURN(std::string real_root, fs::real_path(std::string(root.empty() ? "." : root)));
  const std::string dir = fs::join(real_root, kDataDirName);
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
  const std::string joined = fs::join(data_dir, relative_path.substr(kDataDirName.size() + 1));
  auto real = fs::real_path(joined);
  if (!real) {
    // Name the file as the log and the caller know it.
    if (fs::missing_file_path(real.error())) return fail(fs::missing_file_error(lexical));
    return fail(real.error());
  }
  if (!real->starts_with(data_dir + "/"))
    return fail(CoreError::invalid_file("log names data file " + string_debug_text(relative_path) +
                                        " that leads outside the table's data/ directory (through a symbolic link)"));
  return std::move(*real);
}

// ---- writer helpers ----

namespace log_detail {

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return std::min(ms, kMaxTimestampMs);
}

Result<uint64_t> next_version(const std::vector<LogEntry>& log) {
  if (log.empty()) return 0;
  const uint64_t last = log.back().version;
  if (last >= kVersionLimit - 1) return fail(version_limit_error(last == kU64Max ? last : last + 1));
  return last + 1;
}

Result<bool> try_publish(const VeskTable& table, const LogEntry& entry) {
  if (entry.version >= kVersionLimit) return fail(version_limit_error(entry.version));
  VESK_ASSIGN_OR_RETURN(std::string text, serialize_log_entry(entry));
  const std::string dir = table.log_dir();
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  fs::remove_orphaned_temp_files(dir);
  VESK_ASSIGN_OR_RETURN(std::string tmp, fs::write_temp_file(dir, bytes));
  fs::RemoveOnExit cleanup(tmp);
  VESK_ASSIGN_OR_RETURN(fs::Publish published,
                        fs::publish_no_replace(tmp, fs::join(dir, log_file_name(entry.version))));
  if (published == fs::Publish::Exists) return false;
  if (published == fs::Publish::Moved) cleanup.release();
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

namespace {

// The version a log file's name gives ("00000042.json" -> 42), or none for another name.
std::optional<uint64_t> version_of_name(std::string_view name) {
  const std::string_view stem = name.substr(0, name.rfind('.'));
  if (stem.empty() || stem.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Result<std::vector<std::string>> list_log_names(const std::string& dir) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, fs::list_dir(dir));
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !is_log_file_name(n); }),
              names.end());
  return names;
}

bool has_gap(const std::vector<std::string>& names) {
  std::vector<uint64_t> versions;
  for (const auto& n : names)
    if (auto v = version_of_name(n)) versions.push_back(*v);
  std::sort(versions.begin(), versions.end());
  for (size_t i = 0; i < versions.size(); ++i)
    if (versions[i] != i) return true;
  return false;
}

}  // namespace

Result<std::vector<LogEntry>> VeskTable::read_log() const {
  const std::string dir = log_dir();
  std::vector<LogEntry> entries;
  if (!fs::exists(dir)) return entries;
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_log_names(dir));
  // Writers publish version N only after reading every version below it, so versions below the
  // highest one listed existed before this listing ended. A listing that raced with new
  // entries may still have missed some: a gap makes a second listing, which holds every entry
  // up to that highest version (gaps left by crashed writers of earlier releases stay gaps).
  if (has_gap(names)) {
    std::optional<uint64_t> highest;
    for (const auto& n : names)
      if (auto v = version_of_name(n)) highest = std::max(highest.value_or(0), *v);
    VESK_ASSIGN_OR_RETURN(std::vector<std::string> again, list_log_names(dir));
    std::set<std::string> known(names.begin(), names.end());
    for (auto& n : again) {
      const auto v = version_of_name(n);
      if (!known.contains(n) && v && highest && *v <= *highest) names.push_back(std::move(n));
    }
  }
  std::sort(names.begin(), names.end());
  entries.reserve(names.size());
  std::map<uint64_t, std::string> claimed;  // version -> the file that holds it
  for (const auto& name : names) {
    const std::string path = fs::join(dir, name);
    VESK_ASSIGN_OR_RETURN(Bytes bytes, fs::read_file(path));
    auto entry = parse_log_entry(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!entry) return fail(CoreError::invalid_file("bad log entry " + path + ": " + entry.error()));
    // The file name is the version's claim: an entry under another name, or a second file of
    // one version, would let two writers' decisions count as one version.
    const auto named = version_of_name(name);
    if (!named || *named != entry->version)
      return fail(CoreError::invalid_file("bad log entry " + path + ": it records version " +
                                          std::to_string(entry->version) + " but its file name does not"));
    if (auto [it, fresh] = claimed.emplace(entry->version, path); !fresh)
      return fail(CoreError::invalid_file("bad log entry " + path + ": version " + std::to_string(entry->version) +
                                          " is also claimed by " + it->second));
    entries.push_back(std::move(*entry));
  }
  // Version order, which is file-name order for the log's own eight-digit names.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.version < b.version; });
  return entries;
}

Status VeskTable::write_log_entry(const LogEntry& entry) const {
  VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(*this, entry));
  if (!published) return fail(CoreError::io(EEXIST));
  return {};
}

Result<TableSnapshot> VeskTable::snapshot() const {
  VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
  const uint64_t as_of = log.empty() ? 0 : log.back().version;
  return replay(log, as_of);
}

namespace {

std::string dtype_text(DType t) { return std::string(dtype_variant_name(t)); }

// Whether a decoded container can become a live file under `schema`: a scan of it, stamped with
// that schema, must read every field and lose no column.
Status check_against_schema(const arrow::RecordBatch& batch, const TableSchema& schema) {
  auto refuse = [](const std::string& what) {
    return fail(CoreError::schema_evolution("append does not match the table schema: " + what));
  };
  const auto& file = *batch.schema();
  std::set<std::string> known;
  for (const SchemaField& f : schema.fields) {
    known.insert(f.name);
    const std::string field = "field_id " + std::to_string(f.field_id) + " ('" + f.name + "')";
    const int index = file.GetFieldIndex(f.name);
    if (index < 0) {
      if (file.GetFieldByName(f.name)) return refuse(field + " appears more than once in the container");
      return refuse(field + " of dtype " + dtype_text(f.dtype) + " is missing from the container");
    }
    const auto& type = *file.field(index)->type();
    if (arrow_type_supported(type)) {
      const DType have = dtype_for_arrow(type);
      if (have != f.dtype && !is_permitted_promotion(have, f.dtype))
        return refuse(field + " is " + dtype_text(have) + " in the container but " + dtype_text(f.dtype) +
                      " in the table; " + dtype_text(have) + " \xE2\x86\x92 " + dtype_text(f.dtype) +
                      " is not a permitted promotion");
    }
    const int64_t nulls = batch.column(index)->null_count();
    if (!f.nullable && nulls > 0)
      return refuse(field + " is non-nullable but the container holds " + std::to_string(nulls) + " nulls in it");
  }
  for (const auto& field : file.fields())
    if (!known.contains(field->name()))
      return refuse("column '" + field->name() +
                    "' of the container is not in the table schema, so its values "
                    "would never be read; evolve the schema first");
  return {};
}

// Gives the finished file `source` a data file name of `version`: part-N.vesk, or when that is
// taken (another writer's file, or one left by a crash), part-N-K.vesk. The version is decided
// by the log alone, never by which names are free.
Result<std::pair<std::string, fs::Publish>> claim_data_name(const std::string& dir, const std::string& source,
                                                            uint64_t version) {
  const std::string base = data_file_name(version);
  const std::string stem = base.substr(0, base.size() - 5);
  for (uint32_t k = 0; k < 10000; ++k) {
    const std::string name = k == 0 ? base : stem + "-" + std::to_string(k) + ".vesk";
    VESK_ASSIGN_OR_RETURN(fs::Publish claim, fs::publish_no_replace(source, fs::join(dir, name)));
    if (claim != fs::Publish::Exists) return std::make_pair(name, claim);
  }
  return fail(CoreError::io(EEXIST));
}

}  // namespace

Result<uint64_t> VeskTable::append(ByteSpan container) const {
  // Only a container that decodes may become a live file: anything else would break every
  // later scan. Decoding checks every block (and its checksum) before anything is written.
  auto decoded = read_container(container);
  if (!decoded) {
    const CoreError& e = decoded.error();
    if (e.kind() == ErrorKind::InvalidFile) return fail(e);
    return fail(CoreError::invalid_file(e.text().empty() ? e.display() : e.text()));
  }
  VESK_ASSIGN_OR_RETURN(const std::string dir, real_data_dir(root_));
  fs::remove_orphaned_temp_files(dir);
  // The bytes go to stable storage under a temporary name first, then get a data file name.
  // The temporary name stays until the entry is published: while it exists, the file has a
  // second link, which tells a vacuum running beside this append that the file is still on its
  // way into the log.
  VESK_ASSIGN_OR_RETURN(std::string hold, fs::write_temp_file(dir, container));
  fs::RemoveOnExit release_hold(hold);
  bool have_hold = true;
  std::string claimed;  // the data file name this append holds, once it has one
  std::optional<uint64_t> claimed_for;
  std::optional<fs::RemoveOnExit> drop_claimed;  // removed on a failure before the publication
  for (;;) {
    // The version is the one after the last entry read, and the entry is checked against that
    // same state: an entry is only ever published on top of the log it was checked against.
    VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
    VESK_ASSIGN_OR_RETURN(uint64_t version, log_detail::next_version(log));
    const TableSnapshot snap = replay(log, log.empty() ? 0 : log.back().version);
    if (const TableSchema* schema = snap.current_schema()) {
      VESK_RETURN_IF_ERROR(check_against_schema(**decoded, *schema));
    }
    if (claimed_for != version) {
      const std::string source = have_hold ? hold : fs::join(dir, claimed);
      VESK_ASSIGN_OR_RETURN(auto claim, claim_data_name(dir, source, version));
      if (claim.second == fs::Publish::Moved) {
        // No hard links here: the source name is gone with the move.
        if (have_hold) {
          release_hold.release();
          have_hold = false;
        }
      } else if (!claimed.empty()) {
        fs::remove_quietly(fs::join(dir, claimed));  // the name for a version another writer won
      }
      claimed = claim.first;
      claimed_for = version;
      if (drop_claimed) drop_claimed->release();
      drop_claimed.emplace(fs::join(dir, claimed));
      VESK_RETURN_IF_ERROR(fs::sync_dir(dir));
    }

    DerivedManifest derived =
        derive_manifest(std::string(kDataDirName) + "/" + claimed, container, snap.current_schema_id());
    LogEntry entry;
    entry.version = version;
    entry.timestamp_ms = log_detail::now_ms();
    entry.operation = version == 0 ? Operation::Create : Operation::Append;
    entry.data_files_added.push_back(derived.manifest.path);
    entry.file_manifests.push_back(std::move(derived.manifest));
    entry.row_count_delta = static_cast<int64_t>(std::min<uint64_t>(derived.row_count, INT64_MAX));
    auto published = log_detail::try_publish(*this, entry);
    // A failure may come after the entry became visible (the directory flush): the data file
    // then stays, live or, at worst, an orphan for vacuum.
    if (!published || *published) drop_claimed->release();
    if (!published) return fail(published.error());
    if (*published) return version;
    // Another writer committed this version first: read the log again and check anew.
  }
}

Result<std::optional<uint64_t>> VeskTable::current_version() const {
  VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
  if (log.empty()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(log.back().version);
}

Result<std::vector<std::string>> VeskTable::live_files() const {
  VESK_ASSIGN_OR_RETURN(TableSnapshot snap, snapshot());
  std::vector<std::string> out;
  out.reserve(snap.live_files.size());
  for (const auto& rel : snap.live_files) {
    VESK_ASSIGN_OR_RETURN(std::string path, lexical_data_path(root_, rel));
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
