#include "codecs/numeric/dictionary.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "format/bit_io.h"
#include "format/block_tags.h"

namespace vesk::dict {
namespace {

// Block: tag, codec byte, u32 row count, u16 entry count D, the D entries as 16 bytes each,
// then the packed width and the u32 length of the packed indexes.
constexpr size_t kRowsAt = 2;
constexpr size_t kEntryCountAt = 6;
constexpr size_t kFixedHeader = 8;
constexpr size_t kEntrySize = 16;
constexpr size_t kWidthAndLength = 5;  // w, P
constexpr size_t kMaxEntries = 65535;
// Rows a damaged block may claim beyond the indexes its packed stream holds; they decode as
// entry 0. One largest segment's worth keeps every block the writer produces decodable while
// a forged row count cannot make the decoder allocate more than the block itself can describe.
constexpr uint64_t kMaxMissingRows = 65536;
// Indexes are unpacked this many at a time into a buffer that stays in L1.
constexpr size_t kBatch = 512;

inline uint8_t index_width(size_t entries) {
  if (entries <= 1) return 1;
  return static_cast<uint8_t>(bit_length<uint64_t>(entries - 1));
}

// Assigns indexes in order of first appearance. Bytes index a direct table; wider types an
// open-addressing hash table of (value, index + 1) slots that doubles at half load, so a
// segment with few distinct values never touches a large table.
template <BlockValue T>
class DictionaryBuilder {
 public:
  DictionaryBuilder() {
    if constexpr (kDirect) {
      direct_.fill(kNone);
    } else {
      resize(1024);
    }
  }

  // The index of v, or kNone when v would be distinct value number 65536.
  uint32_t index_of(T v) {
    if constexpr (kDirect) {
      uint32_t& slot = direct_[v];
      if (slot == kNone) {
        slot = static_cast<uint32_t>(entries_.size());
        entries_.push_back(v);
      }
      return slot;
    } else {
      // Repeats of the previous value are common (runs) and skip the table.
      if (!entries_.empty() && v == last_value_) return last_index_;
      size_t h = hash(v) >> shift_;
      while (true) {
        Slot& s = slots_[h];
        if (s.index_plus_one == 0) break;
        if (s.value == v) {
          last_value_ = v;
          return last_index_ = s.index_plus_one - 1;
        }
        h = (h + 1) & mask_;
      }
      if (entries_.size() == kMaxEntries) return kNone;
      const uint32_t index = static_cast<uint32_t>(entries_.size());
      entries_.push_back(v);
      slots_[h] = {v, index + 1};
      if (2 * entries_.size() > slots_.size()) resize(2 * slots_.size());
      last_value_ = v;
      return last_index_ = index;
    }
  }

  const std::vector<T>& entries() const { return entries_; }

  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

 private:
  static constexpr bool kDirect = sizeof(T) == 1;
  struct Slot {
    T value;
    uint32_t index_plus_one;  // 0: empty
  };

  static uint64_t hash(T v) { return hash_value(v); }

  void resize(size_t capacity) {
    slots_.assign(capacity, Slot{T(0), 0});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      size_t h = hash(entries_[i]) >> shift_;
      while (slots_[h].index_plus_one != 0) h = (h + 1) & mask_;
      slots_[h] = {entries_[i], i + 1};
    }
  }

  std::vector<T> entries_;
  std::vector<Slot> slots_;
  std::array<uint32_t, 256> direct_;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  T last_value_ = 0;
  uint32_t last_index_ = 0;
};

// Unpacks `count` indexes of a compile-time width W (1-16) starting at index `first`, which
// is a multiple of 8, so every group of eight indexes starts on a byte and takes W bytes.
// Groups whose 8-byte loads stay inside the stream use constant shifts; the rest go through
// the general unpacker.
template <unsigned W, class Index>
inline void unpack_fixed(ByteSpan stream, uint64_t first, size_t count, Index* buf) {
  constexpr uint64_t kMask = (uint64_t(1) << W) - 1;
  const uint8_t* base = stream.data() + first / 8 * W;
  const size_t bytes_left = stream.size() - first / 8 * W;
  size_t groups = count / 8;
  // Group g reads up to byte g*W + (7*W)/8 + 7.
  const size_t safe = bytes_left >= W + 8 ? (bytes_left - 8 - (7 * W) / 8) / W + 1 : 0;
  groups = std::min(groups, safe);
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* p = base + g * W;
    Index* o = buf + g * 8;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j) {
      o[j] = static_cast<Index>((load_le<uint64_t>(p + (j * W) / 8) >> ((j * W) % 8)) & kMask);
    }
  }
  const size_t done = groups * 8;
  if (done < count) {
    bit_io::unpack<Index>(stream.subspan(static_cast<size_t>((first + done) * W / 8)), W, count - done, buf + done);
  }
}

