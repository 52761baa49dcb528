/*
 * Tests the container footer: a block table of fixed 61-byte entries, then the column tree as JSON
 * text, then a 16-byte trailer. The trailer holds the schema length, entry count, footer_length
 * and magic, all little-endian. Helpers build trailers and raw entries by hand so the parser can
 * be fed exact or damaged bytes. parse_error folds each outcome into one string, "ok" or the
 * error's display text, for comparison. write_footer and parse_footer are checked against each
 * other and against golden bytes, then the schema JSON reader, UTF-8 checking, column tree
 * comparison, and a randomized pass that only requires no crash.
 */
#include <gtest/gtest.h>

#include <random>

#include "format/atlas.h"
#include "format/text_format.h"

using namespace vesk;

namespace {

// Builds only the trailer: s is the schema byte length, n the entry count, and f the
// footer_length, which counts the entries, the schema and these 16 bytes.
Bytes trailer(uint32_t s, uint32_t n, uint32_t f, uint32_t magic = kVeskMagic) {
  ByteWriter w;
  w.u32(s);
  w.u32(n);
  w.u32(f);
  w.u32(magic);
  return std::move(w).finish();
}

// Returns "ok" on success so either outcome can be compared as a plain string.
std::string parse_error(const Bytes& bytes) {
  auto r = parse_footer(bytes);
  return r ? std::string("ok") : r.error().display();
}

// Values reach the edges of each field: a negative z_min that fills all 128 bits, a z_max past 64
// bits, and a row count that needs the third byte.
BlockEntry sample_entry(uint64_t offset, uint16_t column_id) {
  BlockEntry e;
  e.offset = offset;
  e.z_min = static_cast<u128>(static_cast<i128>(-5));
  e.z_max = (u128(1) << 100) + 7;
  e.strategy = Strategy::DeltaDelta;
  e.u64_only = true;
  e.row_count = 65536;
  e.column_id = column_id;
  e.checksum = 0xDEADBEEF;
  e.dtype = DType::TimestampMillis;
  return e;
}

// One raw 61-byte entry with the given strategy mask and dtype byte.
Bytes raw_entry(uint16_t mask, uint8_t dtype) {
  // Field order as the golden test checks it: offset, z_min, z_max, an 8-byte field left zero, the
  // strategy mask, row count 3, column_id 1, checksum 0, then the dtype byte; 8+16+16+8+2+4+2+4+1
  // = 61.
  ByteWriter w;
  w.u64(0);
  w.u128v(0);
  w.u128v(0);
  w.u64(0);
  w.u16(mask);
  w.u32(3);
  w.u16(1);
  w.u32(0);
  w.u8(dtype);
  return std::move(w).finish();
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// footer_length counts only the JSON and the trailer, so callers leave n at 0 and no entries
// precede the text.
Bytes with_schema(const std::string& json, uint32_t n = 0) {
  Bytes body(json.begin(), json.end());
  return concat(body, trailer(static_cast<uint32_t>(json.size()), n, static_cast<uint32_t>(json.size() + 16)));
}

}  // namespace

TEST(Atlas, EmptyContainer) {
  // 15 bytes cannot hold the trailer; at 16 bytes the magic check is the first to fail.
  EXPECT_EQ(parse_error(Bytes(15, 0)), "invalid vesk file: file too small for vesk footer");
  EXPECT_EQ(parse_error(Bytes(16, 0)), "invalid vesk file: bad magic: expected 0x56534b32, got 0x00000000");
  auto empty = write_footer({}, {});
  ASSERT_TRUE(empty);
  // With no entries and no columns the footer is the bare trailer, and s stays 0 with no JSON text
  // at all.
  EXPECT_EQ(*empty, trailer(0, 0, 16));
  // The magic ends the footer in little-endian order, so its low byte 0x32 comes first.
  EXPECT_EQ(*empty, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x32, 0x4B, 0x53, 0x56}));
  auto footer = parse_footer(*empty);
  ASSERT_TRUE(footer);
  EXPECT_TRUE(footer->entries.empty());
  EXPECT_TRUE(footer->columns.empty());
}

