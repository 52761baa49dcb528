// Writes the seed corpora: containers, blocks, tables and records that the writer and the table
// layer produce, so fuzzing starts from every codec, layout, profile and record shape.
//
//   vesk_fuzz_seeds OUT_DIR     writes OUT_DIR/<corpus>/<name> (existing seed files are replaced)
//
// Deterministic: the same build writes the same bytes. Kept small (a few KB per file).
#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "codecs/numeric/alp.h"
#include "codecs/registry.h"
#include "codecs/string/fsst.h"
#include "codecs/string/string_compressor.h"
#include "container/writer.h"
#include "format/atlas.h"
#include "format/json_util.h"
#include "table/log.h"
#include "table/manifest.h"
#include "table/schema.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Output root, set by main before any put runs; the two counters feed the closing summary line.
fs::path g_out;
size_t g_files = 0;
size_t g_bytes = 0;

void put(const std::string& corpus, const std::string& name, ByteSpan bytes) {
  fs::create_directories(g_out / corpus);
  // Every name gets the "seed-" prefix, and trunc replaces a file left by an earlier run.
  std::ofstream out(g_out / corpus / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_files;
  g_bytes += bytes.size();
}
void put_text(const std::string& corpus, const std::string& name, std::string_view text) {
  put(corpus, name, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) {
    std::cerr << "seed " << what << ": " << r.error().display() << "\n";
    std::exit(1);
  }
  return std::move(*r);
}
template <class T>
T must(arrow::Result<T> r, const std::string& what) {
  if (!r.ok()) {
    std::cerr << "seed " << what << ": " << r.status().ToString() << "\n";
    std::exit(1);
  }
  return std::move(*r);
}

// Fixed seed: each run draws the same sequence, so output is byte-identical. Every generator
// shares this engine, so adding or moving one draw changes all later seeds.
std::mt19937_64 g_rng(20240917);
// Reduces a draw modulo `bound`; bound must be nonzero.
uint64_t next(uint64_t bound) { return g_rng() % bound; }

ArrayPtr json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return must(arrow::json::ArrayFromJSONString(type, json), "json array");
}

ArrayPtr fixed_width(const std::shared_ptr<arrow::DataType>& type, const Bytes& bytes) {
  // Rows are whole elements of the type's width: 600 uint16 values give 1200 bytes and 600 rows,
  // and 600 uint64 words under decimal128 give 4800 / 16 = 300 rows. No validity buffer is passed,
  // so the array has no nulls.
  const int64_t rows = static_cast<int64_t>(bytes.size()) / (type->byte_width());
  return arrow::MakeArray(arrow::ArrayData::Make(type, rows, {nullptr, arrow::Buffer::FromVector(bytes)}));
}

