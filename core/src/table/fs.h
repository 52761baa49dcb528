// POSIX file-system helpers of the table layer: directory creation, listing, whole-file reads,
// and durable, never-overwriting publication of new files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/byte_io.h"
#include "format/error.h"

namespace vesk::table::fs {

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

// Removes a file on every way out of a scope unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) remove_quietly(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// What the table layer needs to know of one directory entry (not following symbolic links).
struct EntryInfo {
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  uint64_t links = 0;  // hard links: above 1 while a writer still holds its temporary name
  uint64_t inode = 0;
  int64_t mtime_s = 0;
};
// None when nothing exists at `path`; an Io error when it cannot be examined.
Result<std::optional<EntryInfo>> entry_info(const std::string& path);

// True for a name that write_temp_file made.
bool is_temp_name(std::string_view name);
// True when `name` is a temporary file of a process that no longer runs on this host. The
// name carries its writer's process id; a process id reused since only delays the verdict.
bool temp_owner_gone(std::string_view name);

// Whether files in `dir` can have a second name, found with a temporary probe file; false too
// when the probe cannot run.
bool hard_links_supported(const std::string& dir);

// Removes a file. Unlike remove_quietly, failures other than "already gone" are reported.
Status remove_file(const std::string& path);

// The canonical absolute path of an existing file or directory (every symbolic link resolved).
// A missing path is an Io error with errno ENOENT whose text names the path.
Result<std::string> real_path(const std::string& path);

// An Io error (ENOENT) for a file that does not exist, naming it: "PATH: No such file or
// directory (os error 2)". missing_file_path recovers the path from such an error.
CoreError missing_file_error(const std::string& path);
std::optional<std::string> missing_file_path(const CoreError& error);

// A directory opened without following symbolic links, for work that must stay below it:
// every step down refuses a link, and names are examined and removed relative to it, so a
// link placed anywhere below cannot redirect a deletion elsewhere.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // Opens `path` itself (links in it are followed: callers pass a canonical path).
  static Result<Dir> open(const std::string& path);
  // Opens the subdirectory `name` (one path segment) without following a link: a link or a
  // non-directory there is an Io error (ELOOP or ENOTDIR); a missing one is ENOENT.
  Result<Dir> sub(std::string_view name) const;
  // A second handle of the same directory.
  Result<Dir> again() const;
  // The names of the directory's entries, without "." and "..".
  Result<std::vector<std::string>> list() const;
  // The entry `name`, not following a link; none when absent.
  Result<std::optional<EntryInfo>> info(std::string_view name) const;
  // Removes the file `name` (never a directory, never what a link points to); a missing file
  // is not an error.
  Status remove(std::string_view name) const;

 private:
  explicit Dir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vesk::table::fs
