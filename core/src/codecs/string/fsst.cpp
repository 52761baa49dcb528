#include "codecs/string/fsst.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace vesk::fsst {

namespace {

// kMask[n] keeps the low n bytes of a word.
constexpr std::array<uint64_t, 9> kMask = {
    0x0ull,          0xFFull,           0xFFFFull,           0xFFFFFFull,           0xFFFFFFFFull,
    0xFFFFFFFFFFull, 0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
};

constexpr size_t kChunkStrings = 4096;  // fixed chunking keeps parallel output independent of threads

inline uint16_t pack_code(uint8_t code, uint8_t length) { return static_cast<uint16_t>((length << 8) | code); }

// a when pick is 1, b when it is 0; arithmetic, so the compiler keeps it free of branches that
// would mispredict on data-dependent matches.
inline uint16_t select_code(uint32_t pick, uint32_t a, uint32_t b) {
  uint32_t mask = 0u - pick;
  return static_cast<uint16_t>((a & mask) | (b & ~mask));
}

// Grows a buffer to at least `need` bytes, doubling so that per-string growth stays amortised.
inline void ensure_size(Bytes& buf, size_t need) {
  if (buf.size() < need) buf.resize(std::max(need, buf.size() * 2));
}

// A string of 1 to 7 bytes as a word, zero above it, from overlapping loads instead of a
// variable-length copy.
inline uint64_t load_short(const uint8_t* p, size_t n) {
  if (n >= 4) {
    uint64_t lo = load_le<uint32_t>(p);
    uint64_t hi = load_le<uint32_t>(p + n - 4);
    return lo | (hi << (8 * (n - 4)));
  }
  return uint64_t{p[0]} | (uint64_t{p[n >> 1]} << (8 * (n >> 1))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// The first bytes of a string as a word, zero beyond its end.
inline uint64_t load_padded(const uint8_t* p, size_t avail) {
  if (avail >= 8) return load_le<uint64_t>(p);
  uint64_t w = 0;
  std::memcpy(&w, p, avail);
  return w;
}

// Slot of a symbol of 3+ bytes, from its first 3 bytes.
constexpr size_t hash3(uint64_t word, unsigned bits) {
  uint32_t key = static_cast<uint32_t>(word) & 0xFFFFFFu;
  return (key * 0x9E3779B1u) >> (32 - bits);
}

}  // namespace

SymbolTable::SymbolTable() { build(); }

void SymbolTable::build() {
  dec_value_.fill(0);
  dec_length_.fill(0);
  hash_.assign(size_t{1} << kHashBits, HashSlot{0, 0, 0, {}});
  static_assert(hash3(1, kHashBits) != hash3(0, kHashBits));
  hash_[hash3(0, kHashBits)].value = 1;  // 0 would hash to that slot itself
  byte_codes_.fill(pack_code(kEscape, 1));
  short_codes_.resize(65536);

  for (size_t i = 0; i < symbols_.size(); ++i) {
    const Symbol& s = symbols_[i];
    dec_value_[i] = s.value;
    dec_length_[i] = s.length;
    if (s.length == 1) byte_codes_[s.value & 0xFF] = pack_code(static_cast<uint8_t>(i), 1);
  }
  for (size_t x = 0; x < 65536; ++x) short_codes_[x] = byte_codes_[x & 0xFF];
  for (size_t i = 0; i < symbols_.size(); ++i) {
    const Symbol& s = symbols_[i];
    if (s.length == 2) {
      short_codes_[s.value & 0xFFFF] = pack_code(static_cast<uint8_t>(i), 2);
    } else if (s.length >= 3) {
      // The table is lossy: a symbol whose slot is taken stays decodable but is never emitted.
      HashSlot& slot = hash_[hash3(s.value, kHashBits)];
      if (slot.code_length == 0)
        slot = HashSlot{
            s.value, pack_code(static_cast<uint8_t>(i), s.length), static_cast<uint8_t>(64 - 8 * s.length), {}};
    }
  }
}

inline uint16_t SymbolTable::match(uint64_t word, size_t avail) const {
  const HashSlot& s = hash_[hash3(word, kHashBits)];
  uint32_t short_code = avail >= 2 ? short_codes_[word & 0xFFFF] : byte_codes_[word & 0xFF];
  uint32_t long_match = (((word ^ s.value) << s.ignored_bits) == 0) & ((s.code_length >> 8) <= avail);
  return select_code(long_match, s.code_length, short_code);
}

// ---------------------------------------------------------------------------------------------
// Training: several generations over growing fractions of the sample. Each generation compresses
// the sample with the current table, counts every emitted symbol and every pair of neighbouring
// symbols, and keeps the 255 candidates (symbols and concatenated pairs) of highest gain, where
// gain = count x length approximates the bytes a symbol covers.

struct SymbolTable::Training {
  // Counting index: codes 0..254 for symbols, 256 + b for an escaped byte b.
  static constexpr size_t kIndexes = 512;

  std::vector<uint32_t> single = std::vector<uint32_t>(kIndexes);
  std::vector<uint32_t> pair = std::vector<uint32_t>(kIndexes * kIndexes);
  std::vector<uint32_t> touched;  // pair indexes counted at least once, in first-seen order

  void reset() {
    std::fill(single.begin(), single.end(), 0);
    for (uint32_t i : touched) pair[i] = 0;
    touched.clear();
  }

  void count(const SymbolTable& st, std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    size_t prev = SIZE_MAX;
    while (p < end) {
      size_t avail = static_cast<size_t>(end - p);
      uint64_t w = load_padded(p, avail);
      uint16_t m = st.match(w, avail);
      uint8_t code = static_cast<uint8_t>(m);
      size_t idx = code == kEscape ? 256 + (w & 0xFF) : code;
      ++single[idx];
      if (prev != SIZE_MAX) {
        uint32_t& n = pair[prev * kIndexes + idx];
        if (n++ == 0) touched.push_back(static_cast<uint32_t>(prev * kIndexes + idx));
      }
      prev = idx;
      p += m >> 8;
    }
  }

  struct Candidate {
    uint64_t value;
    uint64_t gain;
    uint8_t length;
  };

  static Symbol symbol_of(const SymbolTable& st, size_t idx) {
    if (idx >= 256) return Symbol{idx - 256, 1};
    return st.symbols_[idx];
  }

  SymbolTable make_table(const SymbolTable& st) const {
    std::vector<Candidate> cands;
    for (size_t i = 0; i < kIndexes; ++i) {
      if (single[i] == 0) continue;
      Symbol s = symbol_of(st, i);
      cands.push_back({s.value, uint64_t{single[i]} * s.length, s.length});
    }
    for (uint32_t at : touched) {
      Symbol s1 = symbol_of(st, at / kIndexes);
      if (s1.length == kMaxSymbolLength) continue;
      Symbol s2 = symbol_of(st, at % kIndexes);
      uint8_t len = static_cast<uint8_t>(std::min<size_t>(kMaxSymbolLength, s1.length + s2.length));
      uint64_t value = (s1.value | (s2.value << (8 * s1.length))) & kMask[len];
      cands.push_back({value, uint64_t{pair[at]} * len, len});
    }
    // The same symbol can arise from several sources: add up its gains (open addressing on the
    // symbol; length 0 marks a free slot).
    const size_t slots = std::bit_ceil(2 * cands.size() + 16);
    const int shift = 64 - std::countr_zero(slots);
    std::vector<Candidate> merged(slots, Candidate{0, 0, 0});
    for (const Candidate& c : cands) {
      size_t h = static_cast<size_t>(((c.value ^ (uint64_t{c.length} << 59)) * 0x9E3779B97F4A7C15ull) >> shift);
      while (merged[h].length != 0 && (merged[h].length != c.length || merged[h].value != c.value))
        h = (h + 1) & (slots - 1);
      if (merged[h].length == 0)
        merged[h] = c;
      else
        merged[h].gain += c.gain;
    }
    cands.clear();
    for (const Candidate& c : merged)
      if (c.length != 0) cands.push_back(c);
    // Highest gain first; a total order keeps the result independent of the sort algorithm.
    // Only the head is needed unless many symbols are turned away by hash collisions.
    auto before = [](const Candidate& a, const Candidate& b) {
      if (a.gain != b.gain) return a.gain > b.gain;
      if (a.length != b.length) return a.length > b.length;
      return a.value < b.value;
    };
    const size_t head = std::min<size_t>(cands.size(), 4 * kMaxSymbols);
    std::nth_element(cands.begin(), cands.begin() + static_cast<long>(head), cands.end(), before);
    std::sort(cands.begin(), cands.begin() + static_cast<long>(head), before);
    bool rest_sorted = head == cands.size();

    SymbolTable next(Unbuilt{});
    std::vector<bool> slot_taken(size_t{1} << kHashBits, false);
    for (size_t i = 0; i < cands.size(); ++i) {
      if (next.symbols_.size() == kMaxSymbols) break;
      if (i == head && !rest_sorted) {
        std::sort(cands.begin() + static_cast<long>(head), cands.end(), before);
        rest_sorted = true;
      }
      const Candidate& c = cands[i];
      if (c.length >= 3) {
        // Symbols that would collide in the encoder's hash table could never be emitted.
        size_t slot = hash3(c.value, kHashBits);
        if (slot_taken[slot]) continue;
        slot_taken[slot] = true;
      }
      next.symbols_.push_back(Symbol{c.value, c.length});
    }
    next.build();
    return next;
  }
};

SymbolTable SymbolTable::train(std::span<const std::string_view> sample) {
  constexpr int kGenerations = 5;
  SymbolTable st;
  Training t;
  // Symbols grow by concatenation, at most doubling per generation, so every generation must
  // see data: small samples are used whole each time.
  size_t sample_bytes = 0;
  for (std::string_view s : sample) sample_bytes += s.size();
  const bool use_fractions = sample.size() >= 256 && sample_bytes >= 4096;
  for (int gen = 0; gen < kGenerations; ++gen) {
    // Early generations see a pseudo-random part of the sample (8/128, 38/128, ...), the last
    // one all of it; the selection depends only on the string's index.
    const uint64_t fraction = 8 + 30 * static_cast<uint64_t>(gen);
    t.reset();
    for (size_t i = 0; i < sample.size(); ++i) {
      if (use_fractions && gen + 1 < kGenerations) {
        uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        if ((z & 127) >= fraction) continue;
      }
      t.count(st, sample[i]);
    }
    st = t.make_table(st);
  }
  return st;
}

Result<SymbolTable> SymbolTable::from_symbols(std::span<const Symbol> symbols) {
  if (symbols.size() > kMaxSymbols)
    return fail(CoreError::invalid_file("fsst table: " + std::to_string(symbols.size()) + " symbols, at most 255"));
  SymbolTable st(Unbuilt{});
  st.symbols_.reserve(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i) {
    uint8_t len = symbols[i].length;
    if (len == 0 || len > kMaxSymbolLength)
      return fail(
          CoreError::invalid_file("fsst table: symbol " + std::to_string(i) + " has length " + std::to_string(len)));
    st.symbols_.push_back(Symbol{symbols[i].value & kMask[len], len});
  }
  st.build();
  return st;
}

// ---------------------------------------------------------------------------------------------
// Stored form.

void SymbolTable::serialize_to(Bytes& out) const {
  size_t at = out.size();
  out.resize(at + 1 + 9 * symbols_.size());
  uint8_t* p = out.data() + at;
  *p++ = static_cast<uint8_t>(symbols_.size());
  for (const Symbol& s : symbols_) {
    *p++ = s.length;
    store_le<uint64_t>(p, s.value);
    p += 8;
  }
}

Bytes SymbolTable::serialize() const {
  Bytes out;
  serialize_to(out);
  return out;
}

Result<SymbolTable> SymbolTable::deserialize(ByteSpan stored, TableBytes mode) {
  if (stored.empty()) return fail(CoreError::invalid_file("fsst table: empty"));
  const size_t count = stored[0];
  const size_t need = 1 + 9 * count;
  if (stored.size() < need) return fail(CoreError::invalid_file("fsst table: truncated"));
  if (mode == TableBytes::Exact && stored.size() != need)
    return fail(CoreError::invalid_file("fsst table size mismatch"));
  std::vector<Symbol> symbols(count);
  const uint8_t* p = stored.data() + 1;
  for (size_t i = 0; i < count; ++i, p += 9) {
    // High bytes beyond the length carry nothing; from_symbols drops them.
    symbols[i] = Symbol{load_le<uint64_t>(p + 1), p[0]};
  }
  return from_symbols(symbols);
}

// ---------------------------------------------------------------------------------------------
// Compression.

// The compression loop over one string, split so that two strings can advance in lockstep: one
// string's steps form a serial chain of dependent loads, two chains overlap.
struct SymbolTable::Encoder {
  const HashSlot* hash;
  const uint16_t* shorts;
  const uint16_t* byte_codes;

  explicit Encoder(const SymbolTable& st)
      : hash(st.hash_.data()), shorts(st.short_codes_.data()), byte_codes(st.byte_codes_.data()) {}

  struct Cursor {
    const uint8_t* begin;
    const uint8_t* p;
    const uint8_t* end;
    uint8_t* o;
    Cursor(std::string_view in, uint8_t* out)
        : begin(reinterpret_cast<const uint8_t*>(in.data())), p(begin), end(begin + in.size()), o(out) {}
    bool has_word() const { return end - p >= 8; }
  };

  // One step with 8 bytes of input available. Every step writes two bytes but advances the
  // output by one unless it escapes; the output stays within 2 x input because each step
  // consumes at least one byte. Branches rather than selects: a predicted branch lets the next
  // position be loaded before this position's lookups complete.
  inline void word_step(Cursor& c) const {
    uint64_t w = load_le<uint64_t>(c.p);
    const HashSlot& s = hash[hash3(w, kHashBits)];
    if (((w ^ s.value) << s.ignored_bits) == 0) {
      *c.o++ = static_cast<uint8_t>(s.code_length);
      c.p += s.code_length >> 8;
    } else {
      uint16_t code = shorts[w & 0xFFFF];
      c.o[0] = static_cast<uint8_t>(code);
      c.o[1] = static_cast<uint8_t>(w);
      c.o += 1 + (static_cast<uint8_t>(code) == kEscape);
      c.p += code >> 8;
    }
  }

  // A step on the last bytes (fewer than 8), given as a zero-padded word: matches must not
  // reach into the padding.
  inline size_t tail_step(uint8_t*& o, uint64_t w, size_t avail) const {
    const HashSlot& s = hash[hash3(w, kHashBits)];
    size_t long_len = s.code_length >> 8;
    if (long_len <= avail && ((w ^ s.value) << s.ignored_bits) == 0) {
      *o++ = static_cast<uint8_t>(s.code_length);
      return long_len;
    }
    uint16_t code = avail >= 2 ? shorts[w & 0xFFFF] : byte_codes[w & 0xFF];
    o[0] = static_cast<uint8_t>(code);
    o[1] = static_cast<uint8_t>(w);
    o += 1 + (static_cast<uint8_t>(code) == kEscape);
    return code >> 8;
  }

  // Compresses the rest of the string.
  inline void finish(Cursor& c) const {
    while (c.has_word()) word_step(c);
    if (c.p == c.end) return;
    if (c.end - c.begin >= 8) {
      // The string's last word, shifted down to the current position.
      const uint64_t last = load_le<uint64_t>(c.end - 8);
      while (c.p < c.end) {
        size_t avail = static_cast<size_t>(c.end - c.p);
        c.p += tail_step(c.o, last >> (8 * (8 - avail)), avail);
      }
    } else {
      const size_t n = static_cast<size_t>(c.end - c.p);
      const uint64_t word = load_short(c.p, n);
      size_t i = 0;
      while (i < n) i += tail_step(c.o, word >> (8 * i), n - i);
      c.p = c.end;
    }
  }

  // Two strings at once; each output as compress_into would write it.
  inline void finish_pair(Cursor& a, Cursor& b) const {
    while (a.has_word() && b.has_word()) {
      word_step(a);
      word_step(b);
    }
    finish(a);
    finish(b);
  }
};

size_t SymbolTable::compress_into(std::string_view in, uint8_t* out) const {
  Encoder enc(*this);
  Encoder::Cursor c(in, out);
  enc.finish(c);
  return static_cast<size_t>(c.o - out);
}

void SymbolTable::compress(std::string_view in, Bytes& out) const {
  size_t at = out.size();
  out.resize(at + max_compressed_size(in.size()));
  size_t n = compress_into(in, out.data() + at);
  out.resize(at + n);
}

// Compresses the strings into codes; offsets gets strings.size() + 1 entries from 0. Strings go
// in pairs so that two dependency chains overlap.
void SymbolTable::compress_range(std::span<const std::string_view> strings, CompressedStrings& out) const {
  size_t total = 0;
  for (std::string_view s : strings) total += s.size();
  out.codes.resize(total + total / 2 + 16);
  out.offsets.resize(strings.size() + 1);
  out.offsets[0] = 0;
  Encoder enc(*this);
  size_t pos = 0;
  size_t i = 0;
  for (; i + 1 < strings.size(); i += 2) {
    // The second string is written after room for the first one's worst case, then moved down.
    const size_t room_a = max_compressed_size(strings[i].size());
    ensure_size(out.codes, pos + room_a + max_compressed_size(strings[i + 1].size()));
    uint8_t* base = out.codes.data() + pos;
    Encoder::Cursor a(strings[i], base);
    Encoder::Cursor b(strings[i + 1], base + room_a);
    enc.finish_pair(a, b);
    const size_t len_a = static_cast<size_t>(a.o - base);
    const size_t len_b = static_cast<size_t>(b.o - (base + room_a));
    if (len_b != 0) std::memmove(base + len_a, base + room_a, len_b);
    out.offsets[i + 1] = pos + len_a;
    pos += len_a + len_b;
    out.offsets[i + 2] = pos;
  }
  if (i < strings.size()) {
    ensure_size(out.codes, pos + max_compressed_size(strings[i].size()));
    pos += compress_into(strings[i], out.codes.data() + pos);
    out.offsets[i + 1] = pos;
  }
  out.codes.resize(pos);
}

CompressedStrings SymbolTable::compress_many(std::span<const std::string_view> strings, bool allow_parallel) const {
  CompressedStrings result;
  if (!allow_parallel || strings.size() < kParallelThreshold) {
    compress_range(strings, result);
    return result;
  }
  const size_t chunks = (strings.size() + kChunkStrings - 1) / kChunkStrings;
  std::vector<CompressedStrings> parts(chunks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      size_t begin = c * kChunkStrings;
      size_t count = std::min(kChunkStrings, strings.size() - begin);
      compress_range(strings.subspan(begin, count), parts[c]);
    }
  });
  size_t total = 0;
  for (const auto& part : parts) total += part.codes.size();
  result.codes.resize(total);
  result.offsets.resize(strings.size() + 1);
  result.offsets[0] = 0;
  size_t pos = 0;
  size_t row = 0;
  for (const auto& part : parts) {
    if (!part.codes.empty()) std::memcpy(result.codes.data() + pos, part.codes.data(), part.codes.size());
    for (size_t i = 1; i < part.offsets.size(); ++i) result.offsets[++row] = pos + part.offsets[i];
    pos += part.codes.size();
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Decompression.

namespace {

CoreError dangling_escape() { return CoreError::invalid_file("fsst data: escape byte at the end of a string"); }

CoreError code_out_of_range(uint8_t code, size_t count) {
  return CoreError::invalid_file("fsst data: code " + std::to_string(code) + " out of range for " +
                                 std::to_string(count) + " symbols");
}

}  // namespace

namespace {

// Decodes a run of codes while every code may store a whole 8-byte word at the output position
// (the caller guarantees the room). Stops before a trailing lone escape and returns the output
// end; `in` is left at the first code not decoded. A code without a symbol has length 0, so
// length - 1 sets the high bit of `invalid`: checked once by the caller instead of per code.
inline uint8_t* decode_unchecked(const uint8_t*& in, const uint8_t* in_end, uint8_t* o, const uint64_t* values,
                                 const uint8_t* lengths, uint8_t& invalid) {
  while (in_end - in >= 4) {
    uint32_t w = load_le<uint32_t>(in);
    uint32_t inv = ~w;
    uint32_t escapes = (inv - 0x01010101u) & w & 0x80808080u;  // marks bytes equal to 255
    if (escapes == 0) {
      for (int k = 0; k < 4; ++k) {
        uint8_t c = static_cast<uint8_t>(w >> (8 * k));
        store_le<uint64_t>(o, values[c]);
        uint8_t len = lengths[c];
        invalid |= static_cast<uint8_t>(len - 1);
        o += len;
      }
      in += 4;
    } else {
      // The lowest marked byte is exact (borrows only run upwards).
      int first = std::countr_zero(escapes) >> 3;
      for (int k = 0; k < first; ++k) {
        uint8_t c = in[k];
        store_le<uint64_t>(o, values[c]);
        uint8_t len = lengths[c];
        invalid |= static_cast<uint8_t>(len - 1);
        o += len;
      }
      in += first;
      if (in_end - in < 2) return o;
      *o++ = in[1];
      in += 2;
    }
  }
  while (in < in_end) {
    uint8_t c = *in;
    if (c == kEscape) {
      if (in_end - in < 2) return o;
      *o++ = in[1];
      in += 2;
    } else {
      store_le<uint64_t>(o, values[c]);
      uint8_t len = lengths[c];
      invalid |= static_cast<uint8_t>(len - 1);
      o += len;
      ++in;
    }
  }
  return o;
}

}  // namespace

Result<size_t> SymbolTable::decompress(ByteSpan codes, uint8_t* out, size_t out_capacity) const {
  // The common case stays small and free of error handling: room for whole-word stores and
  // valid codes. Anything else is redone by the careful path, which also names the fault.
  if (out_capacity / 8 >= codes.size()) {
    const uint8_t* in = codes.data();
    const uint8_t* const in_end = in + codes.size();
    uint8_t invalid = 0;
    uint8_t* o = decode_unchecked(in, in_end, out, dec_value_.data(), dec_length_.data(), invalid);
    if (in == in_end && !(invalid & 0x80)) [[likely]]
      return static_cast<size_t>(o - out);
  }
  return decompress_checked(codes, out, out_capacity);
}

[[gnu::noinline]] Result<size_t> SymbolTable::decompress_checked(ByteSpan codes, uint8_t* out,
                                                                 size_t out_capacity) const {
  const uint8_t* in = codes.data();
  const uint8_t* const in_end = in + codes.size();
  const uint64_t* values = dec_value_.data();
  const uint8_t* lengths = dec_length_.data();
  uint8_t invalid = 0;
  uint8_t* o = out;

  // Code j starts at most 8j bytes into the output and stores 8 bytes, so 8 bytes per code are
  // room enough for whole-word stores throughout.
  if (out_capacity / 8 >= codes.size()) {
    o = decode_unchecked(in, in_end, out, values, lengths, invalid);
  } else {
    // Tight buffer: whole words while 32 bytes of room remain for each group of codes, then
    // code by code with bounds checks.
    uint8_t* const o_end = out + out_capacity;
    while (in < in_end && o_end - o >= 32) {
      size_t group = std::min<size_t>(static_cast<size_t>(in_end - in), 4);
      const uint8_t* group_end = in + group;
      const uint8_t* before = in;
      o = decode_unchecked(in, group_end, o, values, lengths, invalid);
      if (in == before) break;  // a lone escape ending the group: decoded below
    }
    while (!(invalid & 0x80) && in < in_end) {
      uint8_t c = *in;
      if (c == kEscape) {
        if (in_end - in < 2) break;
        if (o == o_end) return fail(CoreError::buffer_overflow(static_cast<uint64_t>(o - out) + 1, out_capacity));
        *o++ = in[1];
        in += 2;
        continue;
      }
      size_t len = lengths[c];
      if (len == 0) return fail(code_out_of_range(c, symbols_.size()));
      size_t room = static_cast<size_t>(o_end - o);
      if (room >= 8) {
        store_le<uint64_t>(o, values[c]);
      } else if (room >= len) {
        uint64_t v = values[c];
        std::memcpy(o, &v, len);
      } else {
        return fail(CoreError::buffer_overflow(static_cast<uint64_t>(o - out) + len, out_capacity));
      }
      o += len;
      ++in;
    }
  }
  if (invalid & 0x80) [[unlikely]] {
    // Name the first code without a symbol.
    for (const uint8_t* p = codes.data(); p < in; ++p) {
      if (*p == kEscape) {
        ++p;
      } else if (lengths[*p] == 0) {
        return fail(code_out_of_range(*p, symbols_.size()));
      }
    }
  }
  if (in != in_end) return fail(dangling_escape());
  return static_cast<size_t>(o - out);
}

Result<Bytes> SymbolTable::decompress(ByteSpan codes) const {
  Bytes out(decompress_capacity(codes.size()));
  VESK_ASSIGN_OR_RETURN(size_t n, decompress(codes, out.data(), out.size()));
  out.resize(n);
  return out;
}

// A worker's expansion buffer is kept between calls up to this size, so that chunk after chunk
// is expanded without allocating or zero-filling its worst case again; a larger one (a whole
// big block expanded at once) is let go after use.
constexpr size_t kScratchKeep = size_t(8) << 20;

Status SymbolTable::decompress_range(ByteSpan codes, std::span<const uint64_t> offsets, DecodedStrings& out) const {
  const size_t n = offsets.size() - 1;
  out.offsets.resize(n + 1);
  out.offsets[0] = 0;
  // Expanded in this worker's scratch buffer (nothing here waits on other tasks, so no other
  // call runs on this thread meanwhile); the result keeps only the bytes written, copied while
  // they are still in cache.
  thread_local Bytes scratch;
  Bytes& buf = scratch;
  struct Release {
    Bytes& buf;
    ~Release() {
      if (buf.size() > kScratchKeep) Bytes().swap(buf);
    }
  } release{buf};
  // Typical strings expand 2-3 times; the buffer grows when a string might not fit.
  ensure_size(buf, 3 * static_cast<size_t>(offsets[n] - offsets[0]) + kSlack);
  const uint64_t* values = dec_value_.data();
  const uint8_t* lengths = dec_length_.data();
  uint8_t invalid = 0;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t begin = offsets[i], end = offsets[i + 1];
    VESK_ASSERT(begin <= end && end <= codes.size(), "fsst: unchecked string offsets");
    const size_t len = static_cast<size_t>(end - begin);
    ensure_size(buf, pos + decompress_capacity(len));
    // decompress() inlined, without its call and result overhead.
    const uint8_t* in = codes.data() + begin;
    const uint8_t* in_end = in + len;
    uint8_t* o = buf.data() + pos;
    uint8_t* o_end = decode_unchecked(in, in_end, o, values, lengths, invalid);
    if (in != in_end || (invalid & 0x80)) [[unlikely]] {
      // This string is the first bad one; decompress() names its fault.
      auto r = decompress(ByteSpan(codes.data() + begin, len), o, buf.size() - pos);
      VESK_ASSERT(!r, "fsst: string decodes in one path only");
      return fail(std::move(r).error());
    }
    pos += static_cast<size_t>(o_end - o);
    out.offsets[i + 1] = pos;
  }
  out.bytes.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(pos));
  return {};
}

