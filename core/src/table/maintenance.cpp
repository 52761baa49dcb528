#include "table/maintenance.h"

#include <algorithm>

#include "table/fs.h"

namespace vesk::table {

namespace {

constexpr std::string_view kVeskSuffix = ".vesk";
// Orphans on file systems without hard links carry no in-flight mark; they are left alone
// until they are older than this (or the retention window, when longer).
constexpr uint64_t kUnmarkedOrphanAgeMs = 3600ull * 1000;

// Every path an entry makes live: the listed ones and those with a manifest.
template <class F>
void for_each_added(const LogEntry& e, F&& f) {
  for (const auto& p : e.data_files_added) f(p);
  for (const auto& m : e.file_manifests) f(m.path);
}

struct Retention {
  std::optional<size_t> start;       // index of the oldest retained entry
  std::set<std::string> referenced;  // live in some retained version
  std::set<std::string> named;       // named by any entry
};

// The retained versions are the entry in force at the horizon and every later one; with no
// entry at or before the horizon, all of them.
Retention retention_of(const std::vector<LogEntry>& log, uint64_t horizon_ms) {
  Retention r;
  if (log.empty()) return r;
  const std::optional<size_t> at = entry_as_of(log, horizon_ms);
  const size_t start = at.value_or(0);
  r.start = start;
  TableSnapshot snap = replay(log, log[start].version);
  r.referenced = std::move(snap.live_files);
  for (size_t i = 0; i < log.size(); ++i) {
    for_each_added(log[i], [&](const std::string& p) {
      r.named.insert(p);
      if (i > start) r.referenced.insert(p);
    });
    for (const auto& p : log[i].data_files_removed) r.named.insert(p);
  }
  return r;
}

// The directory that holds the data file a log path names, reached from data/ one segment at a
// time without following a link, and the file's name in it; none when the path is not a data
// path or a step is missing, a link or not a directory.
std::optional<std::pair<fs::Dir, std::string>> parent_below(const fs::Dir& data, std::string_view rel) {
  if (!lexical_data_path("", rel)) return std::nullopt;
  std::string_view rest = rel.substr(kDataDirName.size() + 1);
  auto current = data.again();
  if (!current) return std::nullopt;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    auto next = current->sub(rest.substr(0, slash));
    if (!next) return std::nullopt;
    current = std::move(next);
    rest.remove_prefix(slash + 1);
  }
  return std::make_pair(std::move(*current), std::string(rest));
}

bool valid_data_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() > kVeskSuffix.size() && name.ends_with(kVeskSuffix);
}

}  // namespace

// ---- versions and time ----

std::vector<uint64_t> effective_timestamps(const std::vector<LogEntry>& log) {
  // Each version counts as committed no later than the version after it. A commit from a clock
  // running fast thus holds back only its own time, up to the next commit by a correct clock,
  // instead of pinning every later version to its future time; a clock that stepped back makes
  // the versions before it count as committed at its earlier time.
  std::vector<uint64_t> out(log.size());
  uint64_t running = log_detail::kMaxTimestampMs;
  for (size_t i = log.size(); i-- > 0;) {
    running = std::min(running, log[i].timestamp_ms);
    out[i] = running;
  }
  return out;
}

std::optional<size_t> find_version(const std::vector<LogEntry>& log, uint64_t version) {
  // Versions increase along the log; a forged log may break that, so fall back to a walk.
  auto it =
      std::lower_bound(log.begin(), log.end(), version, [](const LogEntry& e, uint64_t v) { return e.version < v; });
  if (it != log.end() && it->version == version) return static_cast<size_t>(it - log.begin());
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].version == version) return i;
  return std::nullopt;
}

std::optional<size_t> entry_as_of(const std::vector<LogEntry>& log, uint64_t timestamp_ms) {
  const std::vector<uint64_t> ts = effective_timestamps(log);
  const auto after = std::upper_bound(ts.begin(), ts.end(), timestamp_ms);
  if (after == ts.begin()) return std::nullopt;
  return static_cast<size_t>(after - ts.begin()) - 1;
}

std::map<std::string, uint64_t> added_versions(const std::vector<LogEntry>& log, size_t index) {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i <= index && i < log.size(); ++i) {
    // Same order as replay: additions, then removals.
    for_each_added(log[i], [&](const std::string& p) { out.try_emplace(p, log[i].version); });
    for (const auto& p : log[i].data_files_removed) out.erase(p);
  }
  return out;
}

