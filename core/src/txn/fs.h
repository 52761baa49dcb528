// POSIX file-system helpers of the table layer: directory creation, listing, whole-file reads,
// and durable, never-overwriting publication of new files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "byte_io.h"
#include "error.h"

namespace vesk::txn::fs {

// `dir` joined with `name` by one forward slash ("" + name gives name).
std::string join(std::string_view dir, std::string_view name);

// Creates `path` and every missing parent (mode 0777 before the umask); an existing directory
// is success, an existing non-directory is an Io error.
Status create_dir_all(const std::string& path);

// True when the path's metadata can be read (stat succeeds).
bool exists(const std::string& path);

// Names of the entries of a directory, without "." and "..".
Result<std::vector<std::string>> list_dir(const std::string& dir);

// Whole contents of a file.
Result<Bytes> read_file(const std::string& path);

// Makes a new file in `dir` under a fresh hidden name (never ending in ".json"), writes all of
// `bytes`, flushes it to stable storage and closes it. Returns its path.
Result<std::string> write_temp_file(const std::string& dir, ByteSpan bytes);

// Removes the files write_temp_file made in `dir` whose writing process no longer exists on
// this host (a writer that was killed or crashed leaves its file behind). Files of running
// processes, and names that are not such files, are left alone; failures are ignored.
void remove_orphaned_temp_files(const std::string& dir);

// Gives the finished file `from` the name `to` without ever replacing an existing `to`.
// Linked: `to` is a second name of the file and `from` still exists (the caller removes it).
// Moved: `from` was renamed (file systems without hard links) and no longer exists.
// Exists: `to` was already taken; nothing changed.
enum class Publish : uint8_t { Linked, Moved, Exists };
Result<Publish> publish_no_replace(const std::string& from, const std::string& to);

// Flushes a directory's entries (new names) to stable storage.
Status sync_dir(const std::string& dir);

// Removes a file; a missing file is not an error.
void remove_quietly(const std::string& path);

}  // namespace vesk::txn::fs
