#include <gtest/gtest.h>

#include <random>

#include "codecs/numeric/search.h"
#include "codecs/registry.h"

using namespace vesk;

namespace {

// Segment shapes the codecs treat differently, as 64-bit values.
std::vector<std::pair<const char*, std::vector<uint64_t>>> shapes() {
  std::mt19937_64 rng(7);
  std::vector<std::pair<const char*, std::vector<uint64_t>>> out;
  out.push_back({"empty", {}});
  out.push_back({"one", {42}});
  out.push_back({"two", {10, 20}});
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < 65536; ++i) v.push_back(1000 + 3 * i);
  out.emplace_back("arithmetic", v);
  // Keys of a sparse ordered table: runs of 8 consecutive keys, then a jump of 25.
  v.clear();
  for (uint64_t i = 0; i < 65536; ++i) v.push_back(i / 8 * 32 + i % 8 + 1);
  out.emplace_back("sparse keys", v);
  v.clear();
  for (uint64_t i = 0; i < 65536; ++i) v.push_back(rng() % 1000000);
  out.emplace_back("random", v);
  // Signed values crossing zero, few of them distinct: two's-complement patterns near 2^64.
  v.clear();
  for (uint64_t i = 0; i < 65536; ++i) v.push_back(static_cast<uint64_t>(static_cast<int64_t>(rng() % 300) - 150));
  out.emplace_back("signed few distinct", v);
  v.clear();
  for (uint64_t i = 0; i < 65536; ++i) v.push_back(i / 1000);
  out.emplace_back("runs", v);
  v.clear();
  for (uint64_t i = 0; i < 65536; ++i) v.push_back(rng() % 50 * 100);
  out.emplace_back("fifty values", v);
  v.clear();
  for (uint64_t i = 0; i < 4000; ++i) v.push_back(i % 7 == 0 ? ~uint64_t(0) - i : i);
  out.emplace_back("outliers", v);
  return out;
}

template <class T>
std::vector<T> narrow(const std::vector<uint64_t>& v) {
  return std::vector<T>(v.begin(), v.end());
}

template <class T>
class NumericCodecTable : public ::testing::Test {};
using ValueTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, u128>;
TYPED_TEST_SUITE(NumericCodecTable, ValueTypes);

// The sizing pass of every codec gives the length of the block its encoder writes, and a budget
// below that length ends it early; the width variants decode to the same values.
TYPED_TEST(NumericCodecTable, EstimateIsTheEncodedLengthAndWidthVariantsRoundTrip) {
  using T = TypeParam;
  for (const auto& [name, wide] : shapes()) {
    const std::vector<T> values = narrow<T>(wide);
    for (const auto& codec : codecs::numeric_codecs<T>()) {
      if (codec.encode == nullptr) continue;
      SCOPED_TRACE(std::string(name) + " / codec " + codec.name);
      auto block = codec.encode(values);
      auto size = codec.estimate(values, codecs::kNoBudget);
      if (!block) {
        EXPECT_FALSE(size.has_value());
        continue;
      }
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(*size, block->size());
      // A budget below the length: the codecs that can stop early say so, the others still
      // give the exact length.
      auto under_budget = codec.estimate(values, *size - 1);
      if (codec.tag == BlockTag::Rle || codec.tag == BlockTag::Dictionary) {
        EXPECT_FALSE(under_budget.has_value());
      } else {
        EXPECT_EQ(under_budget, size);
      }
      auto back = codec.decode(*block, values.size());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, values);
      if (codec.encode_with_width) {
        const unsigned natural = codec.packed_width(*block);
        for (unsigned width : {natural, natural + 1, 8u, 16u}) {
          if (width < natural) continue;
          auto wide_block = codec.encode_with_width(values, width);
          ASSERT_TRUE(wide_block);
          EXPECT_EQ(codec.packed_width(*wide_block), std::min(std::max(width, natural), 64u));
          auto again = codec.decode(*wide_block, values.size());
          ASSERT_TRUE(again);
          EXPECT_EQ(*again, values);
        }
      }
    }
  }
}

TEST(NumericSearch, EverySearchedBlockDecodesThroughTheBlockReader) {
  for (Profile profile : {Profile::Speed, Profile::Balanced, Profile::Archive, Profile::Brotli}) {
    for (const auto& [name, values] : shapes()) {
      if (values.empty()) continue;
      SCOPED_TRACE(std::string(name) + " / profile " + std::to_string(static_cast<int>(profile)));
      auto choice = numeric_search::encode<uint64_t>(values, profile);
      ASSERT_TRUE(choice);
      auto back = decode_block<uint64_t>(choice->block, values.size());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, values);
      // Never larger than what the classifier's strategy writes for the same values.
      auto specified = encode_block<uint64_t>(values, strategy_id(Strategy::BitSlab), profile);
      ASSERT_TRUE(specified);
      EXPECT_LE(choice->block.size(), specified->size());
    }
  }
}

TEST(NumericSearch, FindsTheBlocksTheFixedRulesMiss) {
  const auto all = shapes();
  auto find = [&](const char* name) {
    for (const auto& s : all)
      if (std::string(s.first) == name) return s.second;
    return std::vector<uint64_t>{};
  };
  // Second differences fit: delta of deltas, however irregular the windows look.
  auto keys = numeric_search::encode<uint64_t>(find("sparse keys"), Profile::Archive);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->tag, BlockTag::DeltaDelta);
  EXPECT_LT(keys->block.size(), 2000u);
  // 300 distinct signed values: a dictionary, where bit-slab would need 64 bits a row.
  auto signed_values = numeric_search::encode<uint64_t>(find("signed few distinct"), Profile::Speed);
  ASSERT_TRUE(signed_values);
  EXPECT_EQ(signed_values->tag, BlockTag::Dictionary);
  // Only the allowed strategies (and bit-slab, which stores anything) are used.
  auto restricted =
      numeric_search::encode<uint64_t>(find("runs"), Profile::Speed, numeric_search::mask_of(BlockTag::DeltaDelta));
  ASSERT_TRUE(restricted);
  EXPECT_TRUE(restricted->tag == BlockTag::DeltaDelta || restricted->tag == BlockTag::BitSlab);
}

}  // namespace
