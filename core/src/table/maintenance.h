// Tables that live for years: reading as of an earlier version or time, the history of
// commits, compaction commits that check their inputs optimistically, and vacuum of files that
// no retained version needs. Log entries are never rewritten or deleted; compaction adds one
// "compact" entry, and vacuum only removes data files and temporary files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "format/byte_io.h"
#include "format/error.h"
#include "table/log.h"
#include "table/vesk_table.h"

namespace vesk::table {

// ---- versions and time ----

// Commit times along the log, made non-decreasing and at most the last millisecond of the
// year 9999: each version counts as committed no later than the one after it, so one commit
// from a clock running fast never makes the versions after it look as if they were committed
// in its future.
std::vector<uint64_t> effective_timestamps(const std::vector<LogEntry>& log);

// Index of the entry of `version` in `log`, or none when the log holds no such version.
std::optional<size_t> find_version(const std::vector<LogEntry>& log, uint64_t version);

// Index of the newest entry committed at or before `timestamp_ms` (by effective timestamps),
// or none when the first commit is later.
std::optional<size_t> entry_as_of(const std::vector<LogEntry>& log, uint64_t timestamp_ms);

// For each live file of the snapshot at log[index]: the version of the entry that added it.
std::map<std::string, uint64_t> added_versions(const std::vector<LogEntry>& log, size_t index);

struct HistoryRecord {
  uint64_t version = 0;
  uint64_t timestamp_ms = 0;  // effective: never after the next entry's
  Operation operation = Operation::Append;
  uint64_t files_added = 0;  // distinct paths the entry adds (listed or with a manifest)
  uint64_t files_removed = 0;
  int64_t row_count_delta = 0;
  int64_t total_rows = 0;                                        // after the entry
  uint64_t live_files = 0;                                       // after the entry
  const std::map<std::string, std::string>* metadata = nullptr;  // the entry's, borrowed
};
// One record per entry, in log order; borrows from `log`.
std::vector<HistoryRecord> history(const std::vector<LogEntry>& log);

// ---- compaction ----

// A data file written for a commit that has not happened yet. `hold` is a temporary name of the
// same file: while it exists the file is on its way into the log and vacuum leaves it alone.
struct StagedFile {
  std::string path;  // relative, "data/..."
  std::string hold;  // absolute temporary name; empty once released
  uint64_t row_count = 0;
  uint64_t file_size_bytes = 0;
};

// Writes `container` to stable storage and gives it the data file name `name` (a plain file
// name ending in ".vesk"), or, when that is taken, the first free "stem-K.vesk".
Result<StagedFile> stage_data_file(const VeskTable& table, ByteSpan container, std::string_view name);
// Drops the temporary name once the file's fate is sealed (committed or abandoned).
void release_hold(StagedFile& file);
// Removes both names of a file that will not be committed.
void abandon_staged(const VeskTable& table, StagedFile& file);

struct CompactionCommit {
  std::vector<std::string> inputs;    // relative paths the outputs replace
  std::vector<FileManifest> outputs;  // manifests of staged files
  std::map<std::string, std::string> metadata;
};

struct CompactionOutcome {
  std::optional<uint64_t> version;  // the committed version
  std::vector<std::string> gone;    // inputs no longer live: nothing was committed
};

// Commits one "compact" entry that removes `inputs` and adds `outputs`, provided every input is
// still live in the latest version; a version taken by another writer meanwhile is retried on
// the new state. The outputs must hold exactly the inputs' rows.
Result<CompactionOutcome> commit_compaction(const VeskTable& table, const CompactionCommit& commit);

// ---- restore ----

// Commits one entry that makes the live files (with their manifests) and the current schema
// those of `version`: files live now but not then are removed, files live then but not now are
// added back. Every file added back must still exist (vacuum may have deleted it: an Io error
// naming it). The entry is checked against, and published on top of, the latest log, retrying
// on a lost race. Returns the committed version, or none when the latest version already has
// that state.
Result<std::optional<uint64_t>> commit_restore(const VeskTable& table, uint64_t version);

// ---- vacuum ----

struct VacuumOptions {
  // Every version committed within this window before `now`, and the one in force at its
  // start, stays readable.
  uint64_t retention_ms = 7ull * 24 * 3600 * 1000;
  std::optional<uint64_t> now_ms;  // the clock when absent
  bool dry_run = false;
};

struct VacuumReport {
  std::optional<uint64_t> latest_version;
  std::optional<uint64_t> retained_from;  // oldest version that stays readable
  std::vector<std::string> expired;       // named by the log, needed by no retained version
  std::vector<std::string> orphans;       // named by no entry, their writer gone
  std::vector<std::string> temp_files;    // temporary files of writers that are gone
  uint64_t bytes = 0;                     // size of the files above
  uint64_t in_flight = 0;                 // unnamed data files a running writer still holds
};

// Deletes (or with dry_run only lists) what the report names. Never deletes a file that the
// latest version or a retained version needs, nor one a running writer is about to commit.
Result<VacuumReport> vacuum(const VeskTable& table, const VacuumOptions& options);

}  // namespace vesk::table