Result<DecodedStrings> SymbolTable::decompress_many(ByteSpan codes, std::span<const uint64_t> offsets,
                                                    bool allow_parallel) const {
  VESK_ASSERT(!offsets.empty(), "fsst: offsets need a leading 0");
  const size_t n = offsets.size() - 1;
  DecodedStrings result;
  if (!allow_parallel || n < kParallelThreshold) {
    VESK_RETURN_IF_ERROR(decompress_range(codes, offsets, result));
    return result;
  }
  const size_t chunks = (n + kChunkStrings - 1) / kChunkStrings;
  std::vector<DecodedStrings> parts(chunks);
  std::vector<std::optional<CoreError>> errors(chunks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      size_t begin = c * kChunkStrings;
      size_t count = std::min(kChunkStrings, n - begin);
      Status st = decompress_range(codes, offsets.subspan(begin, count + 1), parts[c]);
      if (!st) errors[c] = std::move(st).error();
    }
  });
  // The first failing chunk holds the first failing string, as in the sequential order.
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  size_t total = 0;
  for (const auto& part : parts) total += part.bytes.size();
  result.bytes.resize(total);
  result.offsets.resize(n + 1);
  result.offsets[0] = 0;
  size_t pos = 0;
  size_t row = 0;
  for (const auto& part : parts) {
    if (!part.bytes.empty()) std::memcpy(result.bytes.data() + pos, part.bytes.data(), part.bytes.size());
    for (size_t i = 1; i < part.offsets.size(); ++i) result.offsets[++row] = pos + part.offsets[i];
    pos += part.bytes.size();
  }
  return result;
}

}  // namespace vesk::fsst
