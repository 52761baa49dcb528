// Little-endian byte reading and writing. Every decoder reads through ByteReader: a read
// past the end is an error value, never undefined behaviour.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "format/error.h"

namespace vesk {

using ByteSpan = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

// load_le and store_le copy native byte order with memcpy, so they are little-endian only because
// of this check.
static_assert(std::endian::native == std::endian::little, "VeskCompress assumes a little-endian host");

// Unchecked loads and stores; callers have checked the bounds.
template <class T>
inline T load_le(const uint8_t* p) {
  // memcpy into T requires a trivially copyable type.
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void store_le(uint8_t* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof(T));
}
// Low 64 bits are at p, high 64 bits at p + 8, matching store_u128.
inline u128 load_u128(const uint8_t* p) {
  return static_cast<u128>(load_le<uint64_t>(p)) | (static_cast<u128>(load_le<uint64_t>(p + 8)) << 64);
}
inline void store_u128(uint8_t* p, u128 v) {
  store_le<uint64_t>(p, static_cast<uint64_t>(v));
  store_le<uint64_t>(p + 8, static_cast<uint64_t>(v >> 64));
}

// A non-owning cursor over a span, so the viewed bytes must outlive it. pos_ never exceeds the
// span size, which every mover checks before advancing.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t size() const { return data_.size(); }
  // This cannot underflow because of the pos_ <= size invariant.
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteSpan data() const { return data_; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  // Moves to an absolute position; positions past the end are an unexpected end.
  Status seek(size_t pos) {
    // Seeking to exactly size() is allowed and leaves the reader at_end.
    if (pos > data_.size()) return fail(CoreError::unexpected_eof());
    pos_ = pos;
    return {};
  }
  Status skip(size_t n) {
    if (n > remaining()) return fail(CoreError::unexpected_eof());
    pos_ += n;
    return {};
  }

  template <class T>
  Result<T> read() {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    // A failed read leaves the position unchanged.
    if (remaining() < sizeof(T)) return fail(CoreError::unexpected_eof());
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  Result<uint8_t> u8() { return read<uint8_t>(); }
  Result<uint16_t> u16() { return read<uint16_t>(); }
  Result<uint32_t> u32() { return read<uint32_t>(); }
  Result<uint64_t> u64() { return read<uint64_t>(); }
  // Low half first.
  Result<u128> u128v() {
    if (remaining() < 16) return fail(CoreError::unexpected_eof());
    u128 v = load_u128(data_.data() + pos_);
    pos_ += 16;
    return v;
  }
  // A view of the next n bytes.
  Result<ByteSpan> bytes(size_t n) {
    if (n > remaining()) return fail(CoreError::unexpected_eof());
    // The returned span aliases the reader's data and copies nothing.
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

// An appending little-endian writer whose layout mirrors ByteReader's reads.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Only reserves capacity; size() stays 0.
  explicit ByteWriter(size_t reserve) { out_.reserve(reserve); }

  template <class T>
  void put(T v) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le<T>(out_.data() + at, v);
  }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void u128v(u128 v) {
    size_t at = out_.size();
    out_.resize(at + 16);
    store_u128(out_.data() + at, v);
  }
  void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void reserve(size_t n) { out_.reserve(n); }
  size_t size() const { return out_.size(); }
  // Patch a value already written, e.g. a length known only at the end.
  template <class T>
  void patch(size_t at, T v) {
    // Patching must overwrite bytes already written, e.g. a u32(0) placeholder later patched with
    // a length.
    VESK_ASSERT(at + sizeof(T) <= out_.size(), "patch past the end");
    store_le<T>(out_.data() + at, v);
  }
  Bytes& buffer() { return out_; }
  // Moves the buffer out, so it is called on an rvalue as the last use of the writer.
  Bytes finish() && { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace vesk
