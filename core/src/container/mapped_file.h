// A file mapped read-only for the duration of one read: only the pages a reader touches are
// brought in, and the mapping and descriptor are released on every path.
#pragma once

#include <string>

#include "format/byte_io.h"

namespace vesk {

class MappedFile {
 public:
  // Maps the whole file read-only and shared; an empty file gives an empty byte range.
  static Result<MappedFile> open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  ByteSpan bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

  // Paging hints. Readers that know which byte ranges they will decode switch the mapping to
  // random access (no speculative readahead around a fault) and ask for exactly those ranges,
  // so a projected read brings in little more than its own blocks. Hints never fail a read.
  void advise_random() const;
  void will_need(size_t offset, size_t length) const;

 private:
  MappedFile(int fd, void* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  void release() noexcept;

  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vesk
