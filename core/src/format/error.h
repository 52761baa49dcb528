// The one error type of the core library, and the result type every core operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace arrow {
class Status;
}

namespace vesk {

using u128 = unsigned __int128;
using i128 = __int128;

enum class ErrorKind : uint8_t {
  InvalidFile = 0,
  UnsupportedWidth = 1,
  BufferOverflow = 2,
  ValueOverflow = 3,
  Arrow = 4,
  Lz4 = 5,
  Io = 6,
  Internal = 7,
  SchemaEvolution = 8,
  FieldMissing = 9,
};

// Decimal text of an unsigned 128-bit value (std::to_string stops at 64 bits).
std::string u128_to_string(u128 v);
std::string i128_to_string(i128 v);

class CoreError {
 public:
  static CoreError invalid_file(std::string text) { return {ErrorKind::InvalidFile, std::move(text)}; }
  static CoreError unsupported_width(uint8_t width) {
    CoreError e{ErrorKind::UnsupportedWidth, {}};
    e.width_ = width;
    return e;
  }
  static CoreError buffer_overflow(uint64_t needed, uint64_t have) {
    CoreError e{ErrorKind::BufferOverflow, {}};
    e.needed_ = needed;
    e.have_ = have;
    return e;
  }
  static CoreError value_overflow(u128 value, uint8_t width) {
    CoreError e{ErrorKind::ValueOverflow, {}};
    e.value_ = value;
    e.width_ = width;
    return e;
  }
  // Wraps an Arrow library error; its own text is kept as the payload.
  static CoreError arrow(const arrow::Status& status);
  static CoreError arrow_text(std::string text) { return {ErrorKind::Arrow, std::move(text)}; }
  static CoreError lz4(std::string text) { return {ErrorKind::Lz4, std::move(text)}; }
  // An operating-system error, by errno; the text is the system's description.
  static CoreError io(int errnum);
  static CoreError io_text(std::string text, int errnum = 0) {
    CoreError e{ErrorKind::Io, std::move(text)};
    e.errno_ = errnum;
    return e;
  }
  // A read that ran past the end of a block or file.
  static CoreError unexpected_eof() { return io_text("failed to fill whole buffer"); }
  static CoreError internal(std::string text) { return {ErrorKind::Internal, std::move(text)}; }
  static CoreError schema_evolution(std::string text) { return {ErrorKind::SchemaEvolution, std::move(text)}; }
  static CoreError field_missing(std::string text) { return {ErrorKind::FieldMissing, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  uint8_t kind_id() const { return static_cast<uint8_t>(kind_); }
  // The text payload (InvalidFile, Arrow, Lz4, Io, Internal, SchemaEvolution, FieldMissing).
  const std::string& text() const { return text_; }
  uint8_t width() const { return width_; }
  uint64_t needed() const { return needed_; }
  uint64_t have() const { return have_; }
  u128 value() const { return value_; }
  int os_errno() const { return errno_; }
  // Only Arrow and Io errors wrap an underlying cause.
  bool has_source() const { return kind_ == ErrorKind::Arrow || kind_ == ErrorKind::Io; }

  // The user-visible text, e.g. "invalid vesk file: bad magic: ...".
  std::string display() const;
  // The kind followed by its payload, e.g. BufferOverflow { needed: 27, have: 10 }.
  std::string debug() const;
  static const char* kind_name(ErrorKind kind);

  bool operator==(const CoreError& other) const = default;

 private:
  CoreError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  uint8_t width_ = 0;
  uint64_t needed_ = 0;
  uint64_t have_ = 0;
  u128 value_ = 0;
  int errno_ = 0;
};

// The Io error for a path that names something other than a regular file (a FIFO, a device,
// a directory). Readers refuse those before reading: they could block or never end.
CoreError not_a_regular_file(const std::string& path, unsigned mode);

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

// Propagate the error of a Result-returning expression, or bind its value.
#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)
// `lhs` may be a declaration (`Bytes out`) and `tmp` names a variable: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
#define VESK_ASSIGN_OR_RETURN(lhs, expr) VESK_ASSIGN_OR_RETURN_IMPL(VESK_CONCAT(_vesk_r_, __LINE__), lhs, expr)
#define VESK_RETURN_IF_ERROR(expr)                                      \
  do {                                                                  \
    auto _vesk_s = (expr);                                              \
    if (!_vesk_s) return ::std::unexpected(std::move(_vesk_s).error()); \
  } while (0)

// Conditions that only a programming error can break. Thrown as AssertionFailure so the
// Python layer can raise it without ending the process.
struct AssertionFailure {
  std::string message;
};
[[noreturn]] void assertion_failed(std::string message);
#define VESK_ASSERT(cond, msg)       \
  do {                               \
    if (!(cond)) [[unlikely]]        \
      ::vesk::assertion_failed(msg); \
  } while (0)

}  // namespace vesk