template <class T>
Bytes as_bytes(const std::vector<T>& values) {
  // Copies the values in host byte order; an empty vector is skipped so memcpy never sees a null
  // pointer.
  Bytes out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

ArrayPtr strings_array(const std::shared_ptr<arrow::DataType>& type, const std::vector<std::string>& values) {
  // Picks the builder by type id; any type other than the three tested here is built as plain
  // Binary.
  if (type->id() == arrow::Type::STRING) {
    arrow::StringBuilder b;
    (void)b.AppendValues(values);
    return must(b.Finish(), "utf8");
  }
  if (type->id() == arrow::Type::LARGE_STRING) {
    arrow::LargeStringBuilder b;
    (void)b.AppendValues(values);
    return must(b.Finish(), "large utf8");
  }
  if (type->id() == arrow::Type::LARGE_BINARY) {
    arrow::LargeBinaryBuilder b;
    (void)b.AppendValues(values);
    return must(b.Finish(), "large binary");
  }
  arrow::BinaryBuilder b;
  (void)b.AppendValues(values);
  return must(b.Finish(), "binary");
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<std::pair<std::string, ArrayPtr>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  // The row count comes from the first column; every column passed in has that same length.
  const int64_t rows = columns.empty() ? 0 : columns[0].second->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// ---- value shapes ----

std::vector<uint64_t> shape(int kind, size_t rows) {
  std::vector<uint64_t> v(rows);
  for (size_t i = 0; i < rows; ++i) {
    switch (kind) {
      case 0:
        v[i] = 1000 + i;
        break;  // sequence: delta of deltas
      case 1:
        v[i] = (i / 97) * 3;
        break;  // runs: run-length
      case 2:
        v[i] = 40000 + next(7) * 1111;
        break;  // few distinct: dictionary
      case 3:
        v[i] = next(1u << 20);
        break;  // narrow noise: bit-slab
      default:
        v[i] = g_rng();
        break;  // full width
    }
  }
  return v;
}

// Kind 4 makes every fifth row empty and the rest one to three 'x', so i = 7 gives "xx". Kind 2
// joins three city prefixes of 3 to 6 letters; the shortest city has six letters, so substr never
// runs short.
std::vector<std::string> words(int kind, size_t rows) {
  static const char* kCities[] = {"Amsterdam", "Berlin", "Chicago", "Denver", "Edinburgh", "Florence", "Geneva"};
  std::vector<std::string> out;
  for (size_t i = 0; i < rows; ++i) {
    switch (kind) {
      case 0:
        out.emplace_back(kCities[next(7)]);
        break;  // few distinct
      case 1:
        out.push_back("https://example.org/catalog/item/" + std::to_string(100000 + i * 7));
        break;   // sorted prefixes
      case 2: {  // short text with shared fragments: FSST
        std::string s;
        for (int w = 0; w < 3; ++w) {
          // Drawn one after the other: argument order would differ between compilers.
          const char* city = kCities[next(7)];
          s += std::string(city).substr(0, 3 + next(4)) + (w < 2 ? " " : "");
        }
        out.push_back(s);
        break;
      }
      case 3: {  // noise: raw layouts
        std::string s(5 + next(20), ' ');
        for (auto& c : s) c = static_cast<char>(next(256));
        out.push_back(s);
        break;
      }
      default:
        out.push_back(i % 5 == 0 ? "" : std::string(1 + i % 3, 'x'));
        break;  // empty strings
    }
  }
  return out;
}

// The views borrow from `s`, which must outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& s) { return {s.begin(), s.end()}; }

// ---- containers ----

void container(const std::string& name, const arrow::RecordBatch& batch, const WriterConfig& config = {}) {
  // Every container goes to the corpus that the footer, container and mapped-file targets share.
  put("containers", name, must(compress_batch(config, batch), "container " + name));
}

void containers() {
  const char* profiles[] = {"speed", "balanced", "archive", "brotli"};
  // Every numeric type, each in a shape its classifier takes to a different strategy.
  const std::pair<const char*, std::shared_ptr<arrow::DataType>> types[] = {
      {"u8", arrow::uint8()},
      {"u16", arrow::uint16()},
      {"u32", arrow::uint32()},
      {"u64", arrow::uint64()},
      {"i8", arrow::int8()},
      {"i16", arrow::int16()},
      {"i32", arrow::int32()},
      {"i64", arrow::int64()},
      {"date32", arrow::date32()},
      {"date64", arrow::date64()},
      {"ts_s", arrow::timestamp(arrow::TimeUnit::SECOND)},
      {"ts_ms", arrow::timestamp(arrow::TimeUnit::MILLI)},
      {"ts_us", arrow::timestamp(arrow::TimeUnit::MICRO)},
      {"ts_ns", arrow::timestamp(arrow::TimeUnit::NANO)}};
  // k cycles the five value shapes across the fourteen types, so neighbouring types get different
  // shapes.
  int k = 0;
  for (const auto& [label, type] : types) {
    auto values = shape(k++ % 5, 600);
    if (type->id() == arrow::Type::DATE64)
      for (auto& v : values) v = (v % 40000) * 86400000ull;  // whole days, as Arrow requires
    Bytes bytes;
    // Stores the low byte_width bytes little-endian, truncating wider values; for u8, only v &
    // 0xff survives.
    for (uint64_t v : values)
      for (int b = 0; b < type->byte_width(); ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    container(std::string("int-") + label, *batch_of({{"v", fixed_width(type, bytes)}}));
  }
  // Every forced strategy under every profile.
  for (int s = 1; s <= 5; ++s)
    for (int p = 0; p < 4; ++p) {
      // Five strategies times four profiles give twenty containers; u64_only is set when s + p is
      // odd.
      WriterConfig config;
      config.strategy = static_cast<Strategy>(s);
      config.profile = static_cast<Profile>(p);
      config.u64_only = (s + p) % 2;
      auto values = shape(s - 1, 700);
      // Narrowing to uint32 truncates the full-width kind-4 values to their low 32 bits.
      std::vector<uint32_t> narrow(values.begin(), values.end());
      container("strategy" + std::to_string(s) + "-" + profiles[p],
                *batch_of({{"v", fixed_width(arrow::uint32(), as_bytes(narrow))}}), config);
    }
  // Booleans, decimals, floats (ALP-friendly, special values, noise).
  {
    std::vector<uint8_t> bits(80);
    // The AND of two draws sets about a quarter of the bits; 80 bytes give the 640 rows declared
    // below.
    for (auto& b : bits) b = static_cast<uint8_t>(next(256) & next(256));
    auto booleans =
        arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), 640, {nullptr, arrow::Buffer::FromVector(bits)}));
    std::vector<uint64_t> dec(2 * 300);
    // Each decimal is a low and a high word. Every 50th row sets the high word to all ones, so on
    // a little-endian host that row's 128-bit value is negative.
    for (size_t i = 0; i < 300; ++i) dec[2 * i] = 1234500 + next(1000), dec[2 * i + 1] = (i % 50 == 0) ? ~0ull : 0;
    auto decimals = fixed_width(arrow::decimal128(38, 10), as_bytes(dec));
    auto d2 = fixed_width(arrow::decimal128(38, 10), as_bytes(std::vector<uint64_t>(dec.begin(), dec.begin() + 128)));
    container("bool", *batch_of({{"b", booleans}}));
    container("decimal", *batch_of({{"d", decimals}}));
    // Signed zeros and both infinities; 1.0 / 0.0 yields positive infinity.
    std::vector<double> prices(800), noise(300), special{0.0, -0.0, 1.0 / 0.0, -1.0 / 0.0};
    for (size_t i = 0; i < prices.size(); ++i) prices[i] = static_cast<double>(next(100000)) / 100.0;
    for (auto& x : noise) {
      uint64_t bits = g_rng();
      std::memcpy(&x, &bits, 8);
    }
    // All exponent bits set with a nonzero mantissa make a NaN whose payload a bit-exact round
    // trip must keep.
    uint64_t nan_payload = 0x7ff0000000000123ull;
    double nan;
    std::memcpy(&nan, &nan_payload, 8);
    // Sixty more values: every third one (i % 3 == 0) is the NaN, the others are prices, so 64
    // values in all.
    for (int i = 0; i < 60; ++i) special.push_back(i % 3 ? prices[i] : nan);
    std::vector<float> singles(500);
    for (auto& f : singles) f = static_cast<float>(next(10000)) / 10.0f;
    for (int p = 0; p < 4; ++p) {
      WriterConfig config;
      config.profile = static_cast<Profile>(p);
      container(std::string("f64-prices-") + profiles[p],
                *batch_of({{"f", fixed_width(arrow::float64(), as_bytes(prices))}}), config);
    }
    container("f64-noise", *batch_of({{"f", fixed_width(arrow::float64(), as_bytes(noise))}}));
    container("f64-special", *batch_of({{"f", fixed_width(arrow::float64(), as_bytes(special))}}));
    container("f32", *batch_of({{"f", fixed_width(arrow::float32(), as_bytes(singles))}}));
  }
  // String layouts under every profile, and every byte-string type.
  for (int kind = 0; kind < 5; ++kind)
    for (int p = 0; p < 4; ++p) {
      WriterConfig config;
      config.profile = static_cast<Profile>(p);
      container("strings" + std::to_string(kind) + "-" + profiles[p],
                *batch_of({{"s", strings_array(arrow::utf8(), words(kind, kind == 3 ? 60 : 300))}}), config);
    }
  container("large-utf8", *batch_of({{"s", strings_array(arrow::large_utf8(), words(2, 200))}}));
  container("binary", *batch_of({{"s", strings_array(arrow::binary(), words(3, 80))}}));
  container("large-binary", *batch_of({{"s", strings_array(arrow::large_binary(), words(0, 200))}}));
  // Small similar string columns: cross-column groups.
  {
    std::vector<std::pair<std::string, ArrayPtr>> cols;
    cols.reserve(5);
    // Four columns drawn from the same seven cities, so their values overlap and they can be
    // grouped across columns.
    for (int c = 0; c < 4; ++c)
      cols.emplace_back("tag" + std::to_string(c), strings_array(arrow::utf8(), words(0, 120)));
    // A constant uint16 column of the same 120 rows, so the batch is not strings only.
    cols.emplace_back("n", fixed_width(arrow::uint16(), as_bytes(std::vector<uint16_t>(120, 7))));
    container("cross-group", *batch_of(cols));
    WriterConfig config;
    config.profile = Profile::Archive;
    container("cross-group-archive", *batch_of(cols), config);
  }
  // Nested columns: struct, lists of numbers (varying and constant lengths), lists of strings, maps.
  container(
      "struct",
      *batch_of({{"s", json_array(arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
                                  R"([{"a": 1, "b": "x"}, {"a": -5, "b": ""}, {"a": 7, "b": "yz"}])")}}));
  container("list-int",
            *batch_of({{"l", json_array(arrow::list(arrow::int32()), "[[1, -2], [], [5], [7, 8, 9, 10]]")}}));
  container("list-const",
            *batch_of({{"l", json_array(arrow::list(arrow::int64()), "[[1, 2, 3], [4, 5, 6], [7, 8, 10]]")}}));
  container("list-utf8", *batch_of({{"l", json_array(arrow::list(arrow::utf8()), R"([["a", "b"], ["c"], []])")}}));
  container("map", *batch_of({{"m", json_array(arrow::map(arrow::utf8(), arrow::int64()),
                                               R"([[["b", 2], ["a", 1], ["ab", 3]], [], [["z", 9], ["a", 8]]])")}}));
  container(
      "nested-deep",
      *batch_of({{"n", json_array(arrow::struct_({arrow::field("l", arrow::list(arrow::struct_(
                                                                        {arrow::field("k", arrow::uint8())}))),
                                                  arrow::field("m", arrow::map(arrow::int32(), arrow::float64()))}),
                                  R"([{"l": [{"k": 1}, {"k": 2}], "m": [[1, 0.5]]}, {"l": [], "m": []}])")}}));
  // Several columns with field ids; one segment past the first (more than 65536 rows).
  {
    WriterConfig config;
    // Field ids by column name; the three ids match the three columns built below.
    config.field_ids = {{"id", 1}, {"name", 2}, {"score", 3}};
    auto ids = shape(0, 400);
    std::vector<double> scores(400);
    for (auto& s : scores) s = static_cast<double>(next(1000)) / 4.0;
    container("table",
              *batch_of({{"id", fixed_width(arrow::uint64(), as_bytes(ids))},
                         {"name", strings_array(arrow::utf8(), words(2, 400))},
                         {"score", fixed_width(arrow::float64(), as_bytes(scores))}}),
              config);
    // 70000 rows exceed 65536, so a second segment is needed; values change every 5000 rows,
    // giving 0 to 13.
    std::vector<uint16_t> runs(70000);
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint16_t>(i / 5000);
    container("two-segments", *batch_of({{"r", fixed_width(arrow::uint16(), as_bytes(runs))}}));
  }
  // No column tree (blocks and a footer without descriptors), an empty batch, a zero-row column.
  {
    std::vector<uint64_t> values = shape(1, 300);
    // A bare block followed by a footer with one entry and an empty second list, and no column
    // tree.
    Bytes block = must(encode_block<uint64_t>(values, 1, Profile::Speed), "legacy block");
    BlockEntry entry;
    entry.offset = 0;
    entry.z_min = 0;
    // Shape 1 never decreases and starts at 0, so the bounds are 0 and the last value, (299 / 97)
    // * 3 = 9.
    entry.z_max = values.back();
    entry.strategy = Strategy::Rle;
    entry.row_count = 300;
    entry.dtype = DType::UInt64;
    Bytes legacy = block;
    Bytes footer = must(write_footer({entry}, {}), "legacy footer");
    legacy.insert(legacy.end(), footer.begin(), footer.end());
    put("containers", "legacy", legacy);
    // No columns and zero rows; the next container has one column with zero rows.
    container("empty-batch", *arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{}));
    container("zero-rows", *batch_of({{"s", strings_array(arrow::utf8(), {})}}));
  }
}

