#include "table/vesk_table.h"

#include <algorithm>
#include <cstdio>

#include "arrow/dtype_arrow.h"
#include "container/reader.h"
#include "format/atlas.h"
#include "table/fs.h"
#include "table/record_io.h"

namespace vesk::table {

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
  names.erase(
      std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !log_detail::is_log_file_name(n); }),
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

}  // namespace vesk::table
