/*
 * Thin POSIX wrappers the table layer builds on: reads, directory listing and creation, and the
 * write-then-publish path used for new log entries. write_temp_file creates a synced hidden file
 * whose name carries the writer's PID, publish_no_replace gives it its final name without
 * overwriting, sync_dir makes the new name durable, and remove_orphaned_temp_files reaps
 * temporaries of dead writers. Errors become CoreError::io values carrying errno; EINTR is retried
 * wherever a loop is shown. Dir keeps a directory descriptor so that lookups and removals are made
 * relative to it and do not follow links.
 */
#include "table/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace vesk::table::fs {

namespace {

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can surface here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked; an empty span writes nothing and
// succeeds.
Status write_all(int fd, ByteSpan bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(CoreError::io(errno));
  }
  return {};
}

// Errors that mean "this file system has no hard links", as opposed to a real failure.
bool link_unsupported(int err) {
  // publish_no_replace falls back to an exclusive rename only for these codes; any other link
  // error is reported.
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK;
}

constexpr std::string_view kTempPrefix = ".tmp-";

// ".tmp-" + the writer's PID + "-" + a counter and a time stamp: the PID lets a later writer
// tell whether the file's owner still runs.
std::string temp_name() {
  // The counter separates names made by one process within the same clock tick; the time stamp
  // separates a reused PID from an earlier owner.
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char buf[96];
  // For example PID 4242 and counter 7 give ".tmp-4242-7-" followed by the seconds in hex and the
  // nanoseconds padded to nine digits.
  std::snprintf(buf, sizeof buf, "%.*s%ld-%llu-%lx%09ld", static_cast<int>(kTempPrefix.size()), kTempPrefix.data(),
                static_cast<long>(::getpid()), static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
  return buf;
}

// The writer's process id in a temporary file's name ".tmp-PID-...", or 0.
long temp_owner(std::string_view name) {
  // Example: ".tmp-4242-7-..." gives 4242; ".tmp--x" (no digits), a non-digit before the dash, or
  // more than nine digits give 0, and nine digits always fit in a long.
  if (!name.starts_with(kTempPrefix)) return 0;
  const size_t start = kTempPrefix.size(), dash = name.find('-', start);
  if (dash == std::string_view::npos || dash == start || dash - start > 9) return 0;
  long pid = 0;
  for (size_t i = start; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

}  // namespace

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // No slash is added after an empty dir or one already ending in '/': "a/" and "b" give "a/b".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool exists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to nothing reports false.
  return ::stat(path.c_str(), &st) == 0;
}

Status create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // EEXIST is success only when the existing entry is a directory.
  if (err == EEXIST) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(CoreError::io(EEXIST));
  }
  if (err != ENOENT) return fail(CoreError::io(err));
  // A parent is missing: create the chain above, then this one.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // Trailing slashes are dropped first so "a/b/" looks for "a"; a path with no slash, or one
  // directly under "/", has no parent to make and keeps the ENOENT.
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos || slash == 0) return fail(CoreError::io(err));
  parent.resize(slash);
  VESK_RETURN_IF_ERROR(create_dir_all(parent));
  // Example "a/b/c" with only the working directory present: the recursion makes "a", then "a/b",
  // then this call makes "a/b/c". EEXIST on this second try is accepted for a directory another
  // process created meanwhile.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail(CoreError::io(err));
}

namespace {

// The entry names of an opened directory stream (without "." and ".."); closes it.
Result<std::vector<std::string>> read_names(DIR* d) {
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared because readdir returns null both at the end and on error; only a non-zero
    // errno tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(CoreError::io(err));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(CoreError::io(errno));
  // read_names takes over the stream and closes it.
  return read_names(d);
}

Result<Bytes> read_file(const std::string& path) {
  // Non-blocking open and a regular-file check: a FIFO or a device placed in the table would
  // otherwise block the reader or never end.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(CoreError::io(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(CoreError::io(errno));
  if (S_ISDIR(st.st_mode)) return fail(CoreError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(path, st.st_mode));
  Bytes out;
  // The size is only a hint: the file may change while it is read.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::string> write_temp_file(const std::string& dir, ByteSpan bytes) {
  std::string path;
  int raw = -1;
  // O_EXCL never reuses an existing name; a collision draws a new name, up to 100 tries, and any
  // error other than EEXIST stops at once.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    path = join(dir, temp_name());
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return fail(CoreError::io(errno));
  }
  if (raw < 0) return fail(CoreError::io(EEXIST));
  Fd fd(raw);
  Status st = write_all(fd.get(), bytes);
  if (st) st = sync_fd(fd.get());
  // close is checked because a deferred write error can surface only there; on any failure the
  // partial file is unlinked before returning.
  if (st && fd.close() != 0) st = fail(CoreError::io(errno));
  if (!st) {
    remove_quietly(path);
    return fail(st.error());
  }
  return path;
}

void remove_orphaned_temp_files(const std::string& dir) {
  auto names = list_dir(dir);
  // A directory that cannot be listed is skipped silently.
  if (!names) return;
  for (const std::string& name : *names)
    if (temp_owner_gone(name)) remove_quietly(join(dir, name));
}