// ---- blocks ----

void numeric_blocks() {
  const char* profiles[] = {"speed", "balanced", "archive", "brotli"};
  // For each strategy, the shape suited to it (kind s - 1) and full-width noise masked to 24 bits
  // (kind 4), under every profile.
  for (int s = 1; s <= 5; ++s)
    for (int p = 0; p < 4; ++p)
      for (int kind : {s - 1, 4}) {
        auto values = shape(kind, 300);
        if (kind == 4)
          for (auto& v : values) v &= 0xffffff;
        put("decode_block", "s" + std::to_string(s) + "-" + profiles[p] + "-k" + std::to_string(kind),
            must(encode_block<uint64_t>(values, static_cast<uint16_t>(s), static_cast<Profile>(p)), "block"));
      }
  // 128-bit values and narrow widths.
  std::vector<u128> wide(64);
  // The high 64 bits are random and the low 64 bits are i * 3, so every value uses all 128 bits.
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = (static_cast<u128>(g_rng()) << 64) | (i * 3);
  for (int s = 1; s <= 5; ++s)
    put("decode_block", "u128-s" + std::to_string(s),
        must(encode_block<u128>(wide, static_cast<uint16_t>(s), Profile::Speed), "u128"));
  std::vector<uint8_t> bytes(200);
  for (auto& b : bytes) b = static_cast<uint8_t>(next(16));
  // All values are below 16, so they fit four bits.
  put("decode_block", "u8-bitslab", must(encode_block<uint8_t>(bytes, 4, Profile::Speed), "u8"));
  // ALP blocks: decimals, decimals with exceptions, single precision.
  std::vector<double> prices(300);
  for (auto& x : prices) x = static_cast<double>(next(100000)) / 100.0;
  // must unwraps the Result; an empty optional means ALP produced no block, and then no seed is
  // written.
  if (auto b = must(alp::compress(prices, false), "alp")) put("decode_block", "alp-f64", *b);
  // 1/3 has no short decimal form, so this block has to carry an exception.
  prices[10] = 1.0 / 3.0;
  if (auto b = must(alp::compress(prices, false), "alp")) put("decode_block", "alp-exceptions", *b);
  std::vector<double> singles(300);
  // Single-precision values widened through their bit pattern; the true flag below matches that.
  for (auto& x : singles) x = alp::widen_float32_bits(std::bit_cast<uint32_t>(static_cast<float>(next(1000)) / 8.0f));
  if (auto b = must(alp::compress(singles, true), "alp32")) put("decode_block", "alp-f32", *b);
}