// Decodes the `available` indexes of the stream into out, W = 0 meaning a width known only
// at run time. Indexes are checked against the dictionary a batch at a time, before gathering.
template <unsigned W, BlockValue T, class Index>
Status decode_indexes(ByteSpan stream, unsigned width, uint64_t available, const std::vector<T>& entries,
                      std::vector<T>& out) {
  const uint64_t d = entries.size();
  const T* dict = entries.data();
  alignas(64) std::array<Index, kBatch> buf;
  alignas(64) std::array<T, kBatch> values;
  for (uint64_t done = 0; done < available;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kBatch, available - done));
    if constexpr (W != 0) {
      unpack_fixed<W, Index>(stream, done, count, buf.data());
    } else {
      // Batches start on a byte: kBatch * width is a multiple of 8.
      bit_io::unpack<Index>(stream.subspan(static_cast<size_t>(done * width / 8)), width, count, buf.data());
    }
    Index highest = 0;
    for (size_t k = 0; k < count; ++k) highest = std::max(highest, buf[k]);
    if (highest >= d) {
      for (size_t k = 0; k < count; ++k) {
        if (buf[k] >= d) return fail(CoreError::invalid_file("dict index " + std::to_string(buf[k]) + " out of range"));
      }
    }
    for (size_t k = 0; k < count; ++k) values[k] = dict[buf[k]];
    // Appending into reserved room writes each output value once (no zero fill first).
    out.insert(out.end(), values.begin(), values.begin() + static_cast<ptrdiff_t>(count));
    done += count;
  }
  return {};
}

template <BlockValue T>
Status decode_all(ByteSpan stream, unsigned width, uint64_t available, const std::vector<T>& entries,
                  std::vector<T>& out) {
  // clang-format off: a switch of case-generating macros, which the formatter cannot lay out
  // to a fixed point.
  switch (width) {
#define VESK_DICT_WIDTH(W) \
  case W: return decode_indexes<W, T, uint32_t>(stream, W, available, entries, out);
    VESK_DICT_WIDTH(1) VESK_DICT_WIDTH(2) VESK_DICT_WIDTH(3) VESK_DICT_WIDTH(4) VESK_DICT_WIDTH(5)
    VESK_DICT_WIDTH(6) VESK_DICT_WIDTH(7) VESK_DICT_WIDTH(8) VESK_DICT_WIDTH(9) VESK_DICT_WIDTH(10)
    VESK_DICT_WIDTH(11) VESK_DICT_WIDTH(12) VESK_DICT_WIDTH(13) VESK_DICT_WIDTH(14) VESK_DICT_WIDTH(15)
    VESK_DICT_WIDTH(16)
#undef VESK_DICT_WIDTH
    default:
      // Wider indexes never come from the encoder (at most 65535 entries need 16 bits).
      return width <= 32 ? decode_indexes<0, T, uint32_t>(stream, width, available, entries, out)
                         : decode_indexes<0, T, uint64_t>(stream, width, available, entries, out);
  }
  // clang-format on
}

}  // namespace

template <BlockValue T>
std::optional<uint64_t> encoded_size(std::span<const T> values, uint64_t budget) {
  const size_t n = values.size();
  // Every entry costs 16 bytes: past this many the block exceeds the budget whatever the width.
  const uint64_t affordable =
      budget < kFixedHeader + kWidthAndLength ? 0 : (budget - kFixedHeader - kWidthAndLength) / kEntrySize;
  DictionaryBuilder<T> builder;
  for (size_t i = 0; i < n; ++i) {
    if (builder.index_of(values[i]) == DictionaryBuilder<T>::kNone) return std::nullopt;
    if (builder.entries().size() > affordable) return std::nullopt;
  }
  const size_t d = builder.entries().size();
  const uint64_t size = kFixedHeader + kEntrySize * d + kWidthAndLength + packed_size(n, index_width(d));
  if (size > budget) return std::nullopt;
  return size;
}

template <BlockValue T>
Result<Bytes> compress(std::span<const T> values) {
  return compress_with_width(values, 0);
}

