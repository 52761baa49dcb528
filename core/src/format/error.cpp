/*
 * Formats CoreError for users and for debugging, builds the errors that need more than a
 * constructor, and prints 128-bit integers. display gives a user-visible sentence per kind, while
 * debug gives the kind name with its payload. Both switch on the kind and fall back to a fixed
 * text for a value outside the enum.
 */
#include "format/error.h"

#include <arrow/status.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "format/text_format.h"

namespace vesk {

// Fills buf from the right, one decimal digit per division: 1234 puts '4', '3', '2' and '1' at
// positions 39 down to 36. Forty bytes are enough, since the largest u128 has 39 digits.
std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  int pos = 40;
  while (v != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + pos, buf + 40);
}

std::string i128_to_string(i128 v) {
  if (v >= 0) return u128_to_string(static_cast<u128>(v));
  // Negate in unsigned arithmetic so the minimum value does not overflow.
  std::string out = "-";
  out += u128_to_string(u128(0) - static_cast<u128>(v));
  return out;
}

// The kind is Arrow and the text is the status's own ToString output.
CoreError CoreError::arrow(const arrow::Status& status) { return {ErrorKind::Arrow, status.ToString()}; }

CoreError CoreError::io(int errnum) {
  // Same shape as the platform's own I/O error text: description, then the code.
  return io_text(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")", errnum);
}

const char* CoreError::kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidFile:
      return "InvalidFile";
    case ErrorKind::UnsupportedWidth:
      return "UnsupportedWidth";
    case ErrorKind::BufferOverflow:
      return "BufferOverflow";
    case ErrorKind::ValueOverflow:
      return "ValueOverflow";
    case ErrorKind::Arrow:
      return "Arrow";
    case ErrorKind::Lz4:
      return "Lz4";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Internal:
      return "Internal";
    case ErrorKind::SchemaEvolution:
      return "SchemaEvolution";
    case ErrorKind::FieldMissing:
      return "FieldMissing";
  }
  return "Unknown";
}

// Kinds with numeric payloads print those fields; the text kinds put text_ after a fixed prefix.
std::string CoreError::display() const {
  switch (kind_) {
    case ErrorKind::InvalidFile:
      return "invalid vesk file: " + text_;
    case ErrorKind::UnsupportedWidth:
      return "unsupported bit width: " + std::to_string(width_);
    case ErrorKind::BufferOverflow:
      return "buffer overflow: need " + std::to_string(needed_) + " bytes, have " + std::to_string(have_);
    case ErrorKind::ValueOverflow:
      return "value " + u128_to_string(value_) + " overflows frame-of-reference slab (width=" + std::to_string(width_) +
             ")";
    case ErrorKind::Arrow:
      return "arrow error: " + text_;
    case ErrorKind::Lz4:
      return "lz4 error: " + text_;
    case ErrorKind::Io:
      return "io error: " + text_;
    case ErrorKind::Internal:
      return "internal: " + text_;
    case ErrorKind::SchemaEvolution:
      return "schema evolution rejected: " + text_;
    case ErrorKind::FieldMissing:
      return "field missing: " + text_;
  }
  return "unknown error";
}

std::string CoreError::debug() const {
  std::string name = kind_name(kind_);
  switch (kind_) {
    case ErrorKind::UnsupportedWidth:
      return name + "(" + std::to_string(width_) + ")";
    case ErrorKind::BufferOverflow:
      return name + " { needed: " + std::to_string(needed_) + ", have: " + std::to_string(have_) + " }";
    case ErrorKind::ValueOverflow:
      return name + " { value: " + u128_to_string(value_) + ", width: " + std::to_string(width_) + " }";
    default:
      // Every kind with a text payload shows it quoted through debug_quoted.
      return name + "(" + debug_quoted(text_) + ")";
  }
}

// Tests the file-type bits in a fixed order and names the first match; any other type is "a
// special file". The result is an Io error carrying errno EINVAL.
CoreError not_a_regular_file(const std::string& path, unsigned mode) {
  const char* what = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISDIR(mode)  ? "a directory"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return CoreError::io_text(path + " is not a regular file (" + what + "); only regular files are read", EINVAL);
}

// Never returns normally: it always throws, carrying the message.
void assertion_failed(std::string message) { throw AssertionFailure{std::move(message)}; }

}  // namespace vesk
