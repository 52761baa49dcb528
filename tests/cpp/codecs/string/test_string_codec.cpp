/*
 * Exercises the string column codec end to end: each encoder (dictionary, plain, front-coded,
 * FSST, trained-dictionary, row-group and cross-column) runs on generated strings, its header
 * bytes are checked, and the block is decoded back both as string values and through the
 * Arrow-facing path. Blocks are also hand-built with ByteWriter or patched byte by byte so that
 * each decoder error can be matched by its exact text. The shared header read throughout is byte 0
 * as the block tag 6, byte 1 as the layout byte and bytes 2-5 as the little-endian row count.
 * Truncations and random byte flips feed the decoders only to show they return rather than crash,
 * and some cases fix TBB arena sizes because group counts and window sizes follow the arena's
 * thread count.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>

#include "arrow/string_arrays.h"
#include "codecs/numeric/lz4.h"
#include "codecs/string/string_compressor.h"
#include "test_util.h"

using namespace vesk;
using namespace vesk::string_compressor;

namespace {

using test_util::error_of;
using test_util::expect_error;
using test_util::kEof;

// The views borrow from `v`, so the vector must outlive every use of the result; they are passed
// straight to the encoders.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Copies each decoded string out through at(i) so results compare by value with the input vectors.
std::vector<std::string> to_vector(const StringValues& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s.at(i));
  return out;
}

// The decoders without a row bound, for blocks whose row count the tests do not restate.
Result<StringValues> decompress_values(ByteSpan block) {
  // kNoRowLimit lifts the row cap that the bounded form applies; the streaming test calls the
  // bounded form with 32 to see the cap fail.
  return string_compressor::decompress_values(block, kNoRowLimit);
}
Result<StringValues> decompress_for_arrow(ByteSpan block, std::optional<uint16_t> column) {
  return string_compressor::decompress_for_arrow(block, column, kNoRowLimit);
}
Result<std::vector<uint64_t>> read_int_array(ByteSpan array) {
  return string_compressor::read_int_array(array, kNoRowLimit);
}

// The front-coding stream of a block written under Speed (LZ4 codec).
Bytes front_stream(const Bytes& block) {
  // Byte 6 is the codec byte of a front-coded block; Speed writes 1, Archive 2 and Brotli 3, as
  // FrontCoding checks.
  EXPECT_EQ(block[6], 1);
  // The packed stream starts at offset 11: tag, layout byte, four-byte count, codec byte and a
  // four-byte packed length, the order front_block writes.
  auto raw = lz4::decompress_prepended(ByteSpan(block).subspan(11));
  EXPECT_TRUE(raw);
  // On a decode failure the EXPECT above has already failed the test; returning an empty stream
  // lets the caller's comparisons run and fail plainly.
  return raw.value_or(Bytes{});
}

// Wraps a raw front-coding stream in a layout-13, codec-1 block so malformed streams reach the
// decoder; `n` is the declared row count and need not match what the stream holds.
Bytes front_block(const Bytes& stream, uint32_t n) {
  Bytes packed = lz4::compress_prepended(stream);
  ByteWriter w;
  w.u8(6);
  w.u8(13);
  w.u32(n);
  w.u8(1);
  w.u32(static_cast<uint32_t>(packed.size()));
  w.bytes(ByteSpan(packed));
  return std::move(w).finish();
}

}  // namespace

TEST(StringCompressor, EmptyBlockAndEmptyIntArray) {
  // Fourteen bytes: the six-byte header with count 0 under layout 7, then a four-byte zero length
  // for the offsets section and another for the bytes section (their positions are read at 6 and
  // at 10 + off_len in the tests below).
  EXPECT_EQ(empty_block(), (Bytes{6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(decompress_values(empty_block())->size() == 0);
  EXPECT_TRUE(decompress_for_arrow(empty_block(), std::nullopt)->size() == 0);
  // Even an empty int array has a fixed four-byte form, so a reader always finds something to
  // parse.
  auto none = write_int_array({}, Profile::Speed);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Bytes{0, 0, 0, 0}));
  // i*i % 977 gives 200000 values below 977 in an irregular pattern, long enough to exercise both
  // profiles on a large array.
  std::vector<uint64_t> many(200000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i * i % 977;
  for (Profile p : {Profile::Speed, Profile::Archive}) {
    auto arr = write_int_array(many, p);
    ASSERT_TRUE(arr);
    auto back = read_int_array(*arr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, many);
  }
}

TEST(StringCompressor, DictionaryLayout) {
  std::vector<std::string> s = {"b", "a", "b", "b"};
  auto block = encode_dictionary(views(s), Profile::Speed);
  ASSERT_TRUE(block);
  const Bytes& b = *block;
  // Read as: layout 0, count 4, distinct count 2, then each distinct string as a four-byte length
  // and its bytes in first-seen order, so "b" precedes "a"; the index section follows byte 20.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), (Bytes{6, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 0, 0, 0, 'a'}));
  auto back = decompress_values(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_vector(*back), s);

  // Index section whose index equals D.
  std::vector<uint64_t> idx = {0, 2};
  auto arr = write_int_array(idx, Profile::Speed);
  ASSERT_TRUE(arr);
  // Hand-built dictionary block of 2 rows over 2 entries "x" and "y", followed by the index
  // section's length and the int array; index 2 is one past the last valid entry 1, so both
  // decoders must refuse it with the same text.
  ByteWriter w;
  w.u8(6);
  w.u8(0);
  w.u32(2);
  w.u32(2);
  w.u32(1);
  w.u8('x');
  w.u32(1);
  w.u8('y');
  w.u32(static_cast<uint32_t>(arr->size()));
  w.bytes(ByteSpan(*arr));
  Bytes bad = std::move(w).finish();
  EXPECT_EQ(error_of(decompress_values(bad)), "invalid vesk file: string dict index 2 out of range");
  EXPECT_EQ(error_of(decompress_for_arrow(bad, std::nullopt)), "invalid vesk file: string dict index 2 out of range");
}

TEST(StringCompressor, PlainLayouts) {
  std::vector<std::string> s = {"ab", "", "c"};
  // Expected layout byte per profile: Speed and Balanced share 7, Archive writes 8 and Brotli 16;
  // the Brotli layout reports its errors under its own name.
  for (auto [profile, sub] : {std::pair{Profile::Speed, 7}, std::pair{Profile::Balanced, 7},
                              std::pair{Profile::Archive, 8}, std::pair{Profile::Brotli, 16}}) {
    auto block = encode_plain(views(s), profile);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[1], sub);
    // Offsets 0, 2, 2, 3 as the first section.
    uint32_t off_len = load_le<uint32_t>(block->data() + 6);
    auto offsets = read_int_array(ByteSpan(*block).subspan(10, off_len));
    ASSERT_TRUE(offsets);
    EXPECT_EQ(*offsets, (std::vector<uint64_t>{0, 2, 2, 3}));
    auto back = decompress_values(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_vector(*back), s);
    // A header claiming one string more than the offsets hold.
    Bytes wrong = *block;
    // Raising the header count from 3 to 4 makes the decoder expect 5 offsets while the section
    // still holds 4.
    store_le<uint32_t>(wrong.data() + 2, 4);
    // For Brotli the values path and the Arrow path name themselves differently ("raw_brotli"
    // against "raw_brotli to_arrow"); layouts 7 and 8 share one message on both paths.
    const std::string expect_values = sub == 16 ? "invalid vesk file: raw_brotli offsets length 4 != count+1 5"
                                                : "invalid vesk file: string raw_v2 offsets length 4 != count+1 5";
    const std::string expect_arrow = sub == 16 ? "invalid vesk file: raw_brotli to_arrow offsets length 4 != count+1 5"
                                               : "invalid vesk file: string raw_v2 offsets length 4 != count+1 5";
    EXPECT_EQ(error_of(decompress_values(wrong)), expect_values);
    EXPECT_EQ(error_of(decompress_for_arrow(wrong, std::nullopt)), expect_arrow);
  }
}

TEST(StringCompressor, FrontCoding) {
  std::vector<std::string> s = {"apple", "applet", "apply"};
  auto block = encode_front_coded(views(s), Profile::Speed);
  ASSERT_TRUE(block);
  // Each entry is the prefix length shared with the previous string, the suffix length, then the
  // suffix bytes: "apple" is 0, 5, "apple"; "applet" shares 5 and adds "t"; "apply" shares 4
  // ("appl") and adds "y".
  EXPECT_EQ(front_stream(*block), (Bytes{0, 5, 'a', 'p', 'p', 'l', 'e', 5, 1, 't', 4, 1, 'y'}));
  std::vector<std::string> long_suffix = {std::string(200, 'z')};
  auto lb = encode_front_coded(views(long_suffix), Profile::Speed);
  ASSERT_TRUE(lb);
  Bytes ls = front_stream(*lb);
  // Lengths are LEB128 varints: after the shared length 0, the suffix length 200 is 0x48 with the
  // continuation bit set (0xC8), then 0x01 for 1 x 128.
  EXPECT_EQ(Bytes(ls.begin(), ls.begin() + 3), (Bytes{0, 0xC8, 0x01}));

  // Each profile picks its own codec byte, yet both decode paths must return the same strings.
  for (Profile p : {Profile::Speed, Profile::Archive, Profile::Brotli}) {
    auto b = encode_front_coded(views(s), p);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[6], p == Profile::Speed ? 1 : p == Profile::Archive ? 2 : 3);
    EXPECT_EQ(to_vector(*decompress_values(*b)), s);
    EXPECT_EQ(to_vector(*decompress_for_arrow(*b, std::nullopt)), s);
  }

  struct Case {
    Bytes stream;
    uint32_t n;
    const char* error;
  };
  // Malformed streams in turn: a shared length of 10 after a 5-byte string; a suffix length of 5
  // with only 2 bytes left; a stream that ends before the suffix length; continuation bits running
  // off the end; and a varint too long for the decoder's integer. The last case shows trailing
  // bytes after the n-th string are not an error.
  Case cases[] = {
      {{0, 5, 'a', 'b', 'c', 'd', 'e', 10, 0}, 2, "invalid vesk file: front-coded: shared > prev"},
      {{0, 5, 'a', 'b'}, 1, "invalid vesk file: front-coded: suffix out of range"},
      {{0}, 1, "invalid vesk file: front-coded: varint truncated"},
      {{0, 0x80, 0x80}, 1, "invalid vesk file: front-coded: varint truncated"},
      {{0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80},
       1,
       "invalid vesk file: front-coded: varint overflow"},
      {{0, 1, 'q', 9, 9}, 1, "ok"},  // bytes after the n-th string are ignored
  };
  // error_of yields "ok" for a success, so success and failure cases share one table.
  for (const auto& c : cases) EXPECT_EQ(error_of(decompress_values(front_block(c.stream, c.n))), c.error);
  Bytes bad_codec = front_block({0, 0}, 1);
  // Byte 6 is the codec byte; 4 lies outside the three codecs the profiles write.
  bad_codec[6] = 4;
  EXPECT_EQ(error_of(decompress_values(bad_codec)), "invalid vesk file: front-coded: bad codec 4");
}

TEST(StringCompressor, EntryChecks) {
  // An empty input and a tag of 4 both fail the tag check before anything else is read.
  EXPECT_EQ(error_of(decompress_values(Bytes{})), "invalid vesk file: not a String block");
  EXPECT_EQ(error_of(decompress_values(Bytes{4, 0, 0})), "invalid vesk file: not a String block");
  // A valid tag and layout with a row count cut short fails in the byte reader, not in layout
  // code.
  EXPECT_EQ(error_of(decompress_values(Bytes{6, 7, 1})), "io error: failed to fill whole buffer");
  // Layout byte 5 is not a known string layout; the message prints it in hex.
  EXPECT_EQ(error_of(decompress_values(Bytes{6, 5, 1, 0, 0, 0})),
            "invalid vesk file: unknown string sub_strategy: 0x05");
  // n = 0: empty, but byte strings need the full 14-byte form unless the layout is a dictionary.
  EXPECT_EQ(error_of(decompress_values(Bytes{6, 7, 0, 0, 0, 0})), "io error: failed to fill whole buffer");
  EXPECT_EQ(error_of(decompress_values(Bytes{6, 0, 0, 0, 0, 0})), "ok");
  EXPECT_EQ(error_of(decompress_for_arrow(Bytes{6, 7, 0, 0, 0, 0}, std::nullopt)), "ok");
  // A section one byte longer than the rest of the block.
  Bytes plain = *encode_plain(views({"hello", "world"}), Profile::Speed);
  uint32_t off_len = load_le<uint32_t>(plain.data() + 6);
  // The bytes section's length follows the offsets section, at 10 + off_len; adding one makes it
  // claim a byte past the end, so the reader reports needing size + 1 bytes.
  size_t bytes_at = 10 + off_len;
  uint32_t bytes_len = load_le<uint32_t>(plain.data() + bytes_at);
  store_le<uint32_t>(plain.data() + bytes_at, bytes_len + 1);
  EXPECT_EQ(error_of(decompress_values(plain)), "buffer overflow: need " + std::to_string(plain.size() + 1) +
                                                    " bytes, have " + std::to_string(plain.size()));
}

TEST(StringCompressor, RoundTripsAndCorruption) {
  // A fixed seed keeps the three shapes and the corruption positions the same on every run.
  std::mt19937_64 rng(21);
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<std::string> s(3000);
    for (size_t i = 0; i < s.size(); ++i) {
      if (shape == 0) s[i] = "https://example.org/item/" + std::to_string(100000 + i);    // sorted, shared prefixes
      // Each string is 0-4 copies of one of 'a', 'b' or 'c', so there are many repeats and many
      // empty strings.
      if (shape == 1) s[i] = std::string(rng() % 5, static_cast<char>('a' + rng() % 3));  // tiny, repetitive, empty
      if (shape == 2) {
        s[i].resize(rng() % 40);
        for (auto& c : s[i]) c = static_cast<char>(rng());  // arbitrary bytes
      }
    }
    for (Profile p : {Profile::Speed, Profile::Balanced, Profile::Archive, Profile::Brotli}) {
      // Every explicit encoder runs on every shape and profile, not only the one compress would
      // pick, so each layout must round-trip any input.
      for (auto encode : {encode_dictionary, encode_plain, encode_front_coded}) {
        auto block = encode(views(s), p);
        ASSERT_TRUE(block) << block.error().display();
        auto back = decompress_values(*block);
        ASSERT_TRUE(back) << back.error().display();
        ASSERT_EQ(to_vector(*back), s);
        auto arrow_side = decompress_for_arrow(*block, std::nullopt);
        ASSERT_TRUE(arrow_side);
        // The Arrow-side decode must produce the very same byte buffer as the values decode, not
        // only equal strings.
        ASSERT_EQ(arrow_side->data, back->data);
        // Truncations and flips run for one shape and profile; cuts step by about 1/97 of the
        // block, and results are discarded because only returning without a crash is checked.
        if (shape == 1 && p == Profile::Balanced) {
          for (size_t cut = 0; cut < block->size(); cut += 1 + block->size() / 97)
            (void)decompress_values(ByteSpan(*block).first(cut));
          for (int k = 0; k < 400; ++k) {
            Bytes m = *block;
            // 1 + rng() % 255 is never 0, so every flip changes the byte.
            m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            (void)decompress_values(m);
            (void)decompress_for_arrow(m, std::nullopt);
          }
        }
      }
    }
  }
}

namespace {
std::vector<std::string> log_lines(size_t n, size_t width, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Thirteen words, matching the rng() % 13 below.
  static const char* words[] = {"GET",         "POST",        "/api/v1/users", "/static/app.js", "200",
                                "404",         "Mozilla/5.0", "curl/8.1",      "session=",       "region=eu-west",
                                "latency_ms=", "cache=HIT",   "cache=MISS"};
  std::vector<std::string> out(n);
  for (auto& s : out) {
    // Appends word and number pairs until the line reaches `width`, then resize cuts it to exactly
    // `width` bytes, often mid-token.
    while (s.size() < width) {
      s += words[rng() % 13];
      s += ' ';
      s += std::to_string(rng() % 1000);
      s += ' ';
    }
    s.resize(width);
  }
  return out;
}
}  // namespace

TEST(StringCompressor, TrainedDictionaries) {
  // 40 strings of 15 KiB: every string sampled, training proceeds.
  auto wide = log_lines(40, 15 * 1024, 1);
  // A trained dictionary may come out smaller than the capacity asked for, never larger.
  auto dict = train_dictionary(views(wide), kBlockDictionaryCapacity);
  ASSERT_TRUE(dict.has_value());
  EXPECT_LE(dict->size(), kBlockDictionaryCapacity);
  // 600 KiB in 20 strings: too few samples.
  auto few = log_lines(20, 30 * 1024, 2);
  // The same total as the wide case, 600 KiB, so only the number of strings differs and decides
  // the outcome.
  EXPECT_FALSE(train_dictionary(views(few), kBlockDictionaryCapacity).has_value());
  // Under 512 KiB: nothing is trained.
  auto small = log_lines(1000, 100, 3);
  EXPECT_FALSE(train_dictionary(views(small), kCachedDictionaryCapacity).has_value());

  auto rows = log_lines(30000, 24, 4);
  auto cached = train_dictionary(views(rows), kCachedDictionaryCapacity);
  ASSERT_TRUE(cached.has_value());
  EXPECT_LE(cached->size(), kCachedDictionaryCapacity);
  // Layout 11 is the block form that holds a trained dictionary; the rows must round-trip through
  // it.
  auto block = compress_with_dictionary(views(rows), *cached, 5, true);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)[1], 11);
  auto back = decompress_values(*block);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(to_vector(*back), rows);

  // A damaged dictionary or frame fails with the dictionary texts, never a crash.
  std::mt19937_64 rng(8);
  for (int k = 0; k < 300; ++k) {
    Bytes m = *block;
    // Flips land at byte 10 or later, inside the dictionary and frame; a decode that still
    // succeeds is accepted, but any failure must carry a non-empty message.
    m[10 + rng() % (m.size() - 10)] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = decompress_values(m);
    if (!r) EXPECT_FALSE(r.error().display().empty());
  }
  Bytes bad_dict = *block;
  // XOR with 0x5A over 64 bytes from offset 10 ruins the dictionary itself, and the failure must
  // be the one named by the zstd dictionary decoder.
  for (size_t i = 0; i < 64; ++i) bad_dict[10 + i] ^= 0x5A;  // the dictionary's header and entropy tables
  auto r = decompress_values(bad_dict);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("zstd dict dec"), std::string::npos) << r.error().display();
}

namespace {
std::vector<std::string> urls(size_t n, bool sorted) {
  std::vector<std::string> out(n);
  // Same seed on every call, so equal `n` and `sorted` give equal lists.
  std::mt19937_64 rng(77);
  static const char* hosts[] = {"shop.example.com", "cdn.example.net", "api.example.org"};
  static const char* paths[] = {"/products/", "/images/large/", "/v2/orders/", "/search?q="};
  for (size_t i = 0; i < n; ++i) {
    if (sorted) {
      char buf[64];
      // Zero-padded to eight digits, so the strings sort in index order and share everything
      // before the digits.
      std::snprintf(buf, sizeof buf, "%08zu", i);
      out[i] = std::string("https://shop.example.com/products/category/") + buf;
    } else {
      // A random host, path, number and one of two suffixes give unsorted, mostly distinct URLs
      // that still share fragments.
      out[i] = std::string("https://") + hosts[rng() % 3] + paths[rng() % 4] + std::to_string(rng() % 1000000) +
               (rng() % 2 ? "?ref=newsletter" : "&page=" + std::to_string(rng() % 50));
    }
  }
  return out;
}
// 0xff stands for a failed compress; no layout byte expected here takes that value.
uint8_t sub_of(const Result<Bytes>& b) { return b ? (*b)[1] : 0xff; }
}  // namespace

TEST(StringCompressor, LayoutSelection) {
  // 10 copies of 50 distinct strings, interleaved: a dictionary.
  std::vector<std::string> repeated;
  for (int copy = 0; copy < 10; ++copy)
    for (int k = 0; k < 50; ++k) repeated.push_back("value-" + std::to_string(k));
  // 500 rows over 50 distinct values pick the dictionary layout 0.
  EXPECT_EQ(sub_of(compress(views(repeated), Profile::Speed)), 0);

  // Sorted URLs with long shared prefixes: front coded.
  auto sorted = urls(20000, true);
  for (Profile p : {Profile::Speed, Profile::Archive}) {
    auto block = compress(views(sorted), p);
    // 13 is the front-coded layout, chosen for Speed and Archive alike.
    EXPECT_EQ(sub_of(block), 13);
    EXPECT_EQ(to_vector(*decompress_values(*block)), sorted);
  }

  // Small, mostly distinct: the plain layout of each profile.
  std::vector<std::string> small;
  // i * 7919 % 100003 scatters the ids out of order, so neither prefix sharing nor repeats favour
  // another layout.
  for (int i = 0; i < 500; ++i) small.push_back("id-" + std::to_string(i * 7919 % 100003));
  EXPECT_EQ(sub_of(compress(views(small), Profile::Speed)), 7);
  EXPECT_EQ(sub_of(compress(views(small), Profile::Archive)), 8);
  EXPECT_EQ(sub_of(compress(views(small), Profile::Brotli)), 16);

  // Distinct URLs above 64 KiB: FSST wins over plain bytes.
  auto mixed = urls(5000, false);
  // Only Balanced's layout byte is pinned (9); the other profiles must still round-trip on both
  // decode paths.
  for (Profile p : {Profile::Balanced, Profile::Archive, Profile::Brotli}) {
    auto block = compress(views(mixed), p);
    ASSERT_TRUE(block);
    if (p == Profile::Balanced) EXPECT_EQ(sub_of(block), 9);
    EXPECT_EQ(to_vector(*decompress_values(*block)), mixed);
    EXPECT_EQ(to_vector(*decompress_for_arrow(*block, std::nullopt)), mixed);
  }
}

TEST(StringCompressor, RowGroups) {
  // 1000001 one-byte strings cycling through 'a' to 'g' push the block into row groups (layout
  // 15).
  std::vector<std::string> tiny(1000001);
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = std::string(1, static_cast<char>('a' + i % 7));
  auto block = compress(views(tiny), Profile::Speed);
  ASSERT_TRUE(block);
  const Bytes& b = *block;
  EXPECT_EQ(b[1], 15);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 2), 1000001u);
  // Bytes 6-9 hold the group count; each group then has a row count and a byte length, eight bytes
  // per group, so the row counts sit at 10, 18 and 26: 500000 + 500000 + 1 = 1000001.
  EXPECT_EQ(load_le<uint32_t>(b.data() + 6), 3u);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 10), 500000u);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 18), 500000u);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 26), 1u);
  auto back = decompress_values(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), tiny.size());
  EXPECT_EQ(back->at(1000000), tiny[1000000]);
  // Unjoined, the groups come back as they were written.
  auto parts = decompress_values_parts(b, kNoRowLimit);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[2].size(), 1u);
  EXPECT_EQ(to_vector(join_parts(std::move(*parts))), to_vector(*back));

  // Brotli: 2000 strings of 1 KiB with 4 workers give 4 groups of 500 rows.
  std::mt19937_64 rng(5);
  std::vector<std::string> kb(2000, std::string(1024, ' '));
  for (auto& s : kb)
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  // In a four-thread arena the Brotli compressor splits 2000 rows into 4 groups of 500; the arena
  // size is part of the expectation.
  tbb::task_arena four(4);
  Result<Bytes> grouped;
  four.execute([&] { grouped = compress(views(kb), Profile::Brotli); });
  ASSERT_TRUE(grouped);
  EXPECT_EQ((*grouped)[1], 15);
  EXPECT_EQ(load_le<uint32_t>(grouped->data() + 6), 4u);
  EXPECT_EQ(load_le<uint32_t>(grouped->data() + 10), 500u);
  EXPECT_EQ(to_vector(*decompress_values(*grouped)), kb);
  // A group block reaching past the end.
  Bytes cut = *grouped;
  // Dropping the last byte leaves the last group's declared length reaching one byte past the end.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(error_of(decompress_values(cut)).rfind("buffer overflow: need ", 0), 0u);
}

// 32-bit offsets address at most 2 GiB, of one run or of all of them together (refused before
// any byte is read, so these runs need no data).
TEST(StringCompressor, JoinRefusesWhatThirtyTwoBitOffsetsCannotAddress) {
  // Offsets {0, 2^31} describe one run of 2^31 bytes and {0, 2^30} one of 2^30; two halves also
  // sum to 2^31, so the limit holds both per run and across runs.
  const std::vector<uint64_t> two_gib = {0, uint64_t(1) << 31}, one_gib = {0, uint64_t(1) << 30};
  const StringRun big{nullptr, two_gib.data(), nullptr, 1}, half{nullptr, one_gib.data(), nullptr, 1};
  const std::string refused =
      "invalid vesk file: string column of 2147483648 bytes exceeds the 2 GiB a 32-bit offset array can address";
  // Utf8 and Binary both use 32-bit offsets and refuse with the same text.
  for (DType t : {DType::Utf8, DType::Binary}) {
    EXPECT_EQ(join_to_arrow(std::vector<StringRun>{big}, t).error().display(), refused);
    EXPECT_EQ(join_to_arrow(std::vector<StringRun>{half, half}, t).error().display(), refused);
  }
}

namespace {

void put_u32(Bytes& out, uint32_t v) {
  // Little-endian, lowest byte first, matching the load_le reads of the same fields.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A block of row groups around complete group blocks of `rows_each` strings each.
Bytes grouped_block(const std::vector<Bytes>& groups, uint32_t rows_each) {
  // Header: tag, layout 15, total rows, group count, then a (rows, byte length) pair per group,
  // followed by the group blocks back to back in that order.
  Bytes out = {6, 15};
  put_u32(out, rows_each * static_cast<uint32_t>(groups.size()));
  put_u32(out, static_cast<uint32_t>(groups.size()));
  for (const Bytes& g : groups) {
    put_u32(out, rows_each);
    put_u32(out, static_cast<uint32_t>(g.size()));
  }
  for (const Bytes& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

std::vector<std::string> strings_in(const arrow::Array& array) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < array.length(); ++i) {
    // A LargeUtf8 joiner yields a 64-bit-offset array; any other type is read as a 32-bit
    // StringArray.
    if (array.type_id() == arrow::Type::LARGE_STRING)
      out.emplace_back(static_cast<const arrow::LargeStringArray&>(array).GetView(i));
    else
      out.emplace_back(static_cast<const arrow::StringArray&>(array).GetView(i));
  }
  return out;
}

}  // namespace

// A block of many row groups streams a window at a time, in row order, into one array equal to
// the joined decode; a damaged group reports as it does there.
TEST(StringCompressor, GroupedBlocksStreamInRowOrder) {
  std::vector<std::string> all;
  std::vector<Bytes> groups;
  // Eleven groups of 3 rows, each a complete plain block with text naming its group and row, so
  // row order can be checked.
  for (int g = 0; g < 11; ++g) {
    std::vector<std::string> rows;
    for (int i = 0; i < 3; ++i) rows.push_back("group " + std::to_string(g) + " row " + std::to_string(i));
    all.insert(all.end(), rows.begin(), rows.end());
    groups.push_back(*encode_plain(views(rows), Profile::Speed));
  }
  const Bytes block = grouped_block(groups, 3);
  ASSERT_EQ(to_vector(*decompress_values(block)), all);
  // One thread gives windows of two groups: 11 groups make 6 windows, the last holding one group.
  tbb::task_arena one(1);  // windows of two groups
  for (DType t : {DType::Utf8, DType::LargeUtf8}) {
    StringJoiner joiner(t);
    std::vector<double> shares;
    Status streamed;
    one.execute([&] {
      // Each window's parts become runs for the joiner; the recorded shares must never fall and
      // the last must be exactly 1.0.
      streamed = stream_parts(block, true, std::nullopt, kNoRowLimit, [&](StringParts& parts, double share) {
        shares.push_back(share);
        std::vector<StringRun> runs;
        for (const StringValues& p : parts) runs.push_back(StringRun::of(p));
        return joiner.add(runs, share);
      });
    });
    ASSERT_TRUE(streamed);
    EXPECT_EQ(shares.size(), 6u);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    auto array = joiner.finish();
    ASSERT_TRUE(array);
    EXPECT_EQ(strings_in(**array), all);
  }
  // Group 7 is no string block: the same error as the joined decode, after the earlier windows.
  std::vector<Bytes> damaged = groups;
  // Setting byte 0 of group 7 to 1 breaks its tag.
  damaged[7][0] = 1;
  const Bytes bad = grouped_block(damaged, 3);
  StringJoiner joiner(DType::Utf8);
  Status streamed;
  one.execute([&] {
    streamed = stream_parts(bad, false, std::nullopt, kNoRowLimit, [&](StringParts& parts, double share) {
      std::vector<StringRun> runs;
      for (const StringValues& p : parts) runs.push_back(StringRun::of(p));
      return joiner.add(runs, share);
    });
  });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().display(), error_of(decompress_values(bad)));
  // Windows 0-1, 2-3 and 4-5 carry groups 0 to 5, 6 x 3 = 18 rows, before the window holding group
  // 7 fails.
  EXPECT_EQ(joiner.rows(), 18u);  // the three windows before the damaged one
  // Blocks that are not grouped come in one call; the row bound is checked as before.
  int calls = 0;
  auto count = [&](StringParts&, double share) -> Status {
    ++calls;
    EXPECT_DOUBLE_EQ(share, 1.0);
    return {};
  };
  ASSERT_TRUE(stream_parts(groups[0], true, std::nullopt, kNoRowLimit, count));
  EXPECT_EQ(calls, 1);
  // The block holds 33 rows, over the bound 32, and streaming must fail with the joined decoder's
  // message.
  EXPECT_EQ(stream_parts(block, true, std::nullopt, 32, count).error().display(),
            error_of(decompress_values(block, 32)));
}

// Past 2 GiB a 32-bit joiner only counts, and refuses with the whole size.
TEST(StringCompressor, JoinerRefusesWhatThirtyTwoBitOffsetsCannotAddress) {
  const std::vector<uint64_t> one_gib = {0, uint64_t(1) << 30};
  const StringRun half{nullptr, one_gib.data(), nullptr, 1};
  StringJoiner joiner(DType::Utf8);
  int done = 0;
  // Three runs of 2^30 bytes pass add, with the callback run once for each; the joiner keeps
  // counting to 3 x 2^30 and refuses only at finish, naming the total 3221225472.
  ASSERT_TRUE(joiner.add(std::vector<StringRun>{half, half, half}, 0.5, [&](size_t) { ++done; }));
  EXPECT_EQ(done, 3);
  EXPECT_EQ(joiner.bytes(), uint64_t(3) << 30);
  EXPECT_EQ(joiner.finish().error().display(),
            "invalid vesk file: string column of 3221225472 bytes exceeds the 2 GiB a 32-bit offset array can address");
}

TEST(StringCompressor, CrossColumnGroups) {
  std::vector<std::string> a = {"x", "y"}, b = {"p", "q", "r"};
  auto va = views(a), vb = views(b);
  // Two members: column 3 with 2 strings and column 9 with 3.
  std::vector<std::pair<uint16_t, Strings>> members = {{3, va}, {9, vb}};
  auto block = compress_columns(members, Profile::Speed);
  ASSERT_TRUE(block);
  EXPECT_EQ(Bytes(block->begin(), block->begin() + 19),
            (Bytes{6, 14, 5, 0, 0, 0, 2, 3, 0, 9, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(load_le<uint32_t>(block->data() + 19) + 23u, block->size());
  // With no column asked for, the first member comes back; a named column selects its member and
  // an absent id is refused, while decompress_values does not take this layout at all.
  EXPECT_EQ(to_vector(*decompress_for_arrow(*block, std::nullopt)), a);
  EXPECT_EQ(to_vector(*decompress_for_arrow(*block, 9)), b);
  EXPECT_EQ(error_of(decompress_for_arrow(*block, 4)), "invalid vesk file: cross-group block has no column_id 4");
  EXPECT_EQ(error_of(decompress_values(*block)), "invalid vesk file: unknown string sub_strategy: 0x0e");
  EXPECT_EQ(compress_columns({}, Profile::Speed).error().display(), "internal: cross-column group: empty");
  // Header, member count 0 and a zero length: refused, with the message left unchecked.
  Bytes no_members = {6, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(decompress_for_arrow(no_members, std::nullopt));
  EXPECT_EQ(error_of(decompress_for_arrow(Bytes{6, 14, 0, 0, 0, 0}, std::nullopt)),
            "io error: failed to fill whole buffer");
  // Asking for a column on an empty front-coded block (layout 13, count 0) is not an error.
  EXPECT_EQ(error_of(decompress_for_arrow(Bytes{6, 13, 0, 0, 0, 0}, 1)), "ok");
  // Members split into the fewest groups of at most 255, sized evenly: 256 gives two of 128 and
  // 600 three of 200.
  EXPECT_EQ(split_cross_group(0), std::vector<size_t>{});
  EXPECT_EQ(split_cross_group(255), std::vector<size_t>{255});
  EXPECT_EQ(split_cross_group(256), (std::vector<size_t>{128, 128}));
  EXPECT_EQ(split_cross_group(600), (std::vector<size_t>{200, 200, 200}));
}

TEST(StringCompressor, FsstLayouts) {
  auto mixed = urls(3000, false);
  std::vector<std::string_view> sample(mixed.begin(), mixed.begin() + 500);
  // The table is trained on the first 500 URLs but encodes all 3000, so strings outside the sample
  // must encode too.
  const fsst::SymbolTable table = fsst::SymbolTable::train(sample);
  for (auto [p, sub] :
       {std::pair{Profile::Speed, 9}, std::pair{Profile::Archive, 10}, std::pair{Profile::Brotli, 17}}) {
    auto block = encode_fsst(views(mixed), table, p);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[1], sub);
    EXPECT_EQ(to_vector(*decompress_values(*block)), mixed);
    EXPECT_EQ(to_vector(*decompress_for_arrow(*block, std::nullopt)), mixed);
  }
  // One spare byte after the table: refused by fsst, accepted by fsst_brotli.
  for (auto [p, expect] :
       {std::pair{Profile::Speed, "invalid vesk file: fsst table size mismatch"}, std::pair{Profile::Brotli, "ok"}}) {
    Bytes b = *encode_fsst(views(mixed), table, p);
    // The table's length is the two bytes at 6-7 and the table starts at 8; one zero byte is
    // inserted after it and the length raised by one, leaving the rest unchanged.
    uint16_t t = load_le<uint16_t>(b.data() + 6);
    Bytes widened(b.begin(), b.begin() + 8 + t);
    widened.push_back(0);
    widened.insert(widened.end(), b.begin() + 8 + t, b.end());
    store_le<uint16_t>(widened.data() + 6, static_cast<uint16_t>(t + 1));
    EXPECT_EQ(error_of(decompress_values(widened)), expect);
  }
  // A string ending in a lone escape: the table with no symbols escapes everything.
  std::vector<std::string> one = {"ab"};
  // A default SymbolTable has no symbols, so every byte of "ab" is escaped and must still
  // round-trip.
  Bytes esc = *encode_fsst(views(one), fsst::SymbolTable(), Profile::Speed);
  EXPECT_EQ(to_vector(*decompress_values(esc)), one);
  std::vector<uint64_t> lone_offsets = {0, 1};
  Bytes lone_codes = {255};
  Bytes offsets_array = *write_int_array(lone_offsets, Profile::Speed);
  Bytes packed = lz4::compress_prepended(lone_codes);
  ByteWriter w;
  // Layout 9, count 1, a two-byte table length of 1 and one table byte; then the offsets {0, 1}
  // and a codes section holding only the byte 255, packed with lz4.
  for (uint8_t x : {6, 9, 1, 0, 0, 0, 1, 0, 0}) w.u8(x);  // header, T = 1, table with no symbols
  w.u32(static_cast<uint32_t>(offsets_array.size()));
  w.bytes(ByteSpan(offsets_array));
  w.u32(static_cast<uint32_t>(packed.size()));
  w.bytes(ByteSpan(packed));
  Bytes lone = std::move(w).finish();
  auto lone_result = decompress_values(lone);
  ASSERT_FALSE(lone_result);
  // Only the error kind is pinned, not its text.
  EXPECT_EQ(lone_result.error().kind(), ErrorKind::InvalidFile);

  auto rows = log_lines(20000, 30, 9);
  auto dict = train_dictionary(views(rows), kBlockDictionaryCapacity);
  ASSERT_TRUE(dict);
  // Layout 12 combines the FSST table with a trained dictionary.
  auto b12 = encode_fsst_with_dictionary(views(rows), table, *dict);
  ASSERT_TRUE(b12);
  EXPECT_EQ((*b12)[1], 12);
  EXPECT_EQ(to_vector(*decompress_values(*b12)), rows);

  // Identical bytes whatever the thread count (parallel chunks from 8192 strings on).
  auto big = urls(30000, false);
  Result<Bytes> one_thread, two_threads;
  tbb::task_arena a1(1), a2(2);
  // 30000 strings lie above the 8192 threshold, so the two-thread run splits the work, and the
  // blocks must still match byte for byte.
  a1.execute([&] { one_thread = encode_fsst(views(big), table, Profile::Balanced); });
  a2.execute([&] { two_threads = encode_fsst(views(big), table, Profile::Balanced); });
  ASSERT_TRUE(one_thread && two_threads);
  EXPECT_EQ(*one_thread, *two_threads);
  EXPECT_EQ(to_vector(*decompress_for_arrow(*one_thread, std::nullopt)), big);

  std::mt19937_64 rng(12);
  // The truncation and flip runs use a Balanced block, with cuts stepping by about 1/200 of its
  // size; results are discarded.
  Bytes good = *encode_fsst(views(mixed), table, Profile::Balanced);
  for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 200)
    (void)decompress_values(ByteSpan(good).first(cut));
  for (int k = 0; k < 500; ++k) {
    Bytes m = good;
    m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    (void)decompress_values(m);
    (void)decompress_for_arrow(m, std::nullopt);
  }
}