TEST(Atlas, FooterLengthAgainstFileSize) {
  // The file is 4 + 16 = 20 bytes, so a footer_length of 21 reaches before its first byte.
  Bytes padded = concat(Bytes(4, 0xEE), trailer(0, 0, 21));
  EXPECT_EQ(parse_error(padded), "invalid vesk file: footer_length exceeds file size");
  // A footer longer than its parts hides bytes no reader looks at: refused (every writer writes
  // the exact length, so damage to the counts cannot pass for an emptier container).
  Bytes exact = concat(Bytes(4, 0xEE), trailer(0, 0, 20));
  // Here f = 20 fits the file, but 61·0 + 0 + 16 = 16, so the declared length and its parts
  // disagree.
  EXPECT_EQ(parse_error(exact),
            "invalid vesk file: footer_length 20 does not match 0 block entries and a schema of 0 bytes");
  // F = L: no block payloads at all.
  EXPECT_EQ(parse_error(trailer(0, 0, 16)), "ok");
}

TEST(Atlas, DeclaredSizesMustFitTheFooter) {
  // Each of these would point the parser outside the footer; all are refused up front.
  Bytes small_f = concat(Bytes(100, 0), trailer(0, 0, 10));
  EXPECT_EQ(parse_error(small_f), "invalid vesk file: footer_length 10 is shorter than the 16-byte trailer");
  // 61 × 4294967295 bytes of entries cannot fit in a 116-byte footer.
  Bytes many_entries = concat(Bytes(100, 0), trailer(0, 0xFFFFFFFFu, 116));
  EXPECT_EQ(parse_error(many_entries),
            "invalid vesk file: block table of 4294967295 entries exceeds footer_length 116");
  // One entry plus the trailer already take 77 bytes, so a 200-byte schema cannot fit in 116.
  Bytes long_schema = concat(Bytes(100, 0), trailer(200, 1, 116));
  EXPECT_EQ(parse_error(long_schema), "invalid vesk file: schema of 200 bytes exceeds footer_length 116");
}

