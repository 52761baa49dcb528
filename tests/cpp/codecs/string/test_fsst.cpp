/*
 * Tests the FSST string codec. A SymbolTable maps symbols of 1 to 8 bytes to one-byte codes, and
 * 0xFF escapes a single literal byte. Tables come from train, from_symbols or deserialize of a
 * stored form made of a count byte and 9 bytes per symbol. compress, compress_many, decompress and
 * decompress_many turn strings into codes and back, and the bulk calls pair one code buffer with
 * an offsets array holding one more entry than there are strings. The tests pin golden bytes,
 * round-trip many data shapes, require deterministic training and parallel output, and feed
 * damaged tables and codes to check the error texts and the output bounds.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/string/fsst.h"

using namespace vesk;
using fsst::Symbol;
using fsst::SymbolTable;
using fsst::TableBytes;

namespace {

// Copies the characters into value starting at its lowest address and records the length; callers
// pass at most eight characters, the longest symbol.
Symbol sym(std::string_view s) {
  Symbol out;
  std::memcpy(&out.value, s.data(), s.size());
  out.length = static_cast<uint8_t>(s.size());
  return out;
}

// The views point into strings, which must outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

std::string as_string(const Bytes& b) { return {b.begin(), b.end()}; }

// URL-like strings built from four hosts, one to three path words and a number below 100000, so
// prefixes repeat heavily and training has much to find.
std::vector<std::string> urls(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const char* hosts[] = {"www.example.com", "shop.example.org", "api.github.com", "en.wikipedia.org"};
  const char* words[] = {"products", "search", "article", "users", "images", "download", "index"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s = "https://";
    s += hosts[rng() % 4];
    for (int d = 0; d < 1 + static_cast<int>(rng() % 3); ++d) s += std::string("/") + words[rng() % 7];
    s += "/" + std::to_string(rng() % 100000);
    out.push_back(s);
  }
  return out;
}

// Each string is 0 to max_len bytes long, with each byte uniform over 0 to 255, zero included.
std::vector<std::string> random_bytes(size_t n, size_t max_len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    out.push_back(s);
  }
  return out;
}

// Compresses every string, checks the 2x bound, decodes one by one and in bulk, and checks that a
// table rebuilt from its stored form compresses identically.
void expect_round_trip(const SymbolTable& table, const std::vector<std::string>& strings) {
  auto v = views(strings);
  auto many = table.compress_many(v);
  // Bulk output is one code buffer plus n + 1 offsets, and string i occupies the range from
  // offsets[i] up to offsets[i + 1].
  ASSERT_EQ(many.offsets.size(), strings.size() + 1);
  for (size_t i = 0; i < strings.size(); ++i) {
    ByteSpan codes(many.codes.data() + many.offsets[i], many.offsets[i + 1] - many.offsets[i]);
    // At worst every byte is escaped as 0xFF plus the byte itself, so the codes never exceed twice
    // the input length.
    ASSERT_LE(codes.size(), 2 * strings[i].size());
    Bytes single;
    table.compress(strings[i], single);
    // Compressing a string alone must give exactly its slice of the bulk output.
    ASSERT_TRUE(std::equal(single.begin(), single.end(), codes.begin(), codes.end())) << "string " << i;
    auto back = table.decompress(codes);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(as_string(*back), strings[i]) << "string " << i;
  }
  // The bulk decoder takes the bulk encoder's codes and offsets and must rebuild the same split
  // into strings.
  auto decoded = table.decompress_many(many.codes, many.offsets, /*allow_parallel=*/true);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->offsets.size(), strings.size() + 1);
  for (size_t i = 0; i < strings.size(); ++i) {
    std::string_view got(reinterpret_cast<const char*>(decoded->bytes.data()) + decoded->offsets[i],
                         decoded->offsets[i + 1] - decoded->offsets[i]);
    ASSERT_EQ(got, strings[i]) << "string " << i;
  }
  // Serializing and then parsing must keep the symbols in their order, which also makes the codes
  // identical.
  auto rebuilt = SymbolTable::deserialize(table.serialize());
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(rebuilt->symbols(), table.symbols());
  EXPECT_EQ(rebuilt->compress_many(v).codes, many.codes);
}

}  // namespace

