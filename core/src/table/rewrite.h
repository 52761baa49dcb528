// Row-level changes (delete, update, merge, overwrite) are copy-on-write: the files holding
// changed rows are rewritten into staged files, and one entry removes the old files and adds the
// new ones. The commit is optimistic, as a compaction's: it is published only while every file
// it removes is still live, so a change never brings back rows another writer removed or
// rewrote, and appends committed meanwhile stay untouched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/error.h"
#include "table/log.h"
#include "table/manifest.h"
#include "table/vesk_table.h"

namespace vesk::table {

struct RewriteCommit {
  std::vector<std::string> removed;  // relative paths that stop being live
  std::vector<FileManifest> added;   // manifests of staged files that become live
  std::map<std::string, std::string> metadata;
};

struct RewriteOutcome {
  std::optional<uint64_t> version;  // the committed version
  std::vector<std::string> gone;    // removed files no longer live: nothing was committed
  int64_t row_count_delta = 0;      // of the committed entry
};

// Commits one "delete" entry (an operation every reader of the log knows; the metadata says
// which change it was) that removes `removed` and adds `added`, provided every removed file is
// live in the latest version; a version taken by another writer meanwhile is checked again on
// the new state. The entry's row count change is the added files' rows less the removed files'
// rows as the log records them.
Result<RewriteOutcome> commit_rewrite(const VeskTable& table, const RewriteCommit& commit);

}  // namespace vesk::table