TEST(Atlas, StrategyMasksAndDtypeFallback) {
  struct Case {
    uint16_t mask;
    uint8_t dtype;
    const char* outcome;
  };
  // The mask's low byte is the strategy id (1–5 valid) and bit 0x0100 is the u64_only flag. 0x0006
  // carries id 6, 0x0000 carries id 0, and 0x0200 sets an unknown high bit. A dtype byte of 200 is
  // not an error.
  Case cases[] = {
      {0x0105, 7, "ok"},
      {0x0001, 200, "ok"},
      {0x0006, 7, "invalid vesk file: unknown strategy mask: 0x0006"},
      {0x0000, 7, "invalid vesk file: unknown strategy mask: 0x0000"},
      {0x0200, 7, "invalid vesk file: unknown strategy mask: 0x0200"},
  };
  for (const auto& c : cases) {
    // Each input is one entry plus the trailer, 61 + 16 = 77 bytes, so f = 77 matches the file
    // size.
    Bytes c_bytes = concat(raw_entry(c.mask, c.dtype), trailer(0, 1, 77));
    EXPECT_EQ(parse_error(c_bytes), c.outcome) << c.mask;
  }
  auto f = parse_footer(concat(raw_entry(0x0105, 7), trailer(0, 1, 77)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->entries[0].strategy, Strategy::SimdLz4);
  EXPECT_TRUE(f->entries[0].u64_only);
  EXPECT_EQ(f->entries[0].row_count, 3u);
  auto g = parse_footer(concat(raw_entry(0x0001, 200), trailer(0, 1, 77)));
  ASSERT_TRUE(g);
  // An unknown dtype byte falls back to UInt64 instead of failing the parse, and the mask without
  // bit 0x0100 leaves u64_only false.
  EXPECT_EQ(g->entries[0].dtype, DType::UInt64);
  EXPECT_FALSE(g->entries[0].u64_only);
}

TEST(Atlas, GoldenEntryBytes) {
  // The offset and column_id bytes are all distinct, so each byte's position in the little-endian
  // layout can be checked.
  auto bytes = write_footer({sample_entry(0x0102030405060708ull, 0x0A0B)}, {});
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 61u + 16u);
  const Bytes& b = *bytes;
  EXPECT_EQ(b[0], 0x08);
  // The offset occupies bytes 0–7, low byte first.
  EXPECT_EQ(b[7], 0x01);
  for (int i = 9; i < 24; ++i) EXPECT_EQ(b[i], 0xFF) << i;  // z_min = -5 as two's complement
  EXPECT_EQ(b[8], 0xFB);
  EXPECT_EQ(b[24], 7);
  EXPECT_EQ(b[24 + 12], 0x10);  // bit 100 lies in byte 12 of z_max
  // Bytes 40–47 are the 8-byte field that sample_entry leaves at zero.
  for (int i = 40; i < 48; ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(b[48], 0x02);  // strategy DeltaDelta
  EXPECT_EQ(b[49], 0x01);  // u64_only flag
  EXPECT_EQ(b[50], 0x00);
  // Row count sits in bytes 50–53; 65536 = 0x00010000 puts its only set bit in byte 52.
  EXPECT_EQ(b[52], 0x01);  // 65536 rows
  EXPECT_EQ(b[54], 0x0B);
  EXPECT_EQ(b[55], 0x0A);
  // Checksum 0xDEADBEEF fills bytes 56–59, low byte first.
  EXPECT_EQ(b[56], 0xEF);
  EXPECT_EQ(b[59], 0xDE);
  // The last byte is the dtype; TimestampMillis is written as 14.
  EXPECT_EQ(b[60], 14);
  EXPECT_EQ(Bytes(b.end() - 16, b.end()), trailer(0, 1, 77));
}

TEST(Atlas, RoundTripWithBlocksAndSchema) {
  // Two entries share offset 10, and the round trip still reproduces all three.
  std::vector<BlockEntry> entries = {sample_entry(0, 0), sample_entry(10, 1), sample_entry(10, 2)};
  entries[2].strategy = Strategy::Rle;
  entries[2].u64_only = false;
  // Descriptor fields in order: name, dtype, children, column_id, optional field_id.
  ColumnDescriptor leaf{"x", DType::Int64, {}, 1, std::nullopt};
  // Stresses the JSON text with a name holding a quote and a non-ASCII letter, nested children,
  // and column_id and field_id at their 16- and 32-bit maximums.
  ColumnDescriptor strct{"s\"é", DType::StructContainer, {leaf, {"y", DType::Utf8, {}, 2, 7}}, 65535, 4294967295u};
  std::vector<ColumnDescriptor> columns = {{"id", DType::UInt32, {}, 0, 3}, strct};
  auto footer = write_footer(entries, columns);
  ASSERT_TRUE(footer);
  auto json = descriptors_to_json(columns);
  ASSERT_TRUE(json);
  // The footer is 61 bytes per entry plus exactly the text descriptors_to_json produces plus the
  // trailer.
  EXPECT_EQ(footer->size(), 61 * entries.size() + json->size() + 16);
  // Keys appear in a fixed order, field_id is written when present, and the dtype is stored as its
  // numeric tag (UInt32 is 2).
  EXPECT_EQ(json->substr(0, 70), R"([{"name":"id","dtype_tag":2,"children":[],"column_id":0,"field_id":3},)");

  // Twenty arbitrary payload bytes precede the footer; the parser still finds it from the end.
  Bytes container = concat(Bytes(20, 0x5A), *footer);
  auto parsed = parse_footer(container);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->entries, entries);
  EXPECT_EQ(parsed->columns, columns);

  // No descriptors: exactly 61n + 16 bytes, s = 0.
  auto bare = write_footer(entries, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 61 * entries.size() + 16);
  auto reparsed = parse_footer(concat(Bytes(20, 0), *bare));
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(reparsed->entries, entries);
  EXPECT_TRUE(reparsed->columns.empty());
}