std::vector<HistoryRecord> history(const std::vector<LogEntry>& log) {
  std::vector<HistoryRecord> out;
  out.reserve(log.size());
  std::set<std::string> live;
  uint64_t total = 0;
  const std::vector<uint64_t> times = effective_timestamps(log);
  for (size_t i = 0; i < log.size(); ++i) {
    const LogEntry& e = log[i];
    HistoryRecord r;
    r.version = e.version;
    r.timestamp_ms = times[i];
    r.operation = e.operation;
    std::set<std::string> added;
    for_each_added(e, [&](const std::string& p) {
      added.insert(p);
      live.insert(p);
    });
    const std::set<std::string> removed(e.data_files_removed.begin(), e.data_files_removed.end());
    for (const auto& p : removed) live.erase(p);
    r.files_added = added.size();
    r.files_removed = removed.size();
    r.row_count_delta = e.row_count_delta;
    // Wrapping, as replay does, keeps a forged delta from being undefined behaviour.
    total += static_cast<uint64_t>(e.row_count_delta);
    r.total_rows = static_cast<int64_t>(total);
    r.live_files = live.size();
    r.metadata = &e.metadata;
    out.push_back(r);
  }
  return out;
}

// ---- compaction ----

Result<StagedFile> stage_data_file(const VeskTable& table, ByteSpan container, std::string_view name) {
  if (!valid_data_file_name(name))
    return fail(CoreError::internal("stage data file: bad file name " + string_debug_text(name)));
  VESK_ASSIGN_OR_RETURN(const std::string dir, real_data_dir(table.root()));
  VESK_ASSIGN_OR_RETURN(std::string hold, fs::write_temp_file(dir, container));
  fs::RemoveOnExit cleanup(hold);
  const std::string_view stem = name.substr(0, name.size() - kVeskSuffix.size());
  for (uint32_t k = 0; k < 10000; ++k) {
    const std::string file = k == 0 ? std::string(name) : std::string(stem) + "-" + std::to_string(k) + ".vesk";
    VESK_ASSIGN_OR_RETURN(fs::Publish claim, fs::publish_no_replace(hold, fs::join(dir, file)));
    if (claim == fs::Publish::Exists) continue;
    cleanup.release();
    VESK_RETURN_IF_ERROR(fs::sync_dir(dir));
    StagedFile out;
    out.path = std::string(kDataDirName) + "/" + file;
    // Without hard links the temporary name moved: there is nothing left to hold.
    if (claim == fs::Publish::Linked) out.hold = std::move(hold);
    out.row_count = container_row_count(container);
    out.file_size_bytes = container.size();
    return out;
  }
  return fail(CoreError::io(EEXIST));
}

void release_hold(StagedFile& file) {
  if (!file.hold.empty()) fs::remove_quietly(file.hold);
  file.hold.clear();
}

void abandon_staged(const VeskTable& table, StagedFile& file) {
  // Staged files sit directly in data/; the removal never follows a link.
  if (auto dir = real_data_dir(table.root()))
    if (auto data = fs::Dir::open(*dir))
      if (auto parent = parent_below(*data, file.path)) (void)parent->first.remove(parent->second);
  release_hold(file);
}

Result<CompactionOutcome> commit_compaction(const VeskTable& table, const CompactionCommit& commit) {
  auto request_error = [](const std::string& what) { return fail(CoreError::internal("compaction request: " + what)); };
  if (commit.inputs.empty() || commit.outputs.empty()) return request_error("needs inputs and outputs");
  const std::set<std::string> inputs(commit.inputs.begin(), commit.inputs.end());
  if (inputs.size() != commit.inputs.size()) return request_error("an input is named twice");
  std::set<std::string> outputs;
  uint64_t rows_out = 0;
  for (const auto& m : commit.outputs) {
    if (!outputs.insert(m.path).second) return request_error("an output is named twice");
    if (inputs.contains(m.path)) return request_error("output " + m.path + " is also an input");
    VESK_ASSIGN_OR_RETURN(std::string full, resolve_data_path(table.root(), m.path));
    VESK_ASSIGN_OR_RETURN(std::optional<fs::EntryInfo> info, fs::entry_info(full));
    if (!info || !info->regular || info->size != m.file_size_bytes)
      return request_error("output " + m.path + " is not the staged file its manifest describes");
    rows_out += m.row_count;
  }

  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, table.read_log());
    const TableSnapshot snap = replay(log, log.empty() ? 0 : log.back().version);
    CompactionOutcome outcome;
    uint64_t rows_in = 0;
    for (const auto& p : commit.inputs) {
      auto it = snap.manifests.find(p);
      if (it == snap.manifests.end()) {
        outcome.gone.push_back(p);
        continue;
      }
      rows_in += it->second.row_count;
    }
    // Another writer removed an input since it was read: publishing would bring its rows back.
    if (!outcome.gone.empty()) return outcome;
    for (const auto& p : outputs)
      if (snap.live_files.contains(p)) return request_error("output " + p + " is already live");
    if (rows_in != rows_out)
      return request_error("outputs hold " + std::to_string(rows_out) + " rows, inputs " + std::to_string(rows_in));

    LogEntry entry;
    VESK_ASSIGN_OR_RETURN(entry.version, log_detail::next_version(log));
    entry.timestamp_ms = log_detail::now_ms();
    entry.operation = Operation::Compact;
    for (const auto& m : commit.outputs) entry.data_files_added.push_back(m.path);
    entry.data_files_removed = commit.inputs;
    entry.file_manifests = commit.outputs;
    entry.row_count_delta = 0;
    entry.metadata = commit.metadata;
    VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(table, entry));
    if (published) {
      outcome.version = entry.version;
      return outcome;
    }
    // Another writer took the version: check the inputs again on the new state.
  }
}