void string_blocks() {
  using namespace string_compressor;
  const char* profiles[] = {"speed", "balanced", "archive", "brotli"};
  // Each kind goes to the encoder suited to it: dictionary for kind 0, front coding for 1, FSST
  // for 2, plain for 3 and 4. compress then makes its own choice once per kind.
  for (int kind = 0; kind < 5; ++kind) {
    auto strings = words(kind, kind == 3 ? 40 : 150);
    auto v = views(strings);
    for (int p = 0; p < 4; ++p) {
      const auto profile = static_cast<Profile>(p);
      const std::string tag = std::to_string(kind) + "-" + profiles[p];
      if (kind == 0) put("string_block", "dictionary-" + tag, must(encode_dictionary(v, profile), "dict"));
      if (kind == 3 || kind == 4) put("string_block", "plain-" + tag, must(encode_plain(v, profile), "plain"));
      if (kind == 1) put("string_block", "front-" + tag, must(encode_front_coded(v, profile), "front"));
      if (kind == 2)
        put("string_block", "fsst-" + tag, must(encode_fsst(v, fsst::SymbolTable::train(v), profile), "fsst"));
    }
    put("string_block", "chosen-" + std::to_string(kind), must(compress(v, Profile::Balanced), "chosen"));
  }
  auto text = words(2, 200);
  auto v = views(text);
  std::string dictionary;
  for (const auto& s : words(2, 300)) dictionary += s;
  // The shared dictionary is 300 joined words, cut to at most 2048 bytes.
  const ByteSpan dict(reinterpret_cast<const uint8_t*>(dictionary.data()), std::min<size_t>(dictionary.size(), 2048));
  put("string_block", "zstd-dict", must(compress_with_dictionary(v, dict, 5, true), "zstd dict"));
  put("string_block", "fsst-zstd-dict",
      must(encode_fsst_with_dictionary(v, fsst::SymbolTable::train(v), dict), "fsst dict"));
  put("string_block", "empty", empty_block());
  auto a = words(0, 50), b = words(2, 30), c = words(4, 20);
  auto va = views(a), vb = views(b), vc = views(c);
  // Three columns under ids 3, 9 and 4, with different row counts; the views borrow from a, b and
  // c.
  const std::array<std::pair<uint16_t, Strings>, 3> live{std::pair<uint16_t, Strings>{3, va}, {9, vb}, {4, vc}};
  for (int p = 0; p < 4; ++p)
    put("string_block", std::string("cross-") + profiles[p],
        must(compress_columns(live, static_cast<Profile>(p)), "cross"));
}

