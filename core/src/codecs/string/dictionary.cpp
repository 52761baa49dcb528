// String dictionary (layout 0): the distinct strings in order of first appearance, then every
// row's index as an integer array.
#include <bit>
#include <cstring>
#include <string>

#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

namespace {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return x;
}

// The first 8 bytes of a string, zero-padded, read without a library call for short strings.
inline uint64_t head_word(const uint8_t* p, size_t n) {
  if (n >= 8) return load_le<uint64_t>(p);
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

// A fast hash of a string from its head word and whole 8-byte words after it.
inline uint64_t hash_string(std::string_view s, uint64_t head) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  uint64_t h = mix(0x9E3779B97F4A7C15ULL ^ n ^ head);
  if (n <= 8) return h;
  p += 8;
  n -= 8;
  while (n >= 8) {
    h = mix(h ^ load_le<uint64_t>(p)) + 0x632BE59BD9B4E019ULL;
    p += 8;
    n -= 8;
  }
  return mix(h ^ head_word(p, n));
}

// Equal strings, given equal lengths and equal head words.
inline bool same_tail(std::string_view a, std::string_view b) {
  return a.size() <= 8 || std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) == 0;
}

}  // namespace

std::optional<StringDictionary> build_string_dictionary(Strings strings, size_t limit) {
  StringDictionary out;
  out.indexes.resize(strings.size());
  // Open addressing over (hash tag, index + 1); the table doubles at half load, so a column of
  // few distinct strings never touches a large table. Each entry keeps its head word and hash,
  // so most comparisons need no call to memcmp.
  struct Slot {
    uint32_t tag;
    uint32_t index_plus_one;
  };
  std::vector<uint64_t> heads, hashes;
  std::vector<Slot> slots(1024, Slot{0, 0});
  size_t mask = slots.size() - 1;
  auto grow = [&] {
    std::vector<Slot> bigger(slots.size() * 2, Slot{0, 0});
    const size_t m = bigger.size() - 1;
    for (const Slot& s : slots) {
      if (!s.index_plus_one) continue;
      size_t h = hashes[s.index_plus_one - 1] & m;
      while (bigger[h].index_plus_one) h = (h + 1) & m;
      bigger[h] = s;
    }
    slots.swap(bigger);
    mask = m;
  };
  uint64_t last_head = 0;
  size_t last_size = SIZE_MAX;
  uint64_t last_index = 0;
  for (size_t i = 0; i < strings.size(); ++i) {
    const std::string_view s = strings[i];
    const uint64_t head = head_word(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    // Runs of one string are common in low-cardinality columns.
    if (s.size() == last_size && head == last_head && same_tail(s, out.entries[last_index])) {
      out.indexes[i] = last_index;
      continue;
    }
    const uint64_t h = hash_string(s, head);
    const auto tag = static_cast<uint32_t>(h >> 32);
    size_t at = h & mask;
    while (true) {
      const Slot& slot = slots[at];
      if (!slot.index_plus_one) break;
      const size_t e = slot.index_plus_one - 1;
      if (slot.tag == tag && heads[e] == head && out.entries[e].size() == s.size() && same_tail(out.entries[e], s))
        break;
      at = (at + 1) & mask;
    }
    if (!slots[at].index_plus_one) {
      if (out.entries.size() >= limit) return std::nullopt;
      out.entries.push_back(s);
      heads.push_back(head);
      hashes.push_back(h);
      slots[at] = {tag, static_cast<uint32_t>(out.entries.size())};
      if (2 * out.entries.size() > slots.size()) grow();
      last_index = out.entries.size() - 1;
    } else {
      last_index = slots[at].index_plus_one - 1;
    }
    out.indexes[i] = last_index;
    last_head = head;
    last_size = s.size();
  }
  return out;
}

Status write_dictionary_of(const StringDictionary& dictionary, const LayoutOptions& options, BlockSink& sink) {
  sink.header(StringLayout::Dictionary, dictionary.indexes.size());
  sink.u32(static_cast<uint32_t>(dictionary.entries.size()));
  for (std::string_view e : dictionary.entries) {
    sink.u32(static_cast<uint32_t>(e.size()));
    sink.bytes(e);
  }
  VESK_ASSIGN_OR_RETURN(Bytes index_array, write_int_array(dictionary.indexes, options.profile, options.selection));
  sink.section(index_array);
  return {};
}

Status write_dictionary(Strings strings, StringLayout, const LayoutOptions& options, BlockSink& sink) {
  // No limit: a string column never has more distinct strings than rows.
  return write_dictionary_of(*build_string_dictionary(strings, strings.size()), options, sink);
}

Result<Bytes> encode_dictionary(Strings strings, Profile profile) {
  return encode_layout(StringLayout::Dictionary, strings, LayoutOptions{.profile = profile});
}

Result<StringParts> read_dictionary(ByteReader& r, uint32_t n, const LayoutRead&) {
  VESK_ASSIGN_OR_RETURN(const uint32_t d, r.u32());
  std::vector<std::string_view> entries;
  entries.reserve(std::min<size_t>(d, r.remaining() / 4));
  for (uint32_t i = 0; i < d; ++i) {
    VESK_ASSIGN_OR_RETURN(ByteSpan entry, read_section(r));
    entries.emplace_back(reinterpret_cast<const char*>(entry.data()), entry.size());
  }
  VESK_ASSIGN_OR_RETURN(ByteSpan index_section, read_section(r));
  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> indexes, read_int_array(index_section, n));
  // Offsets in one pass, then every string copied to its place.
  StringValues out;
  out.offsets.resize(indexes.size() + 1);
  uint64_t total = 0;
  for (size_t k = 0; k < indexes.size(); ++k) {
    const uint64_t idx = indexes[k];
    if (idx >= entries.size())
      return fail(CoreError::invalid_file("string dict index " + std::to_string(idx) + " out of range"));
    total += entries[idx].size();
    out.offsets[k + 1] = total;
  }
  out.data.resize(total);
  uint8_t* dst = out.data.data();
  for (size_t k = 0; k < indexes.size(); ++k) {
    const std::string_view e = entries[indexes[k]];
    if (!e.empty()) std::memcpy(dst + out.offsets[k], e.data(), e.size());
  }
  return one_part(std::move(out));
}

}  // namespace vesk::string_compressor