// ---- restore ----

Result<std::optional<uint64_t>> commit_restore(const VeskTable& table, uint64_t version) {
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, table.read_log());
    const std::optional<size_t> at = find_version(log, version);
    if (!at) return fail(CoreError::internal("restore: the table has no version " + std::to_string(version)));
    const TableSnapshot then = replay(log, version);
    const TableSnapshot now = replay(log, log.back().version);

    LogEntry entry;
    VESK_ASSIGN_OR_RETURN(entry.version, log_detail::next_version(log));
    entry.operation = Operation::Delete;  // a kind every reader knows; the metadata says what it is
    for (const auto& path : now.live_files)
      if (!then.live_files.contains(path)) entry.data_files_removed.push_back(path);
    for (const auto& [path, manifest] : then.manifests) {
      auto it = now.manifests.find(path);
      if (it != now.manifests.end() && it->second == manifest) continue;
      // Only a file that is still there may come back.
      VESK_ASSIGN_OR_RETURN(std::string full, resolve_data_path(table.root(), path));
      (void)full;
      entry.data_files_added.push_back(path);
      entry.file_manifests.push_back(manifest);
    }
    const auto then_schema = then.current_schema_id(), now_schema = now.current_schema_id();
    if (then_schema && then_schema != now_schema) {
      TableMeta meta = now.meta ? *now.meta : (then.meta ? *then.meta : new_table_meta());
      meta.current_schema_id = then_schema;
      entry.actions.push_back(std::move(meta));
    }
    if (entry.data_files_added.empty() && entry.data_files_removed.empty() && entry.actions.empty())
      return std::optional<uint64_t>{};
    entry.row_count_delta =
        static_cast<int64_t>(static_cast<uint64_t>(then.total_rows) - static_cast<uint64_t>(now.total_rows));
    entry.timestamp_ms = log_detail::now_ms();
    entry.metadata["restore.version"] = std::to_string(version);
    VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(table, entry));
    if (published) return std::optional<uint64_t>(entry.version);
  }
}

// ---- vacuum ----

