// FSST string compression: a static table of up to 255 symbols of 1 to 8 bytes, trained on a
// sample, replaces frequent fragments of short strings by one-byte codes while every string stays
// individually decodable.
//
// Stored table: u8 symbol count c, then per symbol (in code order) its u8 length and its bytes as
// a little-endian u64 (high bytes zero); 1 + 9c bytes. Codes: a byte below 255 is the symbol of
// that code, 255 escapes the byte that follows it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format/byte_io.h"

namespace vesk::fsst {

inline constexpr uint8_t kEscape = 255;
inline constexpr size_t kMaxSymbols = 255;
inline constexpr size_t kMaxSymbolLength = 8;
inline constexpr size_t kMaxTableBytes = 1 + 9 * kMaxSymbols;  // 2296
// Output buffers for decoding are sized at 8 bytes per code plus this slack
// (decompress_capacity), so that every symbol can be stored as a whole 8-byte word.
inline constexpr size_t kSlack = 15;
// From this many strings on, bulk compression and decompression run in parallel chunks.
inline constexpr size_t kParallelThreshold = 8192;

// Upper bounds for caller-sized buffers.
inline constexpr size_t max_compressed_size(size_t raw_len) { return 2 * raw_len; }
inline constexpr size_t decompress_capacity(size_t code_len) { return 8 * code_len + kSlack; }

// Whether bytes after the last stored symbol are tolerated when a table is parsed.
enum class TableBytes : uint8_t { Exact, AllowTrailing };

struct Symbol {
  uint64_t value = 0;  // bytes from the lowest byte up, high bytes zero
  uint8_t length = 0;  // 1..8
  bool operator==(const Symbol&) const = default;
};

// Concatenated compressed strings; string i is codes[offsets[i], offsets[i + 1]).
struct CompressedStrings {
  Bytes codes;
  std::vector<uint64_t> offsets;
};

// Decoded strings in one buffer; string i is bytes[offsets[i], offsets[i + 1]).
struct DecodedStrings {
  Bytes bytes;
  std::vector<uint64_t> offsets;
};

class SymbolTable {
 public:
  // The table without symbols: every byte is escaped.
  SymbolTable();

  // Deterministic: the same sample gives the same table, byte for byte.
  static SymbolTable train(std::span<const std::string_view> sample);
  // A table from explicit symbols (at most 255, lengths 1..8; high bytes beyond the length are
  // ignored). Fails with InvalidFile otherwise.
  static Result<SymbolTable> from_symbols(std::span<const Symbol> symbols);

  // The stored form (1 + 9c bytes).
  Bytes serialize() const;
  void serialize_to(Bytes& out) const;
  // Parses the stored form and checks every entry; the result decodes and also compresses.
  static Result<SymbolTable> deserialize(ByteSpan stored, TableBytes mode = TableBytes::Exact);

  size_t symbol_count() const { return symbols_.size(); }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  // Appends the codes of one string to out (at most twice the input length).
  void compress(std::string_view in, Bytes& out) const;
  // Writes the codes of one string to out, which must hold max_compressed_size(in.size()) bytes;
  // returns the number of code bytes.
  size_t compress_into(std::string_view in, uint8_t* out) const;
  // Compresses every string; from kParallelThreshold strings on (and when allowed) in parallel
  // chunks on the worker threads, with output identical to the sequential result.
  CompressedStrings compress_many(std::span<const std::string_view> strings, bool allow_parallel = true) const;

  // Decodes one compressed string into out[0, out_capacity) and returns the decoded length.
  // With out_capacity >= decompress_capacity(codes.size()) the whole fast path applies; a smaller
  // capacity is still safe (nothing is written past it). Codes without a symbol and a trailing
  // lone escape are InvalidFile; output that does not fit is BufferOverflow.
  Result<size_t> decompress(ByteSpan codes, uint8_t* out, size_t out_capacity) const;
  Result<Bytes> decompress(ByteSpan codes) const;
  // Decodes strings i = codes[offsets[i], offsets[i + 1]). The offsets must already be checked by
  // the caller (non-decreasing, within codes). Runs in parallel chunks from kParallelThreshold
  // strings on when allowed; the result and the first error reported do not depend on it.
  Result<DecodedStrings> decompress_many(ByteSpan codes, std::span<const uint64_t> offsets,
                                         bool allow_parallel = false) const;

 private:
  // A word matches when ((word ^ value) << ignored_bits) == 0. An empty slot compares all 8
  // bytes against a value that hashes to another slot, so nothing looked up here can match it.
  struct HashSlot {
    uint64_t value;
    uint16_t code_length;  // (length << 8) | code; length 0 in an empty slot
    uint8_t ignored_bits;  // 64 - 8 x length, 0 in an empty slot
    uint8_t pad[5];
  };
  static constexpr unsigned kHashBits = 12;

  struct Training;
  friend struct Training;
  struct Encoder;
  friend struct Encoder;
  struct Unbuilt {};
  explicit SymbolTable(Unbuilt) {}  // lookup structures filled later by build()

  // Fills the lookup structures from symbols_.
  void build();
  // The code and length of the match at a position with `avail` bytes left, given the next
  // bytes as a word (zero beyond the end); code 255 is an escape of one byte.
  inline uint16_t match(uint64_t word, size_t avail) const;
  Result<size_t> decompress_checked(ByteSpan codes, uint8_t* out, size_t out_capacity) const;
  void compress_range(std::span<const std::string_view> strings, CompressedStrings& out) const;
  Status decompress_range(ByteSpan codes, std::span<const uint64_t> offsets, DecodedStrings& out) const;

  std::vector<Symbol> symbols_;
  // Decoding: symbol words and lengths by code; length 0 marks a code without a symbol.
  std::array<uint64_t, 256> dec_value_{};
  std::array<uint8_t, 256> dec_length_{};
  // Encoding: symbols of 3+ bytes by a hash of their first 3 bytes (at most one per slot), and
  // the best 1- or 2-byte code for every 2-byte prefix and every single byte, as
  // (length << 8) | code with code 255 meaning escape.
  std::vector<HashSlot> hash_;
  std::vector<uint16_t> short_codes_;
  std::array<uint16_t, 256> byte_codes_{};
};

}  // namespace vesk::fsst