void fsst_tables() {
  for (int kind : {1, 2, 0}) {
    auto strings = words(kind, 100);
    auto v = views(strings);
    auto table = fsst::SymbolTable::train(v);
    // The seed is the serialized table with the codes of the first five strings appended after it
    // in the same buffer.
    Bytes seed = table.serialize();
    for (int i = 0; i < 5; ++i) table.compress(v[i], seed);
    put("fsst_table", "table-" + std::to_string(kind), seed);
  }
  put("fsst_table", "no-symbols", Bytes{0, 255, 'a', 255, 'b'});
}

// ---- table records ----

table::TableSchema schema_v(uint32_t id) {
  using table::DefaultValue;
  table::TableSchema s;
  s.schema_id = id;
  if (id > 0) s.parent_schema_id = id - 1;
  s.fields.push_back({1, "id", DType::Int64, false, std::nullopt, std::string("row id"), std::nullopt});
  s.fields.push_back({2, id > 0 ? "title" : "name", DType::Utf8, true, std::nullopt, std::nullopt, std::nullopt});
  if (id > 0) {
    s.fields.push_back({3, "score", DType::Float64, true, DefaultValue::of_float(0.5), std::nullopt, std::nullopt});
    s.fields.push_back(
        {4, "count", DType::Int64, false, DefaultValue::of_int(-3), std::nullopt, table::PromotedFrom{0, DType::Int32}});
    s.fields.push_back(
        {5, "big", DType::UInt64, true, DefaultValue::of_uint(18446744073709551615ull), std::nullopt, std::nullopt});
    s.fields.push_back({6, "flag", DType::Boolean, true, DefaultValue::of_bool(true), std::nullopt, std::nullopt});
    s.fields.push_back(
        {7, "label", DType::Utf8, true, DefaultValue::of_string("n/a \"quoted\""), std::nullopt, std::nullopt});
    s.change_summary = "rename name to title; add defaults";
  }
  return s;
}