Result<Publish> publish_no_replace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return Publish::Linked;
  int err = errno;
  // EEXIST from link means another writer already holds `to`; `from` is left for the caller.
  if (err == EEXIST) return Publish::Exists;
  if (!link_unsupported(err)) return fail(CoreError::io(err));
  // No hard links here: an exclusive rename gives the same all-or-nothing appearance.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Publish::Moved;
  err = errno;
  if (err == EEXIST) return Publish::Exists;
  // Other rename errors are real failures; only these three mean the exclusive rename is
  // unavailable.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return fail(CoreError::io(err));
  // Neither is available: an exclusive create still never replaces another writer's file, but
  // a reader may see it while it is being filled.
  VESK_ASSIGN_OR_RETURN(Bytes bytes, read_file(from));
  Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return Publish::Exists;
    return fail(CoreError::io(errno));
  }
  Status st = write_all(fd.get(), bytes);
  if (st) st = sync_fd(fd.get());
  if (st && fd.close() != 0) st = fail(CoreError::io(errno));
  if (!st) {
    remove_quietly(to);
    return fail(st.error());
  }
  // Linked is returned here because `from` still exists, matching the link case: the caller
  // removes it.
  return Publish::Linked;
}

Status sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(CoreError::io(errno));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a directory; their entries are as durable as they get.
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return {};
    return fail(CoreError::io(errno));
  }
  return {};
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

Result<std::optional<EntryInfo>> entry_info(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR (a path component is not a directory) counts as absent, like ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<EntryInfo>{};
    return fail(CoreError::io(errno));
  }
  EntryInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mtime_s = static_cast<int64_t>(st.st_mtime);
  return std::optional<EntryInfo>(info);
}

bool is_temp_name(std::string_view name) { return temp_owner(name) > 0; }

bool temp_owner_gone(std::string_view name) {
  const long pid = temp_owner(name);
  // The own process never counts as gone, so a writer does not reap the file it is still writing.
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  // ESRCH: no such process. EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool hard_links_supported(const std::string& dir) {
  // An empty probe file gets a second fresh temporary name; both names are removed whatever the
  // result.
  auto probe = write_temp_file(dir, ByteSpan());
  if (!probe) return false;
  const std::string second = join(dir, temp_name());
  const bool linked = ::link(probe->c_str(), second.c_str()) == 0;
  if (linked) remove_quietly(second);
  remove_quietly(*probe);
  return linked;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(CoreError::io(errno));
}

Result<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed after copying.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    if (err == ENOENT) return fail(missing_file_error(path));
    // The text follows the same "PATH: message (os error N)" shape as missing_file_error.
    return fail(CoreError::io_text(path + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")", err));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

namespace {
constexpr std::string_view kMissingSuffix = ": No such file or directory (os error 2)";
}  // namespace

CoreError missing_file_error(const std::string& path) {
  return CoreError::io_text(path + std::string(kMissingSuffix), ENOENT);
}

std::optional<std::string> missing_file_path(const CoreError& error) {
  if (error.kind() != ErrorKind::Io || error.os_errno() != ENOENT) return std::nullopt;
  const std::string& text = error.text();
  // An error whose text is only the suffix has no path to give back: for "/t/x" plus the suffix
  // the result is "/t/x".
  if (!text.ends_with(kMissingSuffix) || text.size() == kMissingSuffix.size()) return std::nullopt;
  return text.substr(0, text.size() - kMissingSuffix.size());
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before taking over the other one; the self-check keeps a
    // self-move from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Dir> Dir::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io(errno));
  return Dir(fd);
}

Result<Dir> Dir::sub(std::string_view name) const {
  const std::string n(name);
  // A single segment only: "", ".", ".." or anything with '/' is EINVAL, so one call never climbs
  // or descends more than one level.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return fail(CoreError::io(EINVAL));
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io(errno));
  return Dir(fd);
}

Result<Dir> Dir::again() const {
  // Opening "." relative to the descriptor yields an independent descriptor of the same directory,
  // closed separately.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io(errno));
  return Dir(fd);
}

Result<std::vector<std::string>> Dir::list() const {
  // fdopendir takes over the descriptor it is given, so it gets a copy.
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(CoreError::io(errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return fail(CoreError::io(err));
  }
  return read_names(d);
}

Result<std::optional<EntryInfo>> Dir::info(std::string_view name) const {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW reports a link itself, so a link to a directory has directory == false.
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<EntryInfo>{};
    return fail(CoreError::io(errno));
  }
  EntryInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mtime_s = static_cast<int64_t>(st.st_mtime);
  return std::optional<EntryInfo>(info);
}

Status Dir::remove(std::string_view name) const {
  // unlinkat without AT_REMOVEDIR removes a link itself, never its target, and never a directory.
  if (::unlinkat(fd_, std::string(name).c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail(CoreError::io(errno));
}

}  // namespace vesk::table::fs