Result<VacuumReport> vacuum(const VeskTable& table, const VacuumOptions& options) {
  VacuumReport report;
  const uint64_t now = options.now_ms.value_or(log_detail::now_ms());
  const uint64_t horizon = now > options.retention_ms ? now - options.retention_ms : 0;

  // Everything below is examined and removed through handles of the real root's own data/
  // and _vesk_log/, opened without following links: no link in the table, wherever it is
  // placed, can make vacuum delete a file outside the table.
  std::optional<fs::Dir> data, logs;
  std::string data_dir;
  {
    auto real_root = fs::real_path(table.root().empty() ? "." : table.root());
    if (real_root) {
      VESK_ASSIGN_OR_RETURN(fs::Dir root, fs::Dir::open(*real_root));
      auto refuse_link = [&](std::string_view name) {
        return fail(CoreError::invalid_file("table directory " + fs::join(*real_root, name) +
                                            " is a symbolic link or not a directory; vacuum deletes only inside "
                                            "the real table root"));
      };
      for (auto [name, slot] : {std::pair{kDataDirName, &data}, std::pair{kLogDirName, &logs}}) {
        auto dir = root.sub(name);
        if (dir) {
          slot->emplace(std::move(*dir));
        } else if (dir.error().os_errno() != ENOENT) {
          if (dir.error().os_errno() == ELOOP || dir.error().os_errno() == ENOTDIR) return refuse_link(name);
          return fail(dir.error());
        }
      }
      data_dir = fs::join(*real_root, kDataDirName);
    } else if (!fs::missing_file_path(real_root.error())) {
      return fail(real_root.error());
    }
  }

  // The listing comes before the log is read: a file that appears later is no candidate, and a
  // file listed here whose entry is published later is caught by the second read below.
  std::vector<std::string> data_names;
  if (data) {
    VESK_ASSIGN_OR_RETURN(data_names, data->list());
  }
  std::sort(data_names.begin(), data_names.end());

  // Temporary files of writers that are gone. Removing the temporary name of a crashed writer's
  // claimed data file leaves that file with one link, so it counts as an orphan below.
  // Inodes of the data directory's dead temporary names, counted: in a dry run those names
  // still exist and add to the links of the files they hold.
  std::map<uint64_t, uint64_t> dead_links;
  auto collect_temps = [&](const fs::Dir& dir, std::string_view rel_dir,
                           const std::vector<std::string>& names) -> Status {
    for (const auto& name : names) {
      if (!fs::is_temp_name(name) || !fs::temp_owner_gone(name)) continue;
      VESK_ASSIGN_OR_RETURN(std::optional<fs::EntryInfo> info, dir.info(name));
      if (!info || !info->regular) continue;
      report.temp_files.push_back(std::string(rel_dir) + "/" + name);
      report.bytes += info->size;
      if (options.dry_run && rel_dir == kDataDirName) ++dead_links[info->inode];
      if (!options.dry_run) VESK_RETURN_IF_ERROR(dir.remove(name));
    }
    return {};
  };
  if (data) VESK_RETURN_IF_ERROR(collect_temps(*data, kDataDirName, data_names));
  if (logs) {
    VESK_ASSIGN_OR_RETURN(std::vector<std::string> log_names, logs->list());
    std::sort(log_names.begin(), log_names.end());
    VESK_RETURN_IF_ERROR(collect_temps(*logs, kLogDirName, log_names));
  }

  VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, table.read_log());
  const Retention first = retention_of(log, horizon);

  struct Candidate {
    std::string path;
    uint64_t size;
    bool orphan;
  };
  std::vector<Candidate> candidates;
  if (data) {
    for (const auto& rel : first.named) {
      if (first.referenced.contains(rel)) continue;
      // A forged path outside data/, or one through a link, is never touched.
      auto parent = parent_below(*data, rel);
      if (!parent) continue;
      VESK_ASSIGN_OR_RETURN(std::optional<fs::EntryInfo> info, parent->first.info(parent->second));
      if (!info || !info->regular) continue;
      candidates.push_back({rel, info->size, false});
    }
  }
  std::optional<bool> links_supported;
  for (const auto& name : data_names) {
    if (fs::is_temp_name(name) || !valid_data_file_name(name)) continue;
    const std::string rel = std::string(kDataDirName) + "/" + name;
    if (first.named.contains(rel)) continue;
    VESK_ASSIGN_OR_RETURN(std::optional<fs::EntryInfo> info, data->info(name));
    if (!info || !info->regular) continue;
    uint64_t links = info->links;
    if (auto it = dead_links.find(info->inode); it != dead_links.end()) links -= std::min(links - 1, it->second);
    if (links > 1) {
      ++report.in_flight;
      continue;
    }
    if (!links_supported) links_supported = fs::hard_links_supported(data_dir);
    if (!*links_supported) {
      // No in-flight mark is possible here: only old files count as abandoned.
      const uint64_t min_age = std::max(options.retention_ms, kUnmarkedOrphanAgeMs);
      const uint64_t mtime_ms = info->mtime_s > 0 ? static_cast<uint64_t>(info->mtime_s) * 1000 : 0;
      if (mtime_ms + min_age > now) {
        ++report.in_flight;
        continue;
      }
    }
    candidates.push_back({rel, info->size, true});
  }

  // A writer may have published an entry naming a candidate since the first read; the second
  // read decides. A running writer's file keeps its second link until its entry is published,
  // so anything unreferenced here with one link is abandoned for good.
  VESK_ASSIGN_OR_RETURN(log, table.read_log());
  const Retention second = retention_of(log, horizon);
  if (!log.empty()) {
    report.latest_version = log.back().version;
    report.retained_from = log[*second.start].version;
  }
  for (const auto& c : candidates) {
    if (second.referenced.contains(c.path)) continue;
    if (!options.dry_run) {
      // Reached again from data/ without following links: a directory swapped for a link since
      // the listing leads nowhere.
      auto parent = parent_below(*data, c.path);
      if (!parent) continue;
      VESK_RETURN_IF_ERROR(parent->first.remove(parent->second));
    }
    (c.orphan ? report.orphans : report.expired).push_back(c.path);
    report.bytes += c.size;
  }
  if (!options.dry_run && !candidates.empty()) VESK_RETURN_IF_ERROR(fs::sync_dir(data_dir));
  return report;
}

}  // namespace vesk::table