table::FileManifest manifest_for(uint64_t version, uint32_t schema_id) {
  table::FileManifest m;
  // The path lies under "data/", the only prefix resolve_data_path accepts. row_count is 1000 *
  // version, so the manifest for version 2 reports 2000 rows, matching that entry's
  // row_count_delta.
  m.path = "data/" + table::data_file_name(version);
  // One partition value set and one null, so both forms are serialized.
  m.partition_values = {{"region", std::string("eu")}, {"day", std::nullopt}};
  m.schema_id = schema_id;
  m.row_count = 1000 * version;
  m.file_size_bytes = 4096 + version;
  m.column_stats = {{"id", {std::string("1"), std::string("999"), 0}}, {"name", {std::nullopt, std::nullopt, 4}}};
  // Stats are keyed both by column name and by field id, so both maps appear in the record.
  m.column_stats_by_field_id = {{1, {std::string("1"), std::string("999"), 0}}};
  return m;
}

table::TableMeta meta() {
  table::TableMeta t;
  t.table_id = "vesk-00000000000000ff";
  // One spec with three partition fields, using the identity, bucket (16) and truncate (4)
  // transforms, with ids 1000 to 1002.
  t.partition_specs.push_back({0,
                               {{"region", {table::Transform::Kind::Identity, 0}, 1000},
                                {"ts", {table::Transform::Kind::Bucket, 16}, 1001},
                                {"name", {table::Transform::Kind::Truncate, 4}, 1002}}});
  // Schema 1 is the one entry 1 records.
  t.current_schema_id = 1;
  t.clustering_columns = {"id"};
  t.properties = {{"owner", "data-eng"}};
  return t;
}

