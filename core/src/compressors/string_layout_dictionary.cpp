// String dictionary (sub-strategy 0): the distinct strings in order of first appearance, then
// every row's index as an integer array.
#include <bit>
#include <cstring>

#include "string_layouts.h"

namespace vesk::string_compressor {

namespace {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return x;
}

// A fast hash of a string: whole 8-byte words, the tail zero-padded.
inline uint64_t hash_string(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  while (n >= 8) {
    h = mix(h ^ load_le<uint64_t>(p)) + 0x632BE59BD9B4E019ULL;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix(h ^ w);
  }
  return mix(h);
}

}  // namespace

std::optional<StringDictionary> build_string_dictionary(Strings strings, size_t limit) {
  StringDictionary out;
  out.indexes.resize(strings.size());
  // Open addressing over (hash tag, index + 1); the table doubles at half load, so a column of
  // few distinct strings never touches a large table.
  struct Slot {
    uint32_t tag;
    uint32_t index_plus_one;
  };
  std::vector<Slot> slots(1024, Slot{0, 0});
  size_t mask = slots.size() - 1;
  auto grow = [&] {
    std::vector<Slot> bigger(slots.size() * 2, Slot{0, 0});
    const size_t m = bigger.size() - 1;
    for (const Slot& s : slots) {
      if (!s.index_plus_one) continue;
      size_t h = hash_string(out.entries[s.index_plus_one - 1]) & m;
      while (bigger[h].index_plus_one) h = (h + 1) & m;
      bigger[h] = s;
    }
    slots.swap(bigger);
    mask = m;
  };
  std::string_view last;
  uint64_t last_index = 0;
  for (size_t i = 0; i < strings.size(); ++i) {
    const std::string_view s = strings[i];
    // Runs of one string are common in low-cardinality columns.
    if (i > 0 && s == last) {
      out.indexes[i] = last_index;
      continue;
    }
    const uint64_t h = hash_string(s);
    const auto tag = static_cast<uint32_t>(h >> 32);
    size_t at = h & mask;
    while (true) {
      const Slot& slot = slots[at];
      if (!slot.index_plus_one) break;
      if (slot.tag == tag && out.entries[slot.index_plus_one - 1] == s) break;
      at = (at + 1) & mask;
    }
    if (!slots[at].index_plus_one) {
      if (out.entries.size() >= limit) return std::nullopt;
      out.entries.push_back(s);
      slots[at] = {tag, static_cast<uint32_t>(out.entries.size())};
      if (2 * out.entries.size() > slots.size()) grow();
      last_index = out.entries.size() - 1;
    } else {
      last_index = slots[at].index_plus_one - 1;
    }
    out.indexes[i] = last_index;
    last = s;
  }
  return out;
}

Status write_dictionary_of(const StringDictionary& dictionary, const LayoutOptions& options, BlockSink& sink) {
  sink.header(SubStrategy::Dictionary, dictionary.indexes.size());
  sink.u32(static_cast<uint32_t>(dictionary.entries.size()));
  for (std::string_view e : dictionary.entries) {
    sink.u32(static_cast<uint32_t>(e.size()));
    sink.bytes(e);
  }
  VESK_ASSIGN_OR_RETURN(Bytes index_array, write_int_array(dictionary.indexes, options.profile, options.selection));
  sink.section(index_array);
  return {};
}

Status write_dictionary(Strings strings, const LayoutOptions& options, BlockSink& sink) {
  // No limit: a string column never has more distinct strings than rows.
  return write_dictionary_of(*build_string_dictionary(strings, strings.size()), options, sink);
}

Result<Bytes> encode_dictionary(Strings strings, Profile profile) {
  return encode_layout(LayoutId::Dictionary, strings, LayoutOptions{.profile = profile});
}

}  // namespace vesk::string_compressor