TEST(Fsst, EmptyTableEscapesEveryByte) {
  SymbolTable empty;
  // A table with no symbols stores only its zero count byte.
  EXPECT_EQ(empty.serialize(), Bytes{0x00});
  Bytes codes;
  empty.compress(std::string_view("a\xff\0", 3), codes);
  // Each of the three bytes becomes 0xFF followed by the byte itself, even when that byte is 0xFF
  // or zero.
  EXPECT_EQ(codes, (Bytes{0xFF, 'a', 0xFF, 0xFF, 0xFF, 0x00}));
  auto back = empty.decompress(codes);
  ASSERT_TRUE(back);
  EXPECT_EQ(as_string(*back), std::string("a\xff\0", 3));

  auto parsed = SymbolTable::deserialize(Bytes{0x00});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->symbol_count(), 0u);
  // Training on nothing, or on empty strings only, gives the empty table.
  EXPECT_EQ(SymbolTable::train({}).serialize(), Bytes{0x00});
  std::vector<std::string_view> blanks(10, std::string_view());
  EXPECT_EQ(SymbolTable::train(blanks).serialize(), Bytes{0x00});
}

TEST(Fsst, StoredTableAndCodesGolden) {
  std::vector<Symbol> symbols = {sym("ab"), sym("hello"), sym("x")};
  auto table = SymbolTable::from_symbols(symbols);
  ASSERT_TRUE(table);
  // Each symbol takes a length byte and eight value bytes padded with zeros, 1 + 3 × 9 = 28 bytes
  // in all.
  const Bytes stored = {
      0x03,                                    // count
      0x02, 'a', 'b', 0,   0,   0,   0, 0, 0,  // code 0
      0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0,  // code 1
      0x01, 'x', 0,   0,   0,   0,   0, 0, 0,  // code 2
  };
  EXPECT_EQ(table->serialize(), stored);

  Bytes codes;
  table->compress("hello abx", codes);
  // The longest symbol wins: "hello" is code 1, the space has no symbol and is escaped, then "ab"
  // is code 0 and "x" is code 2.
  EXPECT_EQ(codes, (Bytes{0x01, 0xFF, ' ', 0x00, 0x02}));
  auto back = table->decompress(codes);
  ASSERT_TRUE(back);
  EXPECT_EQ(as_string(*back), "hello abx");

  // A string ending in a symbol's prefix must not match past its end.
  codes.clear();
  table->compress("hell", codes);
  // No symbol is just h, e or l, and "hello" does not fit in four bytes, so every byte is escaped.
  EXPECT_EQ(codes, (Bytes{0xFF, 'h', 0xFF, 'e', 0xFF, 'l', 0xFF, 'l'}));

  // Bytes above a symbol's length are ignored when a stored table is parsed.
  Bytes dirty = stored;
  // Index 4 is the third value byte of "ab", which lies beyond its length of 2.
  dirty[1 + 3] = 0xEE;
  auto parsed = SymbolTable::deserialize(dirty);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->symbols(), table->symbols());
  // Codes 0, 0, 2 expand to ab, ab and x.
  auto again = parsed->decompress(Bytes{0x00, 0x00, 0x02});
  ASSERT_TRUE(again);
  EXPECT_EQ(as_string(*again), "ababx");
}

TEST(Fsst, FullTableIsLargestStoredForm) {
  std::vector<Symbol> symbols;
  // 255 distinct eight-byte symbols whose lowest byte is i, filling codes 0 to 254.
  for (uint64_t i = 0; i < 255; ++i) symbols.push_back(Symbol{0x0101010101010100ull | i, 8});
  auto table = SymbolTable::from_symbols(symbols);
  ASSERT_TRUE(table);
  Bytes stored = table->serialize();
  EXPECT_EQ(stored.size(), fsst::kMaxTableBytes);
  // 1 + 255 × 9 = 2296 bytes.
  EXPECT_EQ(stored.size(), 2296u);
  auto parsed = SymbolTable::deserialize(stored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->symbols(), symbols);
  // Code 254, the last symbol, gives 8 bytes, and 0xFF 0xFF is an escaped 0xFF, making 9 bytes.
  auto back = parsed->decompress(Bytes{254, 0xFF, 0xFF});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 9u);
  EXPECT_EQ(back->back(), 0xFF);

  symbols.push_back(sym("z"));
  // A 256th symbol has no code left, since 0xFF is the escape.
  EXPECT_FALSE(SymbolTable::from_symbols(symbols));
}

