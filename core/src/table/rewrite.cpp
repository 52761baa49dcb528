#include "table/rewrite.h"

#include <set>

#include "table/fs.h"

namespace vesk::table {

namespace {

CoreError request_error(const std::string& what) { return CoreError::internal("row change request: " + what); }

}  // namespace

Result<RewriteOutcome> commit_rewrite(const VeskTable& table, const RewriteCommit& commit) {
  if (commit.removed.empty() && commit.added.empty()) return fail(request_error("nothing to remove or add"));
  const std::set<std::string> removed(commit.removed.begin(), commit.removed.end());
  if (removed.size() != commit.removed.size()) return fail(request_error("a removed file is named twice"));
  std::set<std::string> added;
  uint64_t rows_added = 0;
  for (const auto& m : commit.added) {
    if (!added.insert(m.path).second) return fail(request_error("an added file is named twice"));
    if (removed.contains(m.path)) return fail(request_error("file " + m.path + " is both removed and added"));
    // Only a staged file, complete on disk, may become live.
    VESK_ASSIGN_OR_RETURN(std::string full, resolve_data_path(table.root(), m.path));
    VESK_ASSIGN_OR_RETURN(std::optional<fs::EntryInfo> info, fs::entry_info(full));
    if (!info || !info->regular || info->size != m.file_size_bytes)
      return fail(request_error("added file " + m.path + " is not the staged file its manifest describes"));
    rows_added += m.row_count;
  }

  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, table.read_log());
    const TableSnapshot snap = replay(log, log.empty() ? 0 : log.back().version);
    RewriteOutcome outcome;
    uint64_t rows_removed = 0;
    for (const auto& p : commit.removed) {
      auto it = snap.manifests.find(p);
      if (it == snap.manifests.end()) {
        outcome.gone.push_back(p);
        continue;
      }
      rows_removed += it->second.row_count;
    }
    // Another writer removed (compacted, rewrote, deleted) a file since it was read: the change
    // was computed on rows that are no longer there.
    if (!outcome.gone.empty()) return outcome;
    for (const auto& p : added)
      if (snap.live_files.contains(p)) return fail(request_error("added file " + p + " is already live"));

    LogEntry entry;
    VESK_ASSIGN_OR_RETURN(entry.version, log_detail::next_version(log));
    entry.timestamp_ms = log_detail::now_ms();
    entry.operation = Operation::Delete;
    for (const auto& m : commit.added) entry.data_files_added.push_back(m.path);
    entry.data_files_removed = commit.removed;
    entry.file_manifests = commit.added;
    // Wrapping, as replay does, keeps counts of a forged log from being undefined behaviour.
    entry.row_count_delta = static_cast<int64_t>(rows_added - rows_removed);
    entry.metadata = commit.metadata;
    VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(table, entry));
    if (published) {
      outcome.version = entry.version;
      outcome.row_count_delta = entry.row_count_delta;
      return outcome;
    }
    // Another writer took the version: check the removed files again on the new state.
  }
}

}  // namespace vesk::table
