// Helpers shared by the fuzz targets: array validation and a temporary file per input.
#pragma once

#include <arrow/api.h>

#include <string>
#include <string_view>

#include "format/byte_io.h"

namespace vesk::fuzz {

// Full validation of an array the reader produced: buffer sizes, offsets, child lengths. Values
// are not judged: text is not checked for UTF-8, nor dates and decimals for their ranges.
void check_array(std::string_view target, const arrow::Array& array);
void check_batch(std::string_view target, const arrow::RecordBatch& batch);

// The input written to a fresh file, removed again on destruction.
class TempFile {
 public:
  explicit TempFile(ByteSpan bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads fuzz input front to back; past the end every read yields zero.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  ByteSpan rest() const { return {data_ + pos_, size_ - pos_}; }
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace vesk::fuzz