TEST(Fsst, RoundTripsOverDataShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> strings;
  };
  std::vector<Case> cases;
  cases.push_back({"urls", urls(3000, 1)});
  cases.push_back({"random bytes", random_bytes(2000, 40, 2)});
  {
    std::vector<std::string> all;
    // Strings of 1 to 7 copies of each byte value, then twenty strings holding all 256 values,
    // then one string of 300 0xFF bytes.
    for (int b = 0; b < 256; ++b) all.emplace_back(1 + b % 7, static_cast<char>(b));
    std::string every(256, '\0');
    for (int b = 0; b < 256; ++b) every[b] = static_cast<char>(b);
    for (int i = 0; i < 20; ++i) all.push_back(every);
    all.emplace_back(300, '\xff');
    cases.push_back({"every byte value", all});
  }
  cases.push_back({"empty strings", std::vector<std::string>(50, "")});
  {
    std::vector<std::string> mixed = urls(200, 3);
    for (size_t i = 0; i < mixed.size(); i += 3) mixed[i].clear();
    cases.push_back({"urls with empty strings", mixed});
  }
  cases.push_back({"single repeated byte", {std::string(100000, 'a'), "a", "aa", std::string(17, 'a')}});
  {
    auto big = urls(2000, 4);
    std::string joined;
    for (auto& s : big) joined += s;
    cases.push_back({"long strings", {joined, joined.substr(0, 70001), "tail"}});
  }
  cases.push_back({"zero bytes", {std::string(64, '\0'), std::string("\0a\0b\0", 5), std::string(3, '\0')}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = SymbolTable::train(views(c.strings));
    // A trained table keeps within the 255 codes below the escape.
    EXPECT_LE(table.symbol_count(), 255u);
    expect_round_trip(table, c.strings);
    // Strings unlike the sample still round-trip.
    expect_round_trip(table, random_bytes(300, 30, 9));
    // The empty table, which escapes every byte, must round-trip each case too.
    expect_round_trip(SymbolTable(), c.strings);
  }
}

TEST(Fsst, CompressesRepetitiveStrings) {
  auto strings = urls(4000, 5);
  auto table = SymbolTable::train(views(strings));
  auto many = table.compress_many(views(strings));
  size_t raw = 0;
  for (auto& s : strings) raw += s.size();
  // Trained on the URLs themselves, the codes must take less than half the raw size.
  EXPECT_GT(static_cast<double>(raw) / static_cast<double>(many.codes.size()), 2.0);

  // A tiny sample still gets every generation, so symbols grow to full length.
  for (size_t at = 0; at < 4; ++at) {
    // Four slots, with the one non-empty string moved to each position in turn and the rest left
    // empty.
    std::vector<std::string> tiny(4);
    tiny[at] = "https://www.example.com/index.html";
    auto small = SymbolTable::train(views(tiny));
    Bytes codes;
    small.compress(tiny[at], codes);
    // At eight bytes per symbol the 34-byte string needs five codes, and the bound of six leaves
    // room for one shorter split.
    EXPECT_LE(codes.size(), 6u) << at;
  }
}

TEST(Fsst, TrainingAndParallelOutputAreDeterministic) {
  auto strings = urls(20000, 6);
  auto v = views(strings);
  // Only the first 4096 strings train the table, and all 20000 are then compressed with it.
  std::vector<std::string_view> sample(v.begin(), v.begin() + 4096);
  const Bytes first = SymbolTable::train(sample).serialize();
  EXPECT_GT(first.size(), 1u);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(SymbolTable::train(sample).serialize(), first);

  auto table = SymbolTable::train(sample);
  auto sequential = table.compress_many(v, /*allow_parallel=*/false);
  for (int threads : {1, 2}) {
    // Arenas of one and two threads: training and the parallel bulk calls inside them must match
    // the sequential results byte for byte.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_EQ(SymbolTable::train(sample).serialize(), first);
      auto parallel = table.compress_many(v, /*allow_parallel=*/true);
      EXPECT_EQ(parallel.codes, sequential.codes);
      EXPECT_EQ(parallel.offsets, sequential.offsets);
      auto decoded = table.decompress_many(parallel.codes, parallel.offsets, /*allow_parallel=*/true);
      ASSERT_TRUE(decoded);
      auto decoded_seq = table.decompress_many(parallel.codes, parallel.offsets, /*allow_parallel=*/false);
      ASSERT_TRUE(decoded_seq);
      EXPECT_EQ(decoded->bytes, decoded_seq->bytes);
      EXPECT_EQ(decoded->offsets, decoded_seq->offsets);
    });
  }
}

