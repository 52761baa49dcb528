/*
 * Tests the string compressor's layouts and search. Each layout's size estimate must equal the
 * length of the block it encodes. compress with Selection::Searched must round-trip many string
 * shapes under every profile, and its choice must match or beat the fixed rules. Every block is
 * decoded through both decompress_values and decompress_for_arrow, which must agree on the bytes,
 * and the dictionary builder is checked against its entry limit.
 */
#include <gtest/gtest.h>

#include <random>

#include "codecs/string/layouts.h"
#include "codecs/string/string_compressor.h"

using namespace vesk;
using namespace vesk::string_compressor;

namespace {

// Labels of "clerk#" and a number below distinct, so the number of distinct strings stays under
// control.
std::vector<std::string> words(size_t n, size_t distinct, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back("clerk#" + std::to_string(rng() % distinct));
  return out;
}

// Two to seven words from a twelve-word vocabulary, each followed by a space.
std::vector<std::string> sentences(size_t n, uint64_t seed) {
  static const char* vocabulary[] = {"furiously", "final", "deposits", "sleep",   "quickly",  "ironic",
                                     "packages",  "boost", "blithely", "regular", "accounts", "carefully"};
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    const size_t count = 2 + rng() % 6;
    for (size_t k = 0; k < count; ++k) (s += vocabulary[rng() % 12]) += ' ';
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Decodes through both entry points, and the Arrow-side data bytes must equal those of the value
// list.
void expect_round_trip(const Bytes& block, const std::vector<std::string>& strings) {
  auto back = decompress_values(block, strings.size());
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), strings.size());
  for (size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(back->at(i), strings[i]) << i;
  auto arrow_side = decompress_for_arrow(block, std::nullopt, strings.size());
  ASSERT_TRUE(arrow_side);
  EXPECT_EQ(arrow_side->data, back->data);
}

// Counting a layout's block gives the length of the block it writes.
TEST(StringLayouts, EstimateIsTheEncodedLength) {
  const auto strings = sentences(3000, 1);
  const auto sv = views(strings);
  // One trained table and one raw-bytes dictionary serve every layout, profile and selection.
  const fsst::SymbolTable table = train_fsst_table(sv);
  // Any bytes serve Zstandard as a raw-content dictionary.
  std::string dictionary;
  for (size_t i = 0; i < 100; ++i) dictionary += strings[i];
  const ByteSpan dict_bytes(reinterpret_cast<const uint8_t*>(dictionary.data()), dictionary.size());
  for (Profile profile : {Profile::Speed, Profile::Archive, Profile::Brotli}) {
    for (Selection selection : {Selection::Specified, Selection::Searched}) {
      for (const Layout& l : layouts()) {
        // Layouts without an encoder are skipped.
        if (l.encode == nullptr) continue;
        SCOPED_TRACE(l.name);
        LayoutOptions options{.profile = profile, .selection = selection, .table = &table, .dictionary = dict_bytes};
        // Every layout is tried under each profile and selection mode, and each block must also
        // decode back to the strings.
        auto block = encode_layout(l.id, sv, options);
        ASSERT_TRUE(block);
        auto size = estimate_layout(l.id, sv, options);
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, block->size());
        expect_round_trip(*block, strings);
      }
    }
  }
}

TEST(StringSearch, RoundTripsEveryShapeUnderEveryProfile) {
  std::vector<std::pair<const char*, std::vector<std::string>>> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one empty string", {""}});
  cases.emplace_back("few distinct", words(20000, 40, 2));
  cases.emplace_back("a thousand clerks", words(60000, 1000, 3));
  cases.emplace_back("text", sentences(40000, 4));
  std::vector<std::string> sorted;
  for (int i = 0; i < 20000; ++i) sorted.push_back("https://example.com/catalogue/items/" + std::to_string(100000 + i));
  cases.emplace_back("sorted urls", sorted);
  std::vector<std::string> binary;
  std::mt19937_64 rng(5);
  // Each string is 0 to 8 copies of one random byte, so empty strings and any byte value occur.
  for (int i = 0; i < 5000; ++i) binary.emplace_back(rng() % 9, static_cast<char>(rng()));
  cases.emplace_back("binary", binary);
  for (Profile profile : {Profile::Speed, Profile::Balanced, Profile::Archive, Profile::Brotli}) {
    for (const auto& [name, strings] : cases) {
      SCOPED_TRACE(std::string(name) + " / profile " + std::to_string(static_cast<int>(profile)));
      auto block = compress(views(strings), profile, Selection::Searched);
      ASSERT_TRUE(block) << block.error().display();
      expect_round_trip(*block, strings);
    }
  }
}

TEST(StringSearch, ChoosesByMeasurement) {
  // A thousand distinct values in many rows: the dictionary, which the sampled distinct ratio
  // of the fixed rules misses, and a far smaller block than they write.
  const auto clerks = words(200000, 1000, 6);
  auto searched = compress(views(clerks), Profile::Archive, Selection::Searched);
  auto fixed = compress(views(clerks), Profile::Archive);
  ASSERT_TRUE(searched && fixed);
  // Byte 1 of the block names the chosen layout.
  EXPECT_EQ((*searched)[1], layout_byte(StringLayout::Dictionary));
  EXPECT_LT(searched->size(), fixed->size());
  // Text: never larger than the fixed rules' choice.
  const auto text = sentences(100000, 7);
  for (Profile profile : {Profile::Speed, Profile::Archive}) {
    auto s = compress(views(text), profile, Selection::Searched);
    auto f = compress(views(text), profile);
    ASSERT_TRUE(s && f);
    EXPECT_LE(s->size(), f->size());
  }
}

TEST(StringSearch, DictionaryBuilderStopsAtItsLimit) {
  const auto strings = words(10000, 500, 8);
  // With a limit of strings.size() every row fits: entries holds the 500 distinct strings and
  // indexes maps each row to its entry.
  auto full = build_string_dictionary(views(strings), strings.size());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 500u);
  for (size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(full->entries[full->indexes[i]], strings[i]);
  // A limit one below the distinct count gives no dictionary, and a limit equal to it succeeds.
  EXPECT_FALSE(build_string_dictionary(views(strings), 499).has_value());
  EXPECT_TRUE(build_string_dictionary(views(strings), 500).has_value());
}

}  // namespace