std::vector<table::LogEntry> log_entries() {
  using table::LogEntry;
  using table::Operation;
  // Four versions. Version 0 creates file 0 with schema 0, version 1 records schema 1 and the
  // meta, version 2 appends file 2 under schema 1, and version 3 compacts file 0 away. Replay
  // leaves file 2 live with 2000 rows.
  std::vector<LogEntry> log;
  LogEntry create;
  create.version = 0;
  create.timestamp_ms = 1700000000000;
  create.operation = Operation::Create;
  create.data_files_added = {"data/" + table::data_file_name(0)};
  create.file_manifests = {manifest_for(0, 0)};
  create.actions = {schema_v(0)};
  create.row_count_delta = 0;
  log.push_back(create);
  LogEntry evolve;
  evolve.version = 1;
  evolve.timestamp_ms = 1700000001000;
  evolve.operation = Operation::SchemaChange;
  evolve.actions = {schema_v(1), meta()};
  log.push_back(evolve);
  LogEntry append;
  append.version = 2;
  append.timestamp_ms = 1700000002000;
  append.operation = Operation::Append;
  append.data_files_added = {"data/" + table::data_file_name(2)};
  append.file_manifests = {manifest_for(2, 1)};
  append.row_count_delta = 2000;
  append.metadata = {{"writer", "seed"}};
  log.push_back(append);
  LogEntry compact;
  compact.version = 3;
  compact.timestamp_ms = 1700000003000;
  compact.operation = Operation::Compact;
  compact.data_files_removed = {"data/" + table::data_file_name(0)};
  // -0 is the integer zero.
  compact.row_count_delta = -0;
  log.push_back(compact);
  return log;
}

// The serialized text is taken without checking the result.
std::string compact_json(const vesk::json::Json& j) { return *vesk::json::serialize_compact(j); }