TEST(Fsst, StoredTableErrors) {
  auto table = SymbolTable::from_symbols(std::vector<Symbol>{sym("abc"), sym("d"), sym("efghijkl")});
  ASSERT_TRUE(table);
  const Bytes stored = table->serialize();
  // 1 + 3 × 9 = 28 bytes.
  ASSERT_EQ(stored.size(), 28u);

  // Returns the error text and checks that every parse failure is InvalidFile.
  auto err = [](ByteSpan b, TableBytes mode = TableBytes::Exact) {
    auto r = SymbolTable::deserialize(b, mode);
    EXPECT_FALSE(r);
    if (r) return std::string();
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFile);
    return r.error().text();
  };
  EXPECT_EQ(err({}), "fsst table: empty");
  EXPECT_EQ(err({}, TableBytes::AllowTrailing), "fsst table: empty");
  // Every prefix from the count byte up to one byte short is reported as truncated, in both modes.
  for (size_t cut = 1; cut < stored.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(err(ByteSpan(stored).first(cut)), "fsst table: truncated");
    EXPECT_EQ(err(ByteSpan(stored).first(cut), TableBytes::AllowTrailing), "fsst table: truncated");
  }
  Bytes spare = stored;
  spare.push_back(0);
  // Exact rejects a trailing byte, while AllowTrailing parses the same table and ignores that
  // byte.
  EXPECT_EQ(err(spare), "fsst table size mismatch");
  auto lenient = SymbolTable::deserialize(spare, TableBytes::AllowTrailing);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->symbols(), table->symbols());

  for (uint8_t bad_len : {uint8_t{0}, uint8_t{9}, uint8_t{255}}) {
    Bytes bad = stored;
    // Byte 10 (1 + 9) is the second symbol's length byte, and 0 or anything above 8 is rejected
    // with the symbol's index.
    bad[1 + 9] = bad_len;  // second symbol
    EXPECT_EQ(err(bad), "fsst table: symbol 1 has length " + std::to_string(bad_len));
  }
}

