#include "container/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace vesk {

Result<MappedFile> MappedFile::open(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; only a regular file
  // is read (a FIFO or a device such as /dev/zero would block or never end).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(CoreError::io(errno));
  // From here on the descriptor belongs to `file`, so every early return closes it.
  MappedFile file(fd, nullptr, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(CoreError::io(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(path, st.st_mode));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (st.st_size < 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      size > std::numeric_limits<size_t>::max())
    return fail(CoreError::io_text("memory map length overflows the signed size range", EINVAL));
  if (size == 0) return file;  // mmap refuses a zero length; an empty range is what we want
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return fail(CoreError::io(errno));
  file.data_ = data;
  file.size_ = static_cast<size_t>(size);
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  other.fd_ = -1;
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    other.fd_ = -1;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void MappedFile::advise_random() const {
  if (data_ != nullptr) (void)::madvise(data_, size_, MADV_RANDOM);
}

void MappedFile::will_need(size_t offset, size_t length) const {
  if (data_ == nullptr || offset >= size_ || length == 0) return;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t start = offset / page * page;
  const size_t end = std::min(size_, offset + std::min(length, size_ - offset));
  (void)::madvise(static_cast<uint8_t*>(data_) + start, end - start, MADV_WILLNEED);
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

}  // namespace vesk