TEST(Atlas, SchemaJsonReadRules) {
  struct Case {
    std::string json;
    const char* outcome;  // "ok", or a fragment of the error text
  };
  // A minimal valid column: the four required keys, with field_id left out.
  const std::string one = R"([{"name":"a","dtype_tag":7,"children":[],"column_id":0}])";
  // Accepted are whitespace around the text, any key order, unknown keys and a null field_id.
  // Refused are trailing text, a missing or repeated key, a dtype_tag over 255, a column_id over
  // 65535, a wrong value type, a non-array top level, and cut-short text.
  Case cases[] = {
      {one, "ok"},
      {one + "  \n", "ok"},
      {" \t" + one, "ok"},
      {R"([{"column_id":0,"children":[],"dtype_tag":7,"name":"a","extra":{"z":1}}])", "ok"},
      {R"([{"name":"a","dtype_tag":7,"children":[],"column_id":0,"field_id":null}])", "ok"},
      {one + "x", "schema deserialize: "},
      {R"([{"name":"a","dtype_tag":7,"children":[]}])", "missing field `column_id`"},
      {R"([{"name":"a","dtype_tag":7,"dtype_tag":7,"children":[],"column_id":0}])", "duplicate field `dtype_tag`"},
      {R"([{"name":"a","dtype_tag":256,"children":[],"column_id":0}])", "dtype_tag"},
      {R"([{"name":"a","dtype_tag":7,"children":[],"column_id":70000}])", "column_id"},
      {R"([{"name":1,"dtype_tag":7,"children":[],"column_id":0}])", "name"},
      {R"({"name":"a"})", "schema deserialize: "},
      {"[", "schema deserialize: "},
  };
  for (const auto& c : cases) {
    std::string got = parse_error(with_schema(c.json));
    if (std::string(c.outcome) == "ok") {
      EXPECT_EQ(got, "ok") << c.json;
    } else {
      // Each refusal carries the internal schema deserialize prefix plus the case's own fragment.
      EXPECT_NE(got.find("internal: schema deserialize: "), std::string::npos) << got;
      EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
    }
  }
  // A dtype_tag inside 0–255 but not in the table falls back to UInt64, like an unknown dtype byte
  // in an entry.
  auto parsed = parse_footer(with_schema(R"([{"name":"a","dtype_tag":99,"children":[],"column_id":0}])"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->columns[0].dtype, DType::UInt64);
  // Hostile nesting depth is refused rather than recursed into without bound.
  std::string deep;
  // 300 nested levels with balanced brackets, so only the depth can make the parse fail.
  for (int i = 0; i < 300; ++i) deep += R"({"name":"a","dtype_tag":64,"column_id":0,"children":[)";
  deep += std::string();
  for (int i = 0; i < 300; ++i) deep += "]}";
  EXPECT_NE(parse_error(with_schema("[" + deep + "]")), "ok");
}

TEST(Atlas, SchemaJsonMustBeUtf8) {
  struct Case {
    std::string text;
    size_t valid;
  };
  // Each number is the byte length of the longest valid UTF-8 prefix; the second text is
  // 2+1+2+1+3+1+4 = 14 bytes.
  const std::vector<Case> cases = {
      {"plain", 5},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 14},
      {"a\xff", 1},
      {"\xc0\xaf", 0},          // overlong
      {"x\xe0\x80\xaf", 1},     // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"ab\xe2\x82", 2},        // cut short
      {"\xe2\x28\xa1", 0},      // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid_prefix(c.text), c.valid) << c.text;
  // The 0xFF byte follows the 11 bytes [{"name":"a, so the error points at byte 11.
  const std::string json = "[{\"name\":\"a\xff\",\"dtype_tag\":7,\"children\":[],\"column_id\":0}]";
  EXPECT_EQ(parse_error(with_schema(json)),
            "invalid vesk file: column tree is not valid UTF-8 (byte 11 of its JSON text)");
}

TEST(Atlas, ColumnTreeDifferences) {
  const ColumnDescriptor a{"a", DType::Int64, {}, 0, std::nullopt};
  const ColumnDescriptor s{"s", DType::Utf8, {}, 1, 5};
  const ColumnDescriptor l{"l",
                           DType::ListContainer,
                           {{"__lengths", DType::Int32, {}, 2, {}}, {"item", DType::Utf8, {}, 3, {}}},
                           65535,
                           std::nullopt};
  // Copies a descriptor, applies one change and returns the copy, so each case differs from the
  // reference in one place.
  auto with = [](ColumnDescriptor d, auto change) {
    change(d);
    return d;
  };
  struct Case {
    std::vector<ColumnDescriptor> other;
    std::optional<std::string> difference;
  };
  const std::vector<ColumnDescriptor> reference = {a, s, l};
  // field_id is not compared, since clearing it gives no difference. Nested columns are named by a
  // dotted path such as l.item, and child lists are compared by position.
  const std::vector<Case> cases = {
      {{a, s, l}, std::nullopt},
      {{l, a, s}, std::nullopt},  // order aside (cross-grouped columns come last)
      {{a, with(s, [](auto& d) { d.field_id.reset(); }), l}, std::nullopt},
      {{a, s}, "column 'l' of the first tree is missing"},
      {{a, s, l, a}, "column 'a' is not in the first tree"},
      {{with(a, [](auto& d) { d.dtype = DType::Utf8; }), s, l},
       "column 'a' is utf8 with column_id 0 here but int64 with column_id 0 in the first tree"},
      {{with(a, [](auto& d) { d.column_id = 9; }), s, l},
       "column 'a' is int64 with column_id 9 here but int64 with column_id 0 in the first tree"},
      {{a, s, with(l, [](auto& d) { d.children[1].name = "word"; })},
       "child 1 of column 'l' is 'word' here but 'item' in the first tree"},
      {{a, s, with(l, [](auto& d) { d.children[1].dtype = DType::Binary; })},
       "column 'l.item' is binary with column_id 3 here but utf8 with column_id 3 in the first tree"},
      {{a, s, with(l, [](auto& d) { d.children.pop_back(); })},
       "column 'l' has 1 children here but 2 in the first tree"},
  };
  // column_tree_difference returns nullopt for matching trees and otherwise one message.
  for (const auto& c : cases) EXPECT_EQ(column_tree_difference(reference, c.other), c.difference);
}

TEST(Atlas, SchemaSerializeFailure) {
  // Bytes 0xFF 0xFE are not valid UTF-8, so this name cannot be written into the JSON text.
  ColumnDescriptor bad{std::string("\xff\xfe"), DType::Int8, {}, 0, std::nullopt};
  auto r = write_footer({}, {bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(r.error().display().rfind("internal: schema serialize: ", 0), 0u);
}

// Random and truncated inputs: an error or a footer, never a crash or an out-of-bounds read
// (run under the sanitize build to catch the latter).
TEST(Atlas, RandomAndTruncatedInputsNeverCrash) {
  // The fixed seed keeps the 20000 mutations the same on every run.
  std::mt19937_64 rng(7);
  std::vector<BlockEntry> entries;
  for (int i = 0; i < 5; ++i) entries.push_back(sample_entry(i * 3, static_cast<uint16_t>(i)));
  auto footer = write_footer(entries, {{"a", DType::Int64, {}, 0, 1}, {"b", DType::Utf8, {}, 1, std::nullopt}});
  ASSERT_TRUE(footer);
  // The 15 payload bytes in front mean tail cuts first drop payload and only then eat into the
  // footer.
  Bytes good = concat(Bytes(15, 1), *footer);
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    // Tail-preserving truncation keeps the trailer but loses the front of the footer.
    Bytes tail(good.begin() + cut, good.end());
    (void)parse_footer(tail);
    // Head truncation removes the trailer, so the size and magic checks see whatever bytes end the
    // cut.
    Bytes head(good.begin(), good.begin() + cut);
    (void)parse_footer(head);
  }
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes mutated = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Makes 1–4 random byte overwrites; the same position may be hit twice.
    for (int k = 0; k < flips; ++k) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
    (void)parse_footer(mutated);
    size_t len = rng() % 200;
    Bytes noise(len);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // About half the noise inputs end with the magic, and about half carry a footer_length no
    // larger than len at byte len-8. Some inputs therefore pass the first checks and reach the
    // deeper parsing.
    if (len >= 4 && (rng() & 1)) store_le<uint32_t>(noise.data() + len - 4, kVeskMagic);
    if (len >= 8 && (rng() & 1)) store_le<uint32_t>(noise.data() + len - 8, static_cast<uint32_t>(rng() % (len + 1)));
    (void)parse_footer(noise);
  }
}