template <BlockValue T>
Result<Bytes> compress_with_width(std::span<const T> values, unsigned min_width) {
  const size_t n = values.size();
  VESK_ASSERT(n <= std::numeric_limits<uint32_t>::max(), "block too large");

  DictionaryBuilder<T> builder;
  // Indexes never exceed 65534, so 16 bits hold them.
  std::vector<uint16_t> indexes(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t idx = builder.index_of(values[i]);
    if (idx == DictionaryBuilder<T>::kNone) return fail(CoreError::internal("dictionary too large"));
    indexes[i] = static_cast<uint16_t>(idx);
  }
  const std::vector<T>& entries = builder.entries();
  const size_t d = entries.size();
  const auto w = static_cast<uint8_t>(std::clamp<unsigned>(min_width, index_width(d), 64));
  const uint64_t packed = packed_size(n, w);
  VESK_ASSERT(packed <= std::numeric_limits<uint32_t>::max(), "block too large");

  Bytes out;
  out.reserve(kFixedHeader + kEntrySize * d + kWidthAndLength + packed);
  out.resize(kFixedHeader + kEntrySize * d + kWidthAndLength);
  uint8_t* p = out.data();
  p[kTagOffset] = tag_byte(BlockTag::Dictionary);
  p[kCodecOffset] = 0;
  store_le<uint32_t>(p + kRowsAt, static_cast<uint32_t>(n));
  store_le<uint16_t>(p + kEntryCountAt, static_cast<uint16_t>(d));
  p += kFixedHeader;
  for (const T& v : entries) {
    store_value16<T>(p, v);
    p += kEntrySize;
  }
  p[0] = w;
  store_le<uint32_t>(p + 1, static_cast<uint32_t>(packed));
  bit_io::pack<uint16_t>(indexes.data(), n, w, out);
  return out;
}

template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows) {
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::Dictionary))
    return fail(CoreError::invalid_file("not a Dict block"));
  if (block.size() < kFixedHeader) return fail(CoreError::unexpected_eof());
  const uint64_t n = load_le<uint32_t>(block.data() + kRowsAt);
  const uint64_t d = load_le<uint16_t>(block.data() + kEntryCountAt);
  const uint64_t entries_end = kFixedHeader + kEntrySize * d;
  if (block.size() < entries_end + kWidthAndLength) return fail(CoreError::unexpected_eof());
  const unsigned w = block[entries_end];
  const uint64_t p = load_le<uint32_t>(block.data() + entries_end + 1);
  const uint64_t stream_start = entries_end + kWidthAndLength;
  if (block.size() < stream_start + p) return fail(CoreError::buffer_overflow(stream_start + p, block.size()));
  if (w == 0 || w > 64) return fail(CoreError::unsupported_width(static_cast<uint8_t>(w)));

  const ByteSpan stream = block.subspan(stream_start, p);
  // Indexes the stream holds in full; rows past them read index 0.
  const uint64_t available = std::min<uint64_t>(n, p * 8 / w);
  if (n == 0) return std::vector<T>{};
  if (d == 0) {
    // Every index is out of range; the first row names it.
    uint64_t first = available > 0 ? BitReader::gather(stream, 0, w) & width_mask(w) : 0;
    return fail(CoreError::invalid_file("dict index " + std::to_string(first) + " out of range"));
  }
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));
  if (n - available > kMaxMissingRows)
    return fail(CoreError::buffer_overflow(stream_start + packed_size(n, w), block.size()));

  std::vector<T> entries(d);
  for (uint64_t i = 0; i < d; ++i) entries[i] = load_value16<T>(block.data() + kFixedHeader + kEntrySize * i);

  std::vector<T> out;
  out.reserve(n);
  VESK_RETURN_IF_ERROR(decode_all<T>(stream, w, available, entries, out));
  out.insert(out.end(), n - available, entries[0]);
  return out;
}

unsigned packed_width(ByteSpan block) {
  if (block.size() < kFixedHeader) return 0;
  const size_t at = kFixedHeader + kEntrySize * load_le<uint16_t>(block.data() + kEntryCountAt);
  return block.size() > at ? block[at] : 0;
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_DICT(T)                                                                \
  template std::optional<uint64_t> encoded_size<T>(std::span<const T> values, uint64_t budget); \
  template Result<Bytes> compress<T>(std::span<const T> values);                                \
  template Result<Bytes> compress_with_width<T>(std::span<const T> values, unsigned min_width); \
  template Result<std::vector<T>> decompress<T>(ByteSpan block, uint64_t max_rows);
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_DICT)
#undef VESK_INSTANTIATE_DICT
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::dict