void records() {
  auto log = log_entries();
  std::string joined;
  for (const auto& entry : log) {
    std::string text = must(table::serialize_log_entry(entry), "log entry");
    // Each entry becomes its own log_entry seed, named as its log file would be, and is also added
    // to one joined text with a NUL byte between entries.
    put_text("log_entry", table::log_file_name(entry.version), text);
    if (!joined.empty()) joined.push_back('\0');
    joined += text;
  }
  put_text("table_replay", "log", joined);
  // A log whose later schema promotes a field and whose file was written under the first.
  put_text("table_replay", "first-two", joined.substr(0, joined.find('\0', joined.find('\0') + 1)));
  put_text("schema_record", "schema0", compact_json(table::to_json(schema_v(0))));
  // The pretty form here and the compact forms elsewhere cover both serializers.
  put_text("schema_record", "schema1", *vesk::json::serialize_pretty(table::to_json(schema_v(1))));
  // fields[3] is field 4, "count", the field with the promotion record.
  put_text("schema_record", "field", compact_json(table::to_json(schema_v(1).fields[3])));
  put_text("manifest_record", "manifest", compact_json(table::to_json(manifest_for(2, 1))));
  put_text("manifest_record", "meta", compact_json(table::to_json(meta())));
  put_text("manifest_record", "stats",
           compact_json(table::to_json(table::ColumnStats{std::string("a"), std::string("z"), 3})));
}

// ---- round-trip inputs: header bytes, then values ----

void round_trips() {
  // Each round-trip input is a few header bytes read by its target, followed by the values.
  auto with_header = [](std::initializer_list<uint8_t> header, const Bytes& body) {
    Bytes out(header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes ints = as_bytes(shape(0, 64));
  Bytes runs = as_bytes(shape(1, 64));
  put("roundtrip_int", "u64-auto", with_header({3, 0, 0}, ints));
  put("roundtrip_int", "i32-rle", with_header({6, 1, 1 | 4}, runs));
  put("roundtrip_int", "bool", with_header({8, 0, 8}, runs));
  put("roundtrip_int", "decimal-dict", with_header({15, 3, 12}, runs));
  // Only the first 40 bytes of the sequence values form the body.
  put("roundtrip_int", "u16-tiled", with_header({1, 0, 2}, Bytes(ints.begin(), ints.begin() + 40)));
  std::vector<double> prices(40);
  for (auto& x : prices) x = static_cast<double>(next(100000)) / 100.0;
  put("roundtrip_double", "f64", with_header({0, 0, 12}, as_bytes(prices)));
  put("roundtrip_double", "decimal-mode", with_header({2, 0, 4}, as_bytes(shape(3, 20))));
  put("roundtrip_double", "f32-decimal-tiled", with_header({3, 0, 2 | 4}, as_bytes(shape(3, 10))));
  std::string text;
  for (const auto& w : words(2, 40)) text += w + "\n";
  // The third header byte of each string seed is the separator used in its body: newline, '|' and
  // ','.
  put("roundtrip_string", "utf8-lines", with_header({0, 12, '\n'}, Bytes(text.begin(), text.end())));
  std::string urls;
  for (const auto& w : words(1, 30)) urls += w + "|";
  put("roundtrip_string", "binary-urls", with_header({2, 8, '|'}, Bytes(urls.begin(), urls.end())));
  put("roundtrip_string", "large-tiled", with_header({1, 2 | 4, ','}, Bytes{'a', 'b', ',', 'c', ','}));
}

}  // namespace

// Usage errors exit with status 2. The generators run in a fixed order because they share g_rng,
// and reordering them changes the bytes written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vesk_fuzz_seeds OUT_DIR\n";
    return 2;
  }
  g_out = argv[1];
  containers();
  numeric_blocks();
  string_blocks();
  fsst_tables();
  records();
  round_trips();
  std::cout << g_files << " seed files, " << g_bytes << " bytes\n";
  return 0;
}