TEST(Fsst, CorruptCodesAreErrors) {
  auto table = SymbolTable::from_symbols(std::vector<Symbol>{sym("abc"), sym("d")});
  ASSERT_TRUE(table);
  auto err = [&](const Bytes& codes) {
    auto r = table->decompress(codes);
    EXPECT_FALSE(r);
    if (r) return std::string();
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFile);
    return r.error().text();
  };
  const std::string dangling = "fsst data: escape byte at the end of a string";
  // A lone escape at the end, reached by the 4-code fast path and by the tail.
  for (size_t prefix : {0u, 1u, 3u, 4u, 5u, 40u, 41u}) {
    // Code 0x01 is "d", so each prefix decodes fine until the final escape.
    Bytes codes(prefix, 0x01);
    codes.push_back(0xFF);
    EXPECT_EQ(err(codes), dangling) << prefix;
  }
  // Codes the table does not have, anywhere in the string.
  for (size_t pos : {0u, 2u, 3u, 17u, 39u}) {
    // Forty copies of code 0 with code 2 at pos, where only codes 0 and 1 exist.
    Bytes codes(40, 0x00);
    codes[pos] = 0x02;
    EXPECT_EQ(err(codes), "fsst data: code 2 out of range for 2 symbols") << pos;
  }
  // Codes between the symbol count and 0xFE are rejected as well.
  EXPECT_EQ(err(Bytes{0xFE}), "fsst data: code 254 out of range for 2 symbols");
  // The escaped byte itself may be any value.
  auto ok = table->decompress(Bytes{0xFF, 0x07, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(ok);
  EXPECT_EQ(as_string(*ok),
            "\x07"
            "abc\xff");
}

TEST(Fsst, DecodingHonoursTheOutputCapacity) {
  auto strings = urls(50, 7);
  auto table = SymbolTable::train(views(strings));
  for (const std::string& s : strings) {
    Bytes codes;
    table.compress(s, codes);
    // Exactly the decoded size: the careful tail path, no slack needed.
    std::vector<uint8_t> exact(s.size());
    // This overload writes into the caller's buffer and returns the byte count, and a buffer of
    // exactly the decoded size must be enough.
    auto n = table.decompress(codes, exact.data(), exact.size());
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(std::string(exact.begin(), exact.end()), s);
    // An empty string decodes to nothing, so there is no smaller buffer to try.
    if (s.empty()) continue;
    std::vector<uint8_t> small(s.size() - 1);
    auto overflow = table.decompress(codes, small.data(), small.size());
    ASSERT_FALSE(overflow);
    // One byte short must fail with BufferOverflow rather than return part of the string.
    EXPECT_EQ(overflow.error().kind(), ErrorKind::BufferOverflow);
  }
}

TEST(Fsst, RandomDamageNeverCrashes) {
  auto strings = urls(300, 8);
  auto table = SymbolTable::train(views(strings));
  auto many = table.compress_many(views(strings));
  const Bytes stored = table.serialize();
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Damaged codes: each string decodes to something or fails cleanly, within its capacity.
    size_t i = rng() % strings.size();
    Bytes codes(many.codes.begin() + static_cast<long>(many.offsets[i]),
                many.codes.begin() + static_cast<long>(many.offsets[i + 1]));
    if (codes.empty()) continue;
    for (int flips = 0; flips < 1 + static_cast<int>(rng() % 3); ++flips)
      codes[rng() % codes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // Up to a quarter of the codes are also dropped from the end, which can leave a lone escape.
    const size_t cut = rng() % (codes.size() / 4 + 1);
    codes.erase(codes.end() - static_cast<long>(cut), codes.end());
    // decompress_capacity gives the buffer size for codes of this length, and any result is
    // bounded by 8 bytes per code, the longest symbol.
    std::vector<uint8_t> out(fsst::decompress_capacity(codes.size()));
    auto r = table.decompress(codes, out.data(), out.size());
    if (r) EXPECT_LE(*r, 8 * codes.size());
    // A buffer sized for the original string, which the damaged codes may exceed; only a clean
    // return is required.
    std::vector<uint8_t> tight(strings[i].size());
    (void)table.decompress(codes, tight.data(), tight.size());

    // Damaged tables: parse or fail, and a parsed table decodes within bounds.
    Bytes t = stored;
    t[rng() % t.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // AllowTrailing is used because a flipped count byte can shrink the table and leave symbol
    // bytes over.
    auto parsed = SymbolTable::deserialize(t, TableBytes::AllowTrailing);
    if (parsed) {
      auto d = parsed->decompress(codes);
      if (d) EXPECT_LE(d->size(), 8 * codes.size());
    }

    // Arbitrary bytes as a table and as codes.
    Bytes junk(rng() % 64, 0);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Half the time the first byte is a count below 7, so the junk has a fair chance of parsing as
    // a table.
    if (!junk.empty() && rng() % 2) junk[0] = static_cast<uint8_t>(rng() % 7);
    for (TableBytes mode : {TableBytes::Exact, TableBytes::AllowTrailing}) {
      auto any = SymbolTable::deserialize(junk, mode);
      if (!any) continue;
      // A parsed table serializes back to one count byte plus nine bytes per symbol.
      EXPECT_EQ(any->serialize().size(), 1 + 9 * any->symbol_count());
      auto d = any->decompress(junk);
      if (d) EXPECT_LE(d->size(), 8 * junk.size());
    }
  }
}

TEST(Fsst, BulkDecodingReportsTheFirstBadString) {
  auto table = SymbolTable::from_symbols(std::vector<Symbol>{sym("abc"), sym("d")});
  ASSERT_TRUE(table);
  for (size_t n : {size_t{10}, size_t{20000}}) {
    SCOPED_TRACE(n);
    // Each "abcdabc" compresses to the codes 0, 1, 0.
    std::vector<std::string> strings(n, "abcdabc");
    auto many = table->compress_many(views(strings));
    // String n - 3 ends in a lone escape, string n - 2 has an unknown code.
    Bytes codes = many.codes;
    std::vector<uint64_t> offsets = many.offsets;
    // The last code of string n − 3 becomes a lone escape, and the first code of string n − 2
    // becomes 7, beyond the two symbols.
    codes[offsets[n - 3 + 1] - 1] = 0xFF;
    codes[offsets[n - 2]] = 0x07;
    for (bool parallel : {false, true}) {
      auto r = table->decompress_many(codes, offsets, parallel);
      ASSERT_FALSE(r);
      // Sequential and parallel decoding both report the error of the earlier string.
      EXPECT_EQ(r.error().text(), "fsst data: escape byte at the end of a string");
    }
    // Restoring the 0x00 leaves only the bad code in string n − 2 to report.
    codes[offsets[n - 3 + 1] - 1] = 0x00;
    auto r = table->decompress_many(codes, offsets, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "fsst data: code 7 out of range for 2 symbols");
  }
}
