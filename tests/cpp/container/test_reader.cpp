/*
 * Exercises the vesk container reader end to end: containers are assembled by hand from encoded
 * blocks and a written footer, then read from memory or from files, and the resulting Arrow record
 * batches or error messages are compared exactly. ContainerBuilder appends each block's payload to
 * one byte buffer and records a footer entry with its offset, row count, bounds and CRC32, so a
 * test can copy a builder, forge any entry field and call finish again. Predicate tests drive
 * block_may_match directly with chosen bounds. Container tests cover column trees, legacy footers
 * with no tree, nested lists, maps and structs, projections, checksums, file handling and fuzzed
 * corruption. Error texts are matched whole, so changing a reader message means changing the
 * expectation here.
 */
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "arrow/dtype_arrow.h"
#include "arrow/nested_rebuild.h"
#include "arrow/string_arrays.h"
#include "codecs/registry.h"
#include "codecs/string/layouts.h"
#include "codecs/string/string_compressor.h"
#include "container/reader.h"
#include "format/checksum.h"
#include "format/text_format.h"
#include "test_util.h"

using namespace vesk;

namespace {

using test_util::error_of;
using test_util::expect_error;
using test_util::kEof;

// Builds containers by hand: blocks appended in order, one entry each, then the footer.
struct ContainerBuilder {
  // Block payloads concatenated in append order; each entry's offset points into this buffer, and
  // finish appends the footer after it.
  Bytes data;
  // Footer entries in append order; the reader's error messages number blocks by their index here,
  // so tests forge fields by that index.
  std::vector<BlockEntry> entries;

  // Records an entry whose offset is the current end of data, so it must be called before the
  // payload bytes are appended. Strategy defaults to BitSlab and the checksum is left untouched;
  // callers that append a real block set it. The returned reference points into entries and is
  // only used before the next push_back can reallocate that vector.
  BlockEntry& entry(uint16_t column_id, DType dtype, uint32_t rows, u128 lo, u128 hi) {
    BlockEntry e;
    e.offset = data.size();
    e.column_id = column_id;
    e.dtype = dtype;
    e.row_count = rows;
    e.z_min = lo;
    e.z_max = hi;
    e.strategy = Strategy::BitSlab;
    entries.push_back(e);
    return entries.back();
  }
  // Encodes the values with the chosen strategy and records the unsigned minimum and maximum of
  // the raw 64-bit values as the bounds, zero for an empty block. For {255, 1, 128} under Int8 the
  // bounds are 1 and 255: raw patterns, not the signed values -1, 1, -128 the column decodes to.
  void numeric(uint16_t column_id, DType dtype, const std::vector<uint64_t>& values,
               Strategy strategy = Strategy::BitSlab, Profile profile = Profile::Speed) {
    auto block = encode_block<uint64_t>(values, strategy_id(strategy), profile);
    // ASSERT_TRUE returns from this void helper on failure, so no entry is recorded for a block
    // that failed to encode.
    ASSERT_TRUE(block) << block.error().display();
    uint64_t lo = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    uint64_t hi = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    BlockEntry& e = entry(column_id, dtype, static_cast<uint32_t>(values.size()), lo, hi);
    e.strategy = strategy;
    // The checksum covers exactly the encoded payload bytes appended on the next line.
    e.checksum = crc32(*block);
    data.insert(data.end(), block->begin(), block->end());
  }
  // Decimal blocks get bounds from 0 to all ones, the same widest range string blocks get, rather
  // than the values' own minimum and maximum.
  void decimal(uint16_t column_id, const std::vector<u128>& values) {
    auto block = encode_block<u128>(values, strategy_id(Strategy::BitSlab), Profile::Speed);
    ASSERT_TRUE(block) << block.error().display();
    entry(column_id, DType::Decimal128, static_cast<uint32_t>(values.size()), 0, ~u128(0)).checksum = crc32(*block);
    data.insert(data.end(), block->begin(), block->end());
  }
  void strings(uint16_t column_id, DType dtype, const std::vector<std::string>& values,
               Profile profile = Profile::Speed) {
    // The views point into values, which outlives the compress call that reads them.
    std::vector<std::string_view> views(values.begin(), values.end());
    auto block = string_compressor::compress(views, profile);
    ASSERT_TRUE(block) << block.error().display();
    string_block(column_id, dtype, static_cast<uint32_t>(values.size()), *block);
  }
  // Appends an already compressed string block as given, which lets a test store a block of row
  // groups built by encode_grouped. Bounds span 0 to all ones and the strategy is SimdLz4.
  void string_block(uint16_t column_id, DType dtype, uint32_t rows, const Bytes& block) {
    BlockEntry& e = entry(column_id, dtype, rows, 0, ~u128(0));
    e.strategy = Strategy::SimdLz4;
    e.checksum = crc32(block);
    data.insert(data.end(), block.begin(), block.end());
  }
  // One cross-column group block, recorded once per member at the same offset.
  void cross(DType dtype, const std::vector<std::pair<uint16_t, std::vector<std::string>>>& members) {
    std::vector<std::vector<std::string_view>> views;
    // Each member's views point into the caller's strings held in members.
    for (const auto& m : members) views.emplace_back(m.second.begin(), m.second.end());
    std::vector<std::pair<uint16_t, string_compressor::Strings>> cols;
    for (size_t i = 0; i < members.size(); ++i) cols.emplace_back(members[i].first, views[i]);
    // compress_columns packs all members into one block; each member keeps its column id inside
    // it, which the reader looks up when an entry names a column (see the cross-group error in the
    // next test).
    auto block = string_compressor::compress_columns(cols, Profile::Speed);
    ASSERT_TRUE(block) << block.error().display();
    // Every member entry gets this same offset and the same checksum of the whole block; the
    // shared-offset test relies on such sharing being accepted only for a group's members.
    const uint64_t offset = data.size();
    for (const auto& m : members) {
      entry(m.first, dtype, static_cast<uint32_t>(m.second.size()), 0, ~u128(0)).offset = offset;
      entries.back().strategy = Strategy::SimdLz4;
      entries.back().checksum = crc32(*block);
    }
    data.insert(data.end(), block->begin(), block->end());
  }
  // Const and returning a fresh buffer, so a builder can be finished several times, copied, and
  // its entries forged between calls without touching the original.
  Bytes finish(const std::vector<ColumnDescriptor>& columns) const {
    auto footer = write_footer(entries, columns);
    EXPECT_TRUE(footer);
    Bytes out = data;
    out.insert(out.end(), footer->begin(), footer->end());
    return out;
  }
};

// Leaf descriptor: no children, the given column id, default extras.
ColumnDescriptor leaf(std::string name, DType dtype, uint16_t id) { return {std::move(name), dtype, {}, id, {}}; }
// Container descriptor: its column id is fixed at 65535; only the children carry the ids that
// blocks are looked up by.
ColumnDescriptor node(std::string name, DType dtype, std::vector<ColumnDescriptor> children) {
  return {std::move(name), dtype, std::move(children), 65535, {}};
}

// Records a failed read as a test failure and returns nullptr then, so callers follow with
// ASSERT_TRUE(batch).
std::shared_ptr<arrow::RecordBatch> ok(Result<std::shared_ptr<arrow::RecordBatch>> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : nullptr;
}

// Parses an Arrow array from JSON text; a parse failure is recorded as a test failure.
std::shared_ptr<arrow::Array> array_from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto r = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

// The reader's empty result: one non-nullable uint64 column under the given name with no rows,
// whatever the container's own columns are.
void expect_empty_result(const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& name) {
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->num_columns(), 1);
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_TRUE(batch->schema()->field(0)->Equals(arrow::field(name, arrow::uint64(), false)));
}

// Widens to i128 so negative predicate constants and shifts such as I(1) << 100 are done in 128
// bits rather than overflowing int64.
i128 I(int64_t v) { return v; }

// --- predicates ---------------------------------------------------------------------------------

TEST(VeskReaderPredicate, BlockTestTable) {
  const u128 string_hi = ~u128(0);  // reads as -1
  struct Case {
    const char* what;
    Predicate p;
    u128 lo, hi;
    bool expected;
  };
  std::vector<Case> cases;
  // Bounds are inclusive: gt 10 needs a maximum of at least 11, lt 10 a minimum of at most 9.
  cases.push_back({"gt selects zmax v+1", GreaterThan{"x", 10}, 0, 11, true});
  cases.push_back({"gt rejects zmax v", GreaterThan{"x", 10}, 0, 10, false});
  cases.push_back({"lt selects zmin v-1", LessThan{"x", 10}, 9, 100, true});
  cases.push_back({"lt rejects zmin v", LessThan{"x", 10}, 10, 100, false});
  cases.push_back({"eq inside", Equal{"x", 5}, 5, 5, true});
  cases.push_back({"eq below", Equal{"x", 4}, 5, 9, false});
  cases.push_back({"eq above", Equal{"x", 10}, 5, 9, false});
  // Between is inclusive at both ends and keeps a block whenever its range touches the block's
  // range.
  cases.push_back({"between touches lo", Between{"x", 0, 5}, 5, 9, true});
  cases.push_back({"between touches hi", Between{"x", 9, 20}, 5, 9, true});
  cases.push_back({"between misses", Between{"x", 10, 20}, 5, 9, false});
  // With lo above hi the range is not treated as empty: 10..1 against a block of 0..100 still
  // keeps the block.
  cases.push_back({"between lo above hi is not checked", Between{"x", 10, 1}, 0, 100, true});
  // Predicates on string values never exclude a block, whatever the bounds.
  cases.push_back({"eqstr never excludes", EqualStr{"s", "a"}, 5, 5, true});
  cases.push_back({"instr never excludes", InStr{"s", {"a", "b"}}, 5, 5, true});
  // String block bounds 0 and -1 read as signed: lt 1 keeps it since 0 < 1, eq 7 is rejected since
  // 7 lies above -1, gt -1 is rejected since a maximum of -1 is not above -1, and gt -2 keeps it.
  cases.push_back({"string block: lt 1", LessThan{"s", 1}, 0, string_hi, true});
  cases.push_back({"string block: eq", Equal{"s", 7}, 0, string_hi, false});
  cases.push_back({"string block: gt -1", GreaterThan{"s", -1}, 0, string_hi, false});
  cases.push_back({"string block: gt -2", GreaterThan{"s", -2}, 0, string_hi, true});
  // And keeps a block only if both sides may match; Or keeps it if either does.
  cases.push_back({"and both", And(GreaterThan{"x", 0}, LessThan{"x", 100}), 5, 9, true});
  cases.push_back({"and one", And(GreaterThan{"x", 50}, LessThan{"x", 100}), 5, 9, false});
  cases.push_back({"or one", Or(GreaterThan{"x", 50}, LessThan{"x", 6}), 5, 9, true});
  cases.push_back({"or none", Or(GreaterThan{"x", 50}, Equal{"x", 1}), 5, 9, false});
  // Without a block type the bounds read as signed 128-bit values: lo -5 and hi 3 overlap -10..-1.
  cases.push_back({"signed bounds", Between{"x", I(-10), I(-1)}, static_cast<u128>(I(-5)), 3, true});
  cases.push_back({"negative zmax", GreaterThan{"x", 0}, static_cast<u128>(I(-9)), static_cast<u128>(I(-1)), false});
  // The two-argument form, with no block type.
  for (const auto& c : cases) EXPECT_EQ(block_may_match(&c.p, c.lo, c.hi), c.expected) << c.what;
  // A null predicate keeps every block.
  EXPECT_TRUE(block_may_match(nullptr, 5, 5));
}

TEST(VeskReaderPredicate, CopiesAreDeep) {
  Predicate p = And(GreaterThan{"x", 1}, Or(LessThan{"y", 2}, Equal{"z", 3}));
  Predicate q = p;
  // Changing q's left child must leave p's untouched, so copying a Predicate copies the nodes
  // behind its child pointers instead of sharing them.
  std::get<GreaterThan>(std::get<And>(q.node).left->node).value = 100;
  EXPECT_EQ(std::get<GreaterThan>(std::get<And>(p.node).left->node).value, 1);
  // p keeps a block of 0..5 since x > 1 and y < 2 both may hold there; q's x > 100 cannot, so its
  // And rejects the block.
  EXPECT_TRUE(block_may_match(&p, 0, 5));
  EXPECT_FALSE(block_may_match(&q, 0, 5));
}

// Bounds as the writer stores them: native bit patterns zero-extended, minimum and maximum in
// unsigned order.
template <class T>
std::pair<u128, u128> stored_bounds(std::initializer_list<T> values) {
  using U = std::make_unsigned_t<
      std::conditional_t<std::is_floating_point_v<T>, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
  // U is the unsigned type of T's width: float and double map to 32- and 64-bit unsigned, integers
  // to their unsigned counterpart. For int64 {-50, -1} the patterns are 2^64 - 50 and 2^64 - 1, so
  // the minimum is -50's pattern. For double {-0.5, -99.0} both carry the sign bit and the larger
  // magnitude has the larger pattern, giving bounds -0.5 then -99.0, reversed from numeric order.
  std::vector<U> bits;
  for (T v : values) bits.push_back(std::bit_cast<U>(v));
  return {*std::min_element(bits.begin(), bits.end()), *std::max_element(bits.begin(), bits.end())};
}

TEST(VeskReaderPredicate, BoundsReadThroughTheBlockType) {
  struct Case {
    const char* what;
    Predicate p;
    DType dtype;
    std::pair<u128, u128> bounds;
    bool expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases show stored bounds read through the block's type: integer patterns sign-extended
  // from their width, a pattern wider than its type keeping the block, float patterns decoded to
  // values, two negative float bounds taken in reverse order, bounds of opposite signs (including
  // -0.0 with 0.0) keeping the block for any predicate, and NaN or infinite bounds never
  // excluding. Float bounds compare exactly with the i128 constant, so Equal to 2^53 + 1 rejects a
  // block whose bounds are both 2^53.
  std::vector<Case> cases = {
      {"int64 negatives: lt 0", LessThan{"x", 0}, DType::Int64, stored_bounds<int64_t>({-50, -1}), true},
      {"int64 negatives: gt -1", GreaterThan{"x", -1}, DType::Int64, stored_bounds<int64_t>({-50, -1}), false},
      {"int64 negatives: eq -5", Equal{"x", -5}, DType::Int64, stored_bounds<int64_t>({-50, -1}), true},
      {"int64 negatives: eq -51", Equal{"x", -51}, DType::Int64, stored_bounds<int64_t>({-50, -1}), false},
      {"int64 straddling: anything", GreaterThan{"x", 1000}, DType::Int64, stored_bounds<int64_t>({-50, 49}), true},
      {"int64 positives", GreaterThan{"x", 49}, DType::Int64, stored_bounds<int64_t>({0, 49}), false},
      {"int8 negatives", Between{"x", I(-3), I(-2)}, DType::Int8, stored_bounds<int8_t>({-128, -4}), false},
      {"int8 negatives touch", Between{"x", I(-4), I(-2)}, DType::Int8, stored_bounds<int8_t>({-128, -4}), true},
      {"int16 min", Equal{"x", -32768}, DType::Int16, stored_bounds<int16_t>({-32768, -1}), true},
      {"date32 before 1970", LessThan{"x", 0}, DType::Date32, stored_bounds<int32_t>({-400, -1}), true},
      {"timestamp before 1970", GreaterThan{"x", 0}, DType::TimestampMillis, stored_bounds<int64_t>({-9, -1}), false},
      {"int32 pattern beyond its width", LessThan{"x", 0}, DType::Int32, {0, u128(1) << 40}, true},
      {"float64: lt 100", LessThan{"x", 100}, DType::Float64, stored_bounds<double>({0.5, 99.0}), true},
      {"float64: gt 99", GreaterThan{"x", 99}, DType::Float64, stored_bounds<double>({0.5, 99.0}), false},
      {"float64: gt 98 of 98.5", GreaterThan{"x", 98}, DType::Float64, stored_bounds<double>({0.5, 98.5}), true},
      {"float64: eq 0 above 0.5", Equal{"x", 0}, DType::Float64, stored_bounds<double>({0.5, 98.5}), false},
      {"float64 negatives reversed", LessThan{"x", -98}, DType::Float64, stored_bounds<double>({-0.5, -99.0}), true},
      {"float64 negatives: gt 0", GreaterThan{"x", 0}, DType::Float64, stored_bounds<double>({-0.5, -99.0}), false},
      {"float64 negatives: eq -1", Equal{"x", -1}, DType::Float64, stored_bounds<double>({-0.5, -99.0}), true},
      {"float64 signs straddle", GreaterThan{"x", 1000}, DType::Float64, stored_bounds<double>({-1.0, 1.0}), true},
      {"float64 -0.0 and 0.0", GreaterThan{"x", 5}, DType::Float64, stored_bounds<double>({-0.0, 0.0}), true},
      {"float64 NaN bound", Equal{"x", 5}, DType::Float64, stored_bounds<double>({1.0, nan}), true},
      {"float64 +inf", GreaterThan{"x", I(1) << 100}, DType::Float64, stored_bounds<double>({1.0, inf}), true},
      {"float64 below 2^100", GreaterThan{"x", I(1) << 100}, DType::Float64, stored_bounds<double>({1.0, 1e30}), false},
      {"float64 -inf", LessThan{"x", -(I(1) << 120)}, DType::Float64, stored_bounds<double>({-inf, -1.0}), true},
      {"float64 exact 2^53+1", Equal{"x", (I(1) << 53) + 1}, DType::Float64,
       stored_bounds<double>({9007199254740992.0, 9007199254740992.0}), false},
      {"float32", Between{"x", 2, 3}, DType::Float32, stored_bounds<float>({1.5f, 2.5f}), true},
      {"float32 outside", Between{"x", 3, 4}, DType::Float32, stored_bounds<float>({1.5f, 2.5f}), false},
      {"decimal negatives",
       LessThan{"x", 0},
       DType::Decimal128,
       {static_cast<u128>(I(-9)), static_cast<u128>(I(-1))},
       true},
      {"decimal straddling", GreaterThan{"x", 0}, DType::Decimal128, {3, static_cast<u128>(I(-5))}, true},
      {"uint64 as before", GreaterThan{"x", 10}, DType::UInt64, {0, 10}, false},
      {"string block as before", Equal{"x", 7}, DType::Utf8, {0, ~u128(0)}, false},
      {"and of float and int", And(GreaterThan{"x", 0}, LessThan{"x", 2}), DType::Float64,
       stored_bounds<double>({1.5, 1.5}), true},
  };
  // Three-argument form: the bounds are read through c.dtype.
  for (const auto& c : cases)
    EXPECT_EQ(block_may_match(&c.p, c.bounds.first, c.bounds.second, c.dtype), c.expected) << c.what;
}

// --- containers with a column tree --------------------------------------------------------------

TEST(VeskReaderContainer, PredicatePushdownDecidesWhetherAnythingIsRead) {
  ContainerBuilder b;
  // 1,000,000 ids in blocks of 65536: fifteen full blocks and one of 16,960, each with bounds
  // equal to its own id range.
  for (uint64_t start = 0; start < 1000000; start += 65536) {
    std::vector<uint64_t> v;
    for (uint64_t i = start; i < std::min<uint64_t>(1000000, start + 65536); ++i) v.push_back(i);
    b.numeric(0, DType::Int64, v, Strategy::DeltaDelta);
  }
  Bytes bytes = b.finish({leaf("id", DType::Int64, 0)});
  Predicate gt = GreaterThan{"id", 500000};
  // Some block may hold ids above 500000, so the whole container is read, including block 0 whose
  // 0..65535 could never match.
  auto all = ok(read_container(bytes, {.predicate = &gt}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->num_rows(), 1000000);  // no row filtering
  auto ids = std::static_pointer_cast<arrow::Int64Array>(all->column(0));
  EXPECT_EQ(ids->Value(0), 0);
  EXPECT_EQ(ids->Value(999999), 999999);
  // 2000000 exceeds every block's maximum, at most 999999, so nothing is read and the empty result
  // takes column_name.
  Predicate none = GreaterThan{"id", 2000000};
  expect_empty_result(ok(read_container(bytes, {.predicate = &none, .column_name = "picked"})), "picked");

  // With a string column: its upper bound reads as -1 and never lets a bound of -1 or more
  // through; a predicate on an unknown column acts like one on any column.
  ContainerBuilder s;
  std::vector<std::string> words;
  // Three id blocks of 1000 rows each, then one string block of 3000 rows, so both columns have
  // 3000 rows.
  for (uint64_t start = 0; start < 3000; start += 1000) {
    std::vector<uint64_t> v;
    for (uint64_t i = start; i < start + 1000; ++i) v.push_back(i);
    s.numeric(0, DType::Int64, v);
  }
  for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(i % 10));
  s.strings(1, DType::Utf8, words);
  Bytes with_strings = s.finish({leaf("id", DType::Int64, 0), leaf("s", DType::Utf8, 1)});
  // The id blocks top out at 2999 and the string block's maximum reads as -1, so every block is
  // excluded and the empty result gets the default name value.
  Predicate beyond = GreaterThan{"id", 5000};
  expect_empty_result(ok(read_container(with_strings, {.predicate = &beyond})), "value");
  Predicate other = GreaterThan{"nope", 1500};
  // gt 1500 may match the id block 1000..1999 even though no column is called nope, so both
  // columns are read in full.
  auto both = ok(read_container(with_strings, {.predicate = &other}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->num_rows(), 3000);
  EXPECT_EQ(both->num_columns(), 2);
}

TEST(VeskReaderContainer, ExcludedContainerDecodesNothing) {
  // Every block is garbage: the read can only succeed if none of them is touched.
  ContainerBuilder b;
  // Fifty entries with bounds 0..10, each followed by three bytes that do not form a valid block.
  for (int i = 0; i < 50; ++i) {
    b.entry(0, DType::Int64, 100, 0, 10);
    b.data.insert(b.data.end(), {0x77, 0x00, 0xFF});
  }
  Bytes bytes = b.finish({leaf("id", DType::Int64, 0)});
  // gt 10 cannot match a maximum of 10, so every block is excluded before decoding.
  Predicate p = GreaterThan{"id", 10};
  expect_empty_result(ok(read_container(bytes, {.predicate = &p})), "value");
  // Without a predicate the first block is decoded and its unknown tag is reported.
  EXPECT_EQ(error_of(read_container(bytes)), "invalid vesk file: unknown block tag: 0x77");
}

TEST(VeskReaderContainer, EmptyContainerGivesTheNamedEmptyResult) {
  // A footer with no entries and no columns; the whole container is that 16-byte footer.
  Bytes bytes = ContainerBuilder{}.finish({});
  ASSERT_EQ(bytes.size(), 16u);
  expect_empty_result(ok(read_container(bytes, {.column_name = "col"})), "col");
  // One byte fewer than the smallest container is rejected.
  EXPECT_EQ(error_of(read_container(Bytes(15, 0), {.column_name = "x"})),
            "invalid vesk file: file too small for vesk footer");
}

TEST(VeskReaderContainer, LeafTypesRoundTrip) {
  ContainerBuilder b;
  // Int8 takes the low byte of each stored value as signed: 255 gives -1 and 128 gives -128.
  b.numeric(0, DType::Int8, {255, 1, 128});
  // Any nonzero stored value reads as true, 7 included.
  b.numeric(1, DType::Boolean, {0, 1, 7});
  double d[3] = {1.5, -0.0, 1e300};
  std::vector<uint64_t> dbits(3);
  // Doubles are stored as their bit patterns, -0.0 keeping its sign bit.
  std::memcpy(dbits.data(), d, sizeof d);
  b.numeric(2, DType::Float64, dbits);
  b.numeric(3, DType::TimestampMillis, {1, 2, 3});
  // Decimals decode with scale 10: 12345 reads 0.0000012345, the two's-complement pattern of -7
  // reads -0.0000000007, and 2^100 = 1267650600228229401496703205376 reads
  // 126765060022822940149.6703205376.
  b.decimal(4, {12345, static_cast<u128>(static_cast<i128>(-7)), u128(1) << 100});
  b.numeric(5, DType::UInt16, {65535, 0, 1});
  b.strings(6, DType::LargeUtf8, {"x", "", "zz"});
  b.strings(7, DType::Binary, {std::string("\0\1", 2), "b", ""});
  // Date32 takes the low 32 bits as signed, so 0xFFFFFFFF reads as day -1.
  b.numeric(8, DType::Date32, {0, 1, 0xFFFFFFFF});
  Bytes bytes =
      b.finish({leaf("i8", DType::Int8, 0), leaf("b", DType::Boolean, 1), leaf("f", DType::Float64, 2),
                leaf("ts", DType::TimestampMillis, 3), leaf("dec", DType::Decimal128, 4), leaf("u16", DType::UInt16, 5),
                leaf("ls", DType::LargeUtf8, 6), leaf("bin", DType::Binary, 7), leaf("d32", DType::Date32, 8)});
  auto batch = ok(read_container(bytes));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->ValidateFull().ok());
  // Compares column i with the expected array and requires its field to be non-nullable.
  auto expect = [&](int i, const std::shared_ptr<arrow::Array>& a) {
    EXPECT_TRUE(batch->column(i)->Equals(a))
        << batch->schema()->field(i)->name() << ": " << batch->column(i)->ToString();
    EXPECT_FALSE(batch->schema()->field(i)->nullable());
  };
  expect(0, array_from_json(arrow::int8(), "[-1, 1, -128]"));
  expect(1, array_from_json(arrow::boolean(), "[false, true, true]"));
  expect(2, array_from_json(arrow::float64(), "[1.5, -0.0, 1e300]"));
  expect(3, array_from_json(arrow::timestamp(arrow::TimeUnit::MILLI), "[1, 2, 3]"));
  expect(4, array_from_json(arrow::decimal128(38, 10),
                            R"(["0.0000012345", "-0.0000000007", "126765060022822940149.6703205376"])"));
  expect(5, array_from_json(arrow::uint16(), "[65535, 0, 1]"));
  expect(6, array_from_json(arrow::large_utf8(), R"(["x", "", "zz"])"));
  expect(8, array_from_json(arrow::date32(), "[0, 1, -1]"));
  // The binary column is checked through its raw strings, the embedded zero byte included.
  auto bin = std::static_pointer_cast<arrow::BinaryArray>(batch->column(7));
  EXPECT_EQ(bin->type_id(), arrow::Type::BINARY);
  EXPECT_EQ(bin->GetString(0), std::string("\0\1", 2));
  EXPECT_EQ(bin->GetString(1), "b");
}

TEST(VeskReaderContainer, ColumnsSpanSeveralBlocksAndCrossGroupsDecodeOnce) {
  ContainerBuilder b;
  // Column 0 is split into two blocks with the cross group between them; its values join in entry
  // order as 1, 2, 3.
  b.numeric(0, DType::UInt32, {1, 2});
  b.cross(DType::Utf8, {{7, {"p", "q", "r"}}, {3, {"x", "y", "z"}}});
  b.numeric(0, DType::UInt32, {3});
  b.strings(5, DType::Utf8, {"s1", "s2", "s3"});
  // Batch columns follow the descriptor tree's order, not entry order: g3 and g7 come out in tree
  // order although the group lists 7 first.
  Bytes bytes = b.finish({leaf("n", DType::UInt32, 0), leaf("plain", DType::Utf8, 5), leaf("g3", DType::Utf8, 3),
                          leaf("g7", DType::Utf8, 7)});
  auto batch = ok(read_container(bytes));
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->column(0)->Equals(array_from_json(arrow::uint32(), "[1, 2, 3]")));
  EXPECT_TRUE(batch->column(1)->Equals(array_from_json(arrow::utf8(), R"(["s1", "s2", "s3"])")));
  EXPECT_TRUE(batch->column(2)->Equals(array_from_json(arrow::utf8(), R"(["x", "y", "z"])")));
  EXPECT_TRUE(batch->column(3)->Equals(array_from_json(arrow::utf8(), R"(["p", "q", "r"])")));
  EXPECT_EQ(batch->schema()->field(3)->name(), "g7");

  // An entry naming a column the group does not hold.
  ContainerBuilder bad = b;
  // Entry 2 is the group's member for column 3; renaming it to 9 names a column the block does not
  // contain.
  bad.entries[2].column_id = 9;
  Bytes forged = bad.finish({leaf("n", DType::UInt32, 0), leaf("g9", DType::Utf8, 9)});
  EXPECT_EQ(error_of(read_container(forged)), "invalid vesk file: cross-group block has no column_id 9");
}

// One string leaf from a cross-group member (a slice of its group), a block of row groups
// longer than one copy task, and a plain block: joined in entry order for every string type;
// with two damaged entries, the first in entry order reports.
TEST(VeskReaderContainer, StringLeafJoinsMembersGroupsAndBlocks) {
  std::vector<std::string> many(70000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "s" + std::to_string(i * 7919 % 100003);
  const std::vector<std::string_view> many_views(many.begin(), many.end());
  // Splits the strings into row groups of up to 30000 (30000, 30000, 10000) and compresses each
  // group into one block of row groups.
  auto grouped = string_compressor::encode_grouped(
      many_views, 30000, [](string_compressor::Strings g) { return string_compressor::compress(g, Profile::Speed); });
  ASSERT_TRUE(grouped) << grouped.error().display();
  // member holds an empty string and a two-byte UTF-8 sequence; plain holds an empty string
  // between two others.
  const std::vector<std::string> member = {"", "member \xc3\xa9", "m"}, plain = {"p1", "", "p3"};
  std::vector<std::string> expected = member;
  expected.insert(expected.end(), many.begin(), many.end());
  expected.insert(expected.end(), plain.begin(), plain.end());
  for (DType kind : {DType::Utf8, DType::LargeUtf8, DType::Binary, DType::LargeBinary}) {
    ContainerBuilder b;
    // Entries: 0 is the member for column 9, which the tree never reads; 1 the member for column
    // 4; 2 the block of row groups; 3 the plain block. Column 4 reads as member, then all 70000
    // strings, then plain.
    b.cross(kind, {{9, {"other"}}, {4, member}});
    b.string_block(4, kind, static_cast<uint32_t>(many.size()), *grouped);
    b.strings(4, kind, plain);
    const std::vector<ColumnDescriptor> tree = {leaf("s", kind, 4)};
    auto batch = ok(read_container(b.finish(tree)));
    ASSERT_TRUE(batch);
    const auto& got = *batch->column(0);
    // The joined column keeps the Arrow type of kind, offset width included.
    ASSERT_TRUE(got.type()->Equals(dtype_to_arrow(kind))) << got.type()->ToString();
    ASSERT_EQ(got.length(), static_cast<int64_t>(expected.size()));
    auto views = string_compressor::strings_of(got);
    ASSERT_TRUE(views);
    EXPECT_TRUE(std::equal(views->begin(), views->end(), expected.begin())) << dtype_variant_name(kind);

    ContainerBuilder bad = b;
    // Two faults at once: block 2 records one row too few and block 3 points far past the end;
    // only block 2, first in entry order, is reported.
    bad.entries[2].row_count = 69999;
    bad.entries[3].offset = 1u << 30;
    EXPECT_EQ(error_of(read_container(bad.finish(tree))),
              "invalid vesk file: block 2 of column_id 4 holds more than the 69999 rows its entry records");

    // The block of row groups alone: decoded a window of groups at a time into the result.
    ContainerBuilder alone;
    // A single block of row groups with no other block in the column.
    alone.string_block(4, kind, static_cast<uint32_t>(many.size()), *grouped);
    auto only = ok(read_container(alone.finish(tree)));
    ASSERT_TRUE(only);
    auto only_views = string_compressor::strings_of(*only->column(0));
    ASSERT_TRUE(only_views);
    EXPECT_TRUE(std::equal(only_views->begin(), only_views->end(), many.begin(), many.end()))
        << dtype_variant_name(kind);
    // finish is called again after the edit, so the next read sees the forged row count.
    alone.entries[0].row_count = 69999;
    EXPECT_EQ(error_of(read_container(alone.finish(tree))),
              "invalid vesk file: block 0 of column_id 4 holds more than the 69999 rows its entry records");
  }
}

TEST(VeskReaderContainer, LeafErrors) {
  ContainerBuilder b;
  b.numeric(0, DType::UInt64, {1, 2, 3});
  b.strings(1, DType::Utf8, {"a", "b", "c"});
  struct Case {
    const char* what;
    std::vector<ColumnDescriptor> columns;
    std::function<void(ContainerBuilder&)> forge;
    std::string message;
  };
  // An empty message stands for the offset error, which is built below from the forged entry.
  std::vector<Case> cases = {
      {"leaf without entries",
       {leaf("a", DType::UInt64, 0), leaf("z", DType::Int32, 4)},
       nullptr,
       "invalid vesk file: missing leaf data for column_id 4"},
      {"numeric data under a string type",
       {leaf("a", DType::Utf8, 0)},
       nullptr,
       "invalid vesk file: block 0 of column 'a' is typed uint64, the column utf8"},
      {"numeric offset past the end",
       {leaf("a", DType::UInt64, 0)},
       [](ContainerBuilder& c) { c.entries[0].offset = 1000; },
       ""},
      {"string offset past the end",
       {leaf("s", DType::Utf8, 1)},
       [](ContainerBuilder& c) { c.entries[1].offset = 5000; },
       ""},
  };
  for (auto& c : cases) {
    ContainerBuilder f = b;
    if (c.forge) c.forge(f);
    Bytes bytes = f.finish(c.columns);
    std::string expected = c.message;
    // Entry i is taken as column i's block, which holds because entries 0 and 1 were added for
    // column ids 0 and 1.
    if (expected.empty()) {
      const size_t i = c.columns[0].column_id;
      // The offset is compared with the whole container length, footer included.
      expected = "invalid vesk file: block " + std::to_string(i) + " offset " + std::to_string(f.entries[i].offset) +
                 " exceeds file length " + std::to_string(bytes.size());
    }
    EXPECT_EQ(error_of(read_container(bytes)), expected) << c.what;
  }
}

TEST(VeskReaderContainer, BlocksYieldExactlyTheirEntrysRows) {
  ContainerBuilder b;
  b.numeric(0, DType::Int64, {1, 2, 3});
  b.strings(1, DType::Utf8, {"a", "b", "c"});
  b.decimal(2, {1, 2, 3});
  b.cross(DType::Utf8, {{3, {"p", "q", "r"}}, {4, {"x", "y", "z"}}});
  const std::vector<ColumnDescriptor> tree = {leaf("n", DType::Int64, 0), leaf("s", DType::Utf8, 1),
                                              leaf("d", DType::Decimal128, 2), leaf("g3", DType::Utf8, 3),
                                              leaf("g4", DType::Utf8, 4)};
  // The unforged container reads, so each failure below comes from its row count alone.
  ASSERT_TRUE(ok(read_container(b.finish(tree))));
  struct Case {
    size_t entry;
    uint32_t rows;
    std::string message;
  };
  // A count below what a block holds fails with holds more than, a count above it with yields.
  // Entry 4, the group's second member, given 2 rows is reported as yielding 3.
  const std::vector<Case> cases = {
      {0, 2, "invalid vesk file: block 0 of column_id 0 holds more than the 2 rows its entry records"},
      {0, 4, "invalid vesk file: block 0 of column_id 0 yields 3 rows but its entry records 4"},
      {1, 2, "invalid vesk file: block 1 of column_id 1 holds more than the 2 rows its entry records"},
      {1, 4, "invalid vesk file: block 1 of column_id 1 yields 3 rows but its entry records 4"},
      {2, 0, "invalid vesk file: block 2 of column_id 2 holds more than the 0 rows its entry records"},
      {2, 9, "invalid vesk file: block 2 of column_id 2 yields 3 rows but its entry records 9"},
      {4, 2, "invalid vesk file: block 4 of column_id 4 yields 3 rows but its entry records 2"},
  };
  for (const auto& c : cases) {
    ContainerBuilder f = b;
    f.entries[c.entry].row_count = c.rows;
    EXPECT_EQ(error_of(read_container(f.finish(tree))), c.message) << c.entry << " " << c.rows;
  }
}

TEST(VeskReaderContainer, OnlyCrossGroupMembersShareAnOffset) {
  ContainerBuilder b;
  b.numeric(0, DType::Int64, {1, 2, 3});
  b.cross(DType::Utf8, {{3, {"p", "q", "r"}}, {4, {"x", "y", "z"}}});
  const std::vector<ColumnDescriptor> tree = {leaf("n", DType::Int64, 0), leaf("g3", DType::Utf8, 3),
                                              leaf("g4", DType::Utf8, 4)};
  ASSERT_TRUE(ok(read_container(b.finish(tree))));
  // The numeric block named twice: the column would read its rows twice.
  ContainerBuilder twice = b;
  // Appending a copy of entry 0 gives block 3 the same offset as block 0, though neither is a
  // cross-group member.
  twice.entries.push_back(twice.entries[0]);
  EXPECT_EQ(error_of(read_container(twice.finish(tree))),
            "invalid vesk file: blocks 0 and 3 share offset 0, which only the members of a cross-column group "
            "block may do");
  // The shared offset is rejected with an empty tree too, where the legacy form would read every
  // block.
  EXPECT_EQ(error_of(read_container(twice.finish({}))),
            "invalid vesk file: blocks 0 and 3 share offset 0, which only the members of a cross-column group "
            "block may do");
  // A member recorded twice.
  ContainerBuilder member = b;
  // A second entry for column 4 at the group's offset, so that member appears twice.
  member.entries.push_back(member.entries[2]);
  EXPECT_EQ(error_of(read_container(member.finish(tree))),
            "invalid vesk file: blocks 2 and 3 both record column_id 4 of the cross-column group block at offset " +
                std::to_string(b.entries[1].offset));
  // Blocks of columns that are not read are not looked at.
  EXPECT_TRUE(read_container(twice.finish(tree), {.columns = std::vector<std::string>{"g3"}}));
}

TEST(VeskReaderContainer, ChecksumsAreVerifiedAfterDecoding) {
  ContainerBuilder b;
  b.numeric(0, DType::Int64, {1, 2, 3});
  b.strings(1, DType::Utf8, {"a", "b", "c"});
  b.cross(DType::Utf8, {{3, {"p", "q", "r"}}, {4, {"x", "y", "z"}}});
  const std::vector<ColumnDescriptor> tree = {leaf("n", DType::Int64, 0), leaf("s", DType::Utf8, 1),
                                              leaf("g3", DType::Utf8, 3), leaf("g4", DType::Utf8, 4)};
  const Bytes good = b.finish(tree);
  ASSERT_TRUE(ok(read_container(good)));
  // A payload runs to the next distinct offset, or to the footer: bytes the decoder never
  // reads still count.
  const size_t string_end = b.entries[2].offset;
  // string_end is where the cross block starts. The flips hit the first numeric byte, the first
  // and last byte of the string block, and the last byte before the footer.
  for (size_t pos : {size_t(0), b.entries[1].offset, string_end - 1, b.data.size() - 1}) {
    Bytes flipped = good;
    flipped[pos] ^= 0x01;
    EXPECT_FALSE(read_container(flipped)) << pos;
  }
  // The message names the entry, its column and both values.
  ContainerBuilder wrong = b;
  // Stored and computed values appear in hex; computed is the checksum the builder wrote.
  const uint32_t stored = wrong.entries[1].checksum;
  wrong.entries[1].checksum = stored ^ 0xFF;
  EXPECT_EQ(error_of(read_container(wrong.finish(tree))),
            "invalid vesk file: block 1 of column_id 1 fails its checksum: stored " + hex_u32(stored ^ 0xFF) +
                ", computed " + hex_u32(stored));
  // A shadow whose checksum differs from its primary's is caught too.
  ContainerBuilder shadow = b;
  // Entry 3 shares entry 2's offset; its checksum is still checked on its own.
  shadow.entries[3].checksum ^= 1;
  // Only the message prefix is compared: rfind at position 0 returns 0 when the text starts with
  // it.
  EXPECT_EQ(error_of(read_container(shadow.finish(tree)))
                .rfind("invalid vesk file: block 3 of column_id 4 fails its checksum", 0),
            0u);
  // A stored checksum of 0 (containers made by hand) is not verified.
  ContainerBuilder unchecked = b;
  // With every checksum zeroed no block is verified.
  for (BlockEntry& e : unchecked.entries) e.checksum = 0;
  Bytes tail_flipped = unchecked.finish(tree);
  tail_flipped[string_end - 1] ^= 0x01;  // inside the string block: fails only if the decoder notices
  // The unflipped copy must still read with checksums zeroed; the flipped one's result is
  // discarded, as without a checksum only the decoder could notice the flip.
  EXPECT_TRUE(read_container(unchecked.finish(tree)));
  (void)read_container(tail_flipped);
  // The decoder's message comes first when the block cannot be decoded at all.
  Bytes broken = good;
  // A bad tag in the first block yields the decoder's message, not a checksum mismatch.
  broken[0] = 0x77;
  EXPECT_EQ(error_of(read_container(broken)), "invalid vesk file: unknown block tag: 0x77");
}

TEST(VeskReaderContainer, LeavesWithoutBlocks) {
  // Written by earlier versions for leaves of no values: they read as empty when the tree agrees.
  ContainerBuilder b;
  // Two rows, both of length 0; bases hold one value per row, and column 6, the deltas, has no
  // block at all.
  b.numeric(0, DType::Int32, {0, 0});
  b.numeric(5, DType::UInt64, {0, 0});  // one base per row; no deltas, as no row has items
  b.strings(2, DType::Utf8, {"a", "b"});
  const ColumnDescriptor list =
      node("l", DType::ListContainer,
           {leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 5), leaf("__deltas", DType::UInt64, 6)});
  auto batch = ok(read_container(b.finish({list, leaf("s", DType::Utf8, 2)})));
  ASSERT_TRUE(batch);
  EXPECT_TRUE(
      batch->column(0)->Equals(array_from_json(arrow::list(arrow::field("item", arrow::int64(), true)), "[[], []]")));
  ContainerBuilder zero;
  // A string block of zero rows; columns 0 and 2 have no block. All three columns come out with
  // zero rows and their declared types.
  zero.strings(1, DType::Utf8, {});
  auto none = ok(read_container(
      zero.finish({leaf("n", DType::Float64, 0), leaf("s", DType::Utf8, 1), leaf("d", DType::Decimal128, 2)})));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none->num_columns(), 3);
  EXPECT_TRUE(none->schema()->field(2)->type()->Equals(arrow::decimal128(38, 10)));
}

// --- legacy form --------------------------------------------------------------------------------

TEST(VeskReaderLegacy, SelectedBlocksOnlyAsOneNamedColumn) {
  // An empty tree makes the legacy form: every block joins into one column named by column_name,
  // and the predicate picks blocks one by one, unlike the tree form.
  ContainerBuilder b;
  b.numeric(0, DType::Int16, {1, 2, 3});
  b.numeric(0, DType::Int16, {100, 200});
  // 65535 stands for -1 in an Int16 column; this block's bounds are 300 and 65535, which read as
  // 300 and -1.
  b.numeric(0, DType::Int16, {300, 65535});
  Bytes bytes = b.finish({});
  auto all = ok(read_container(bytes, {.column_name = "v"}));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->schema()->field(0)->Equals(arrow::field("v", arrow::int16(), false)));
  EXPECT_TRUE(all->column(0)->Equals(array_from_json(arrow::int16(), "[1, 2, 3, 100, 200, 300, -1]")));
  // The last block holds 300 and -1 (stored as 65535): its range straddles the sign and it may
  // hold anything, so it is selected together with the middle one.
  Predicate p = Between{"anything", 50, 250};
  // 50..250 overlaps the middle block's 100..200; the first block's 1..3 does not.
  auto some = ok(read_container(bytes, {.predicate = &p, .column_name = "v"}));
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->column(0)->Equals(array_from_json(arrow::int16(), "[100, 200, 300, -1]")));
  Predicate q = Between{"anything", 150, 250};
  auto one = ok(read_container(bytes, {.predicate = &q, .column_name = "v"}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->column(0)->Equals(array_from_json(arrow::int16(), "[100, 200, 300, -1]")));
  // 1..3 picks the first block and the straddling last one, skipping the middle.
  Predicate r = Between{"anything", 1, 3};
  auto first = ok(read_container(bytes, {.predicate = &r, .column_name = "v"}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->column(0)->Equals(array_from_json(arrow::int16(), "[1, 2, 3, 300, -1]")));

  ContainerBuilder s;
  // Two string blocks in the legacy form join in entry order.
  s.strings(0, DType::Utf8, {"a", "b"});
  s.strings(0, DType::Utf8, {"c"});
  auto strings = ok(read_container(s.finish({})));
  ASSERT_TRUE(strings);
  EXPECT_TRUE(strings->column(0)->Equals(array_from_json(arrow::utf8(), R"(["a", "b", "c"])")));

  ContainerBuilder d;
  // A legacy decimal column gets decimal128(38, 10), as in the tree form.
  d.decimal(0, {1, 2});
  auto dec = ok(read_container(d.finish({})));
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->column(0)->type()->Equals(arrow::decimal128(38, 10)));
}

// --- nested columns -----------------------------------------------------------------------------

TEST(VeskReaderNested, ListOfNumbersFromBasesAndDeltas) {
  ContainerBuilder b;
  // Lengths 2, 0, 1 give three rows; each item is its row's base plus one delta, not a running
  // sum. Row 0: 1 + 0 = 1 and 1 + 4294967293 = 4294967294; row 1 is empty and its base 0 is
  // unused; row 2: 5 + 0 = 5.
  b.numeric(0, DType::Int32, {2, 0, 1});
  b.numeric(1, DType::UInt64, {1, 0, 5});
  b.numeric(2, DType::UInt64, {0, 4294967293, 0});
  Bytes bytes = b.finish({node(
      "l", DType::ListContainer,
      {leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 1), leaf("__deltas", DType::UInt64, 2)})});
  auto batch = ok(read_container(bytes));
  ASSERT_TRUE(batch);
  // Numeric list items come back as nullable int64 named item.
  auto type = arrow::list(arrow::field("item", arrow::int64(), true));
  EXPECT_TRUE(batch->schema()->field(0)->Equals(arrow::field("l", type, false)));
  EXPECT_TRUE(batch->column(0)->Equals(array_from_json(type, "[[1, 4294967294], [], [5]]")))
      << batch->column(0)->ToString();
}

TEST(VeskReaderNested, ListRowCounts) {
  auto utf8_list = arrow::list(arrow::field("item", arrow::utf8(), false));
  struct Case {
    const char* what;
    std::function<void(ContainerBuilder&)> fill;
    ColumnDescriptor column;
    std::shared_ptr<arrow::DataType> type;
    std::string json;
  };
  // Each case fills a fresh builder and expects the list built from it. With __const_len the row
  // count comes from the bases when they exist (two bases give two rows of 3 over six deltas, 10 +
  // 0, 10 + 1, 10 + 2 and so on) and otherwise from the item count divided by the length (four
  // strings over length 2 give two rows).
  std::vector<Case> cases = {
      {"const_len with bases",
       [](ContainerBuilder& b) {
         b.numeric(0, DType::Int32, {3});
         b.numeric(1, DType::UInt64, {10, 20});
         b.numeric(2, DType::UInt64, {0, 1, 2, 0, 1, 2});
       },
       node("l", DType::ListContainer,
            {leaf("__const_len", DType::Int32, 0), leaf("__bases", DType::UInt64, 1),
             leaf("__deltas", DType::UInt64, 2)}),
       arrow::list(arrow::field("item", arrow::int64(), true)), "[[10, 11, 12], [20, 21, 22]]"},
      {"const_len 0 with bases",
       [](ContainerBuilder& b) {
         // A length of 0 leaves the row count to the two bases; no deltas are needed.
         b.numeric(0, DType::Int32, {0});
         b.numeric(1, DType::UInt64, {0, 0});
         b.numeric(2, DType::UInt64, {});
       },
       node("l", DType::ListContainer,
            {leaf("__const_len", DType::Int32, 0), leaf("__bases", DType::UInt64, 1),
             leaf("__deltas", DType::UInt64, 2)}),
       arrow::list(arrow::field("item", arrow::int64(), true)), "[[], []]"},
      {"lengths of strings",
       [](ContainerBuilder& b) {
         b.numeric(0, DType::Int32, {2, 0, 1});
         b.strings(1, DType::Utf8, {"a", "b", "c"});
       },
       node("l", DType::ListContainer, {leaf("__lengths", DType::Int32, 0), leaf("item", DType::Utf8, 1)}), utf8_list,
       R"([["a", "b"], [], ["c"]])"},
      {"lengths, all rows empty",
       [](ContainerBuilder& b) {
         // Three empty rows over a string block of zero rows.
         b.numeric(0, DType::Int32, {0, 0, 0});
         b.strings(1, DType::Utf8, {});
       },
       node("l", DType::ListContainer, {leaf("__lengths", DType::Int32, 0), leaf("item", DType::Utf8, 1)}), utf8_list,
       "[[], [], []]"},
      {"const_len of strings",
       [](ContainerBuilder& b) {
         b.numeric(0, DType::Int32, {2});
         b.strings(1, DType::Utf8, {"a", "b", "c", "d"});
       },
       node("l", DType::ListContainer, {leaf("__const_len", DType::Int32, 0), leaf("item", DType::Utf8, 1)}), utf8_list,
       R"([["a", "b"], ["c", "d"]])"},
      {"const_len of structs",
       [](ContainerBuilder& b) {
         b.numeric(0, DType::Int32, {2});
         // Struct items: four rows of field a split into two lists of 2.
         b.numeric(1, DType::Int64, {1, 2, 3, 4});
       },
       node("l", DType::ListContainer,
            {leaf("__const_len", DType::Int32, 0), node("item", DType::StructContainer, {leaf("a", DType::Int64, 1)})}),
       arrow::list(arrow::field("item", arrow::struct_({arrow::field("a", arrow::int64(), false)}), false)),
       R"([[{"a": 1}, {"a": 2}], [{"a": 3}, {"a": 4}]])"},
      {"lengths of lists",
       [](ContainerBuilder& b) {
         // Outer lengths 1, 0: row 0 holds one inner list, whose length 2 takes x and y; row 1 is
         // empty.
         b.numeric(0, DType::Int32, {1, 0});
         b.numeric(1, DType::Int32, {2});
         b.strings(2, DType::Utf8, {"x", "y"});
       },
       node("l", DType::ListContainer,
            {leaf("__lengths", DType::Int32, 0),
             node("item", DType::ListContainer, {leaf("__lengths", DType::Int32, 1), leaf("item", DType::Utf8, 2)})}),
       arrow::list(arrow::field("item", utf8_list, false)), R"([[["x", "y"]], []])"},
  };
  for (auto& c : cases) {
    ContainerBuilder b;
    c.fill(b);
    auto batch = ok(read_container(b.finish({c.column})));
    ASSERT_TRUE(batch) << c.what;
    // ValidateFull checks offsets and child lengths of the rebuilt nested arrays, not only the top
    // level.
    ASSERT_TRUE(batch->ValidateFull().ok()) << c.what;
    EXPECT_TRUE(batch->schema()->field(0)->type()->Equals(c.type)) << c.what << ": " << batch->schema()->ToString();
    EXPECT_TRUE(batch->column(0)->Equals(array_from_json(c.type, c.json)))
        << c.what << ": " << batch->column(0)->ToString();
  }
}

TEST(VeskReaderNested, MapAndStruct) {
  ContainerBuilder b;
  // Lengths 2, 1 give two map rows over three key/value pairs: a->1, b->2 in row 0 and a->3 in row
  // 1.
  b.numeric(0, DType::Int32, {2, 1});
  b.strings(1, DType::Utf8, {"a", "b", "a"});
  b.numeric(2, DType::Int32, {1, 2, 3});
  // Struct fields a and b are separate leaves with two rows each, ids 5 and 6.
  b.numeric(5, DType::Int64, {7, 8});
  b.strings(6, DType::Utf8, {"p", "q"});
  Bytes bytes =
      b.finish({node("m", DType::MapContainer,
                     {leaf("__lengths", DType::Int32, 0), leaf("key", DType::Utf8, 1), leaf("value", DType::Int32, 2)}),
                node("st", DType::StructContainer, {leaf("a", DType::Int64, 5), leaf("b", DType::Utf8, 6)})});
  auto batch = ok(read_container(bytes));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->ValidateFull().ok());
  // Map key and value fields are non-nullable and keys are not marked sorted.
  auto map_type = std::make_shared<arrow::MapType>(arrow::field("key", arrow::utf8(), false),
                                                   arrow::field("value", arrow::int32(), false), false);
  EXPECT_TRUE(batch->schema()->field(0)->Equals(arrow::field("m", map_type, false))) << batch->schema()->ToString();
  EXPECT_EQ(static_cast<const arrow::MapType&>(*batch->column(0)->type()).value_type()->field(0)->name(), "key");
  EXPECT_FALSE(static_cast<const arrow::MapType&>(*batch->column(0)->type()).value_field()->nullable());
  EXPECT_TRUE(batch->column(0)->Equals(array_from_json(map_type, R"([[["a", 1], ["b", 2]], [["a", 3]]])")));
  auto struct_type =
      arrow::struct_({arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::utf8(), false)});
  EXPECT_TRUE(batch->column(1)->Equals(array_from_json(struct_type, R"([{"a": 7, "b": "p"}, {"a": 8, "b": "q"}])")));
  // field_for agrees with what decoding produced.
  auto footer = parse_footer(bytes);
  ASSERT_TRUE(footer);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(field_for(footer->columns[static_cast<size_t>(i)])->Equals(batch->schema()->field(i)));
}

TEST(VeskReaderNested, RebuildErrors) {
  // rebuild is called directly on LeafData, so each case exercises only the descriptor tree and
  // these leaves.
  LeafMap leaves;
  // Builds a leaf of raw 64-bit values whose length is their count.
  auto numeric = [](std::vector<uint64_t> v) {
    LeafData d;
    d.length = static_cast<int64_t>(v.size());
    d.values = arrow::Buffer::FromVector(std::move(v));
    return d;
  };
  leaves[0] = numeric({2, 1});     // lengths
  leaves[1] = numeric({1, 2, 3});  // items
  leaves[2] = numeric({0});        // zero length
  leaves[3] = numeric({});         // no value
  leaves[4] = numeric({2});        // length 2
  leaves[5] = numeric({1, 2});     // two bases
  leaves[6] = numeric({0, 0});     // two deltas for three items
  // The low 32 bits of -1, which an Int32 leaf reads as -1.
  leaves[7] = numeric({static_cast<uint32_t>(-1)});
  auto L = [](std::vector<ColumnDescriptor> c) { return node("l", DType::ListContainer, std::move(c)); };
  struct Case {
    const char* what;
    ColumnDescriptor column;
    std::string message;
  };
  // Traces: const_len does not divide takes leaf 4's 2 against leaf 1's 3 items; lengths exceed
  // items sums 2 + 1 = 3 from leaf 0 against leaf 5's two values; deltas short needs 3 deltas but
  // leaf 6 has two; const_len rows beyond deltas gets two rows from the two bases, so 2 x 2 = 4
  // offsets; bases for other rows pairs 2 lengths with leaf 1's three bases; negative length reads
  // leaf 7 as -1.
  std::vector<Case> cases = {
      {"one child", L({leaf("__lengths", DType::Int32, 0)}), "invalid vesk file: List must have \u22652 children"},
      {"lengths not Int32", L({leaf("__lengths", DType::Int64, 0), leaf("i", DType::Int64, 1)}),
       "invalid vesk file: List lengths not Int32"},
      {"const_len not Int32", L({leaf("__const_len", DType::UInt32, 4), leaf("i", DType::Int64, 1)}),
       "invalid vesk file: List lengths not Int32"},
      {"bases not UInt64",
       L({leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::Int64, 5), leaf("__deltas", DType::UInt64, 1)}),
       "invalid vesk file: bases not UInt64"},
      {"deltas not UInt64",
       L({leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 5), leaf("__deltas", DType::Int64, 1)}),
       "invalid vesk file: deltas not UInt64"},
      {"const_len 0 without bases", L({leaf("__const_len", DType::Int32, 2), leaf("i", DType::Int64, 3)}),
       "invalid vesk file: List __const_len 0 leaves the row count unknown"},
      {"const_len 0 with nested items",
       L({leaf("__const_len", DType::Int32, 2), node("i", DType::StructContainer, {leaf("a", DType::Int64, 3)})}),
       "invalid vesk file: List __const_len 0 leaves the row count unknown"},
      {"const_len without value", L({leaf("__const_len", DType::Int32, 3), leaf("i", DType::Int64, 1)}),
       "invalid vesk file: List __const_len holds no value"},
      {"const_len negative", L({leaf("__const_len", DType::Int32, 7), leaf("i", DType::Int64, 1)}),
       "invalid vesk file: List __const_len -1 is negative"},
      {"const_len does not divide", L({leaf("__const_len", DType::Int32, 4), leaf("i", DType::Int64, 1)}),
       "invalid vesk file: List of 3 items is not a whole number of rows of length 2"},
      {"lengths exceed items", L({leaf("__lengths", DType::Int32, 0), leaf("i", DType::Int64, 5)}),
       "invalid vesk file: List offsets end at 3 but items hold 2 values"},
      {"deltas short",
       L({leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 5), leaf("__deltas", DType::UInt64, 6)}),
       "invalid vesk file: List offsets end at 3 but __deltas hold 2 values"},
      {"const_len rows beyond deltas",
       L({leaf("__const_len", DType::Int32, 4), leaf("__bases", DType::UInt64, 5), leaf("__deltas", DType::UInt64, 6)}),
       "invalid vesk file: List offsets end at 4 but __deltas hold 2 values"},
      {"bases for other rows",
       L({leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 1), leaf("__deltas", DType::UInt64, 1)}),
       "invalid vesk file: List __bases hold 3 values for 2 rows"},
      {"negative length", L({leaf("__lengths", DType::Int32, 7), leaf("i", DType::Int64, 3)}),
       "invalid vesk file: List length -1 at row 0 is negative"},
      {"map of two", node("m", DType::MapContainer, {leaf("__lengths", DType::Int32, 0), leaf("k", DType::Int64, 1)}),
       "invalid vesk file: Map must have 3 children"},
      {"map lengths",
       node("m", DType::MapContainer,
            {leaf("__lengths", DType::UInt8, 0), leaf("k", DType::Int64, 1), leaf("v", DType::Int64, 1)}),
       "invalid vesk file: Map lengths not Int32"},
      {"map values short",
       node("m", DType::MapContainer,
            {leaf("__lengths", DType::Int32, 0), leaf("k", DType::Int64, 1), leaf("v", DType::Int64, 5)}),
       "invalid vesk file: Map offsets end at 3 but values hold 2 values"},
      {"missing leaf", node("s", DType::StructContainer, {leaf("a", DType::Int64, 99)}),
       "invalid vesk file: missing leaf data for column_id 99"},
  };
  // Each descriptor is rebuilt on its own against the same leaves; a const_len of 0 without bases
  // fails whether the items are a leaf or a struct.
  for (const auto& c : cases) EXPECT_EQ(error_of(rebuild(c.column, leaves)), c.message) << c.what;
}

// --- field_for ----------------------------------------------------------------------------------

TEST(VeskReaderFieldFor, Table) {
  // Numeric list items: nullable int64 named item.
  auto i64n = arrow::field("item", arrow::int64(), true);
  struct Case {
    const char* what;
    ColumnDescriptor d;
    std::shared_ptr<arrow::DataType> type;
  };
  // Beyond plain leaves: Offsets maps to int32, a list with only its lengths gets nullable int64
  // items, a map without a value child gets a nullable int64 value, and one without a key also
  // gets a utf8 key named key. Every top-level field is named x and non-nullable.
  std::vector<Case> cases = {
      {"leaf", leaf("x", DType::TimestampNanos, 1), arrow::timestamp(arrow::TimeUnit::NANO)},
      {"decimal", leaf("x", DType::Decimal128, 1), arrow::decimal128(38, 10)},
      {"offsets", leaf("x", DType::Offsets, 1), arrow::int32()},
      {"struct", node("x", DType::StructContainer, {leaf("a", DType::Int8, 1), leaf("b", DType::Utf8, 2)}),
       arrow::struct_({arrow::field("a", arrow::int8(), false), arrow::field("b", arrow::utf8(), false)})},
      {"empty struct", node("x", DType::StructContainer, {}), arrow::struct_({})},
      {"list, one child", node("x", DType::ListContainer, {leaf("__lengths", DType::Int32, 1)}), arrow::list(i64n)},
      {"list of utf8",
       node("x", DType::ListContainer, {leaf("__lengths", DType::Int32, 1), leaf("it", DType::Utf8, 2)}),
       arrow::list(arrow::field("it", arrow::utf8(), false))},
      {"list of numbers (bases)",
       node(
           "x", DType::ListContainer,
           {leaf("__lengths", DType::Int32, 1), leaf("__bases", DType::UInt64, 2), leaf("__deltas", DType::UInt64, 3)}),
       arrow::list(arrow::field("item", arrow::int64(), true))},
      {"map",
       node("x", DType::MapContainer,
            {leaf("__lengths", DType::Int32, 1), leaf("key", DType::Int32, 2), leaf("value", DType::Float32, 3)}),
       std::make_shared<arrow::MapType>(arrow::field("key", arrow::int32(), false),
                                        arrow::field("value", arrow::float32(), false), false)},
      {"map without value",
       node("x", DType::MapContainer, {leaf("__lengths", DType::Int32, 1), leaf("k", DType::Int32, 2)}),
       std::make_shared<arrow::MapType>(arrow::field("k", arrow::int32(), false),
                                        arrow::field("value", arrow::int64(), true), false)},
      {"map without key", node("x", DType::MapContainer, {leaf("__lengths", DType::Int32, 1)}),
       std::make_shared<arrow::MapType>(arrow::field("key", arrow::utf8(), false),
                                        arrow::field("value", arrow::int64(), true), false)},
  };
  for (const auto& c : cases) {
    auto f = field_for(c.d);
    EXPECT_EQ(f->name(), "x") << c.what;
    EXPECT_FALSE(f->nullable()) << c.what;
    EXPECT_TRUE(f->type()->Equals(c.type)) << c.what << ": " << f->type()->ToString();
  }
  // cases[8] is the full map case; its entries struct is named entries, non-nullable, and keys are
  // not marked sorted.
  auto map = std::static_pointer_cast<arrow::MapType>(field_for(cases[8].d)->type());
  EXPECT_EQ(map->value_type()->name(), "struct");
  EXPECT_EQ(map->field(0)->name(), "entries");
  EXPECT_FALSE(map->field(0)->nullable());
  EXPECT_FALSE(map->keys_sorted());
}

// --- files --------------------------------------------------------------------------------------

class VeskReaderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and the test name, so concurrently running processes
    // and tests each get their own.
    dir_ = std::filesystem::temp_directory_path() / ("vesk_reader_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory and every file a test wrote, the FIFO included.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes bytes in binary mode and returns the path; the stream closes when it goes out of scope,
  // before the caller opens the path.
  std::string write(const std::string& name, const Bytes& bytes) {
    auto path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir_;
};

// Three two-row columns a, b, c of types int64, utf8 and float64, one block each.
Bytes abc_container() {
  ContainerBuilder b;
  b.numeric(0, DType::Int64, {1, 2});
  b.strings(1, DType::Utf8, {"x", "y"});
  b.numeric(2, DType::Float64, {0, 0});
  return b.finish({leaf("a", DType::Int64, 0), leaf("b", DType::Utf8, 1), leaf("c", DType::Float64, 2)});
}

// Field names of the batch in schema order.
std::vector<std::string> names_of(const std::shared_ptr<arrow::RecordBatch>& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch->schema()->fields()) out.push_back(f->name());
  return out;
}

TEST_F(VeskReaderFile, Projection) {
  const std::string path = write("abc.vesk", abc_container());
  using V = std::vector<std::string>;
  auto whole = ok(read_container_file(path));
  ASSERT_TRUE(whole);
  EXPECT_EQ(names_of(whole), (V{"a", "b", "c"}));
  struct Case {
    V columns;
    V expected;
  };
  // Results follow the tree's order whatever the request order, and duplicate or unknown names are
  // dropped: {c, a} gives a, c and {a, a, x} gives a.
  for (const Case& c : std::vector<Case>{{{"b"}, {"b"}}, {{"c", "a"}, {"a", "c"}}, {{"a", "a", "x"}, {"a"}}}) {
    auto batch = ok(read_container_file(path, {.columns = c.columns}));
    ASSERT_TRUE(batch);
    EXPECT_EQ(names_of(batch), c.expected);
    EXPECT_EQ(batch->num_rows(), 2);
  }
  // A projection that names nothing known, or nothing at all, gives the empty result with the
  // default name.
  expect_empty_result(ok(read_container_file(path, {.columns = V{"x"}})), "value");
  expect_empty_result(ok(read_container_file(path, {.columns = V{}})), "value");
  // The predicate is not consulted once a projection is given.
  Predicate none = GreaterThan{"a", 100};
  // a > 100 would exclude column a's block, yet the projected read returns it.
  auto projected = ok(read_container_file(path, {.predicate = &none, .columns = V{"a"}}));
  ASSERT_TRUE(projected);
  EXPECT_TRUE(projected->column(0)->Equals(array_from_json(arrow::int64(), "[1, 2]")));
  // Without a projection the same predicate excludes everything.
  expect_empty_result(ok(read_container_file(path, {.predicate = &none})), "value");
}

TEST_F(VeskReaderFile, ProjectionDecodesOnlySelectedLeaves) {
  // Column b's block is garbage; projecting a and c never touches it.
  ContainerBuilder b;
  b.numeric(0, DType::Int64, {1, 2});
  // Column 1's entry is followed by two bytes that are not a valid block.
  b.entry(1, DType::Int64, 2, 0, 0);
  b.data.insert(b.data.end(), {0x77, 0x00});
  b.numeric(2, DType::Int64, {3, 4});
  const std::string path =
      write("g.vesk", b.finish({leaf("a", DType::Int64, 0), leaf("b", DType::Int64, 1), leaf("c", DType::Int64, 2)}));
  EXPECT_TRUE(read_container_file(path, {.columns = std::vector<std::string>{"a", "c"}}));
  // An unprojected read decodes every leaf and reports column b's block.
  EXPECT_EQ(error_of(read_container_file(path)), "invalid vesk file: unknown block tag: 0x77");
}

TEST_F(VeskReaderFile, LegacyProjectionKeepsThePredicate) {
  ContainerBuilder b;
  b.numeric(0, DType::UInt8, {1, 2});
  // Legacy form with blocks 1..2 and 200..201; gt 100 keeps only the second.
  b.numeric(0, DType::UInt8, {200, 201});
  const std::string path = write("legacy.vesk", b.finish({}));
  Predicate p = GreaterThan{"v", 100};
  // With no tree the projection name is ignored: the predicate still applies and the column keeps
  // the default name value.
  auto batch = ok(read_container_file(path, {.predicate = &p, .columns = std::vector<std::string>{"zzz"}}));
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->schema()->field(0)->Equals(arrow::field("value", arrow::uint8(), false)));
  EXPECT_TRUE(batch->column(0)->Equals(array_from_json(arrow::uint8(), "[200, 201]")));
  auto schema = read_vesk_schema(path);
  ASSERT_TRUE(schema);
  // The schema-only read of a legacy container has no fields.
  EXPECT_EQ((*schema)->num_fields(), 0);
}

TEST_F(VeskReaderFile, IoErrorsAndEmptyFiles) {
  auto missing = read_container_file((dir_ / "missing.vesk").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The io error text carries the operating system's message and code.
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(read_vesk_schema((dir_ / "missing.vesk").string()).error().kind(), ErrorKind::Io);
  const std::string empty = write("empty.vesk", {});
  EXPECT_EQ(error_of(read_container_file(empty)), "invalid vesk file: file too small for vesk footer");
  // A projected read of an empty file fails the same way as a full one.
  EXPECT_EQ(error_of(read_container_file(empty, {.columns = std::vector<std::string>{"a"}})),
            "invalid vesk file: file too small for vesk footer");
  EXPECT_EQ(error_of(read_vesk_schema(empty)), "invalid vesk file: file too small for vesk footer");
  // Only regular files are read: a FIFO without a writer or a device would block or never end.
  const std::string fifo = (dir_ / "fifo.vesk").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each special path is rejected by the full read, the projected read and the schema read, with
  // one message naming its kind.
  const std::vector<std::pair<std::string, std::string>> special = {
      {fifo, "a FIFO"}, {"/dev/zero", "a character device"}, {dir_.string(), "a directory"}};
  for (const auto& [path, what] : special) {
    const std::string expected =
        "io error: " + path + " is not a regular file (" + what + "); only regular files are read";
    EXPECT_EQ(error_of(read_container_file(path)), expected);
    EXPECT_EQ(error_of(read_container_file(path, {.columns = std::vector<std::string>{"a"}})), expected);
    EXPECT_EQ(error_of(read_vesk_schema(path)), expected);
  }
}

TEST_F(VeskReaderFile, OffsetsAtTheEndOfTheRangeFailCleanly) {
  // An offset of 2^64 - 1 must not wrap in any bounds check of the mapped reader.
  ContainerBuilder b;
  b.numeric(0, DType::Int64, {1, 2});
  b.strings(1, DType::Utf8, {"x", "y"});
  // All ones, one less, and 2^63: offsets near the top of the 64-bit range, where adding a length
  // could wrap.
  for (uint64_t offset : {~uint64_t(0), ~uint64_t(0) - 1, uint64_t(1) << 63}) {
    ContainerBuilder f = b;
    f.entries[1].offset = offset;
    const Bytes bytes = f.finish({leaf("a", DType::Int64, 0), leaf("b", DType::Utf8, 1)});
    const std::string path = write("far.vesk", bytes);
    // The same message is expected from the mapped file, from a projection of that column, and
    // from the in-memory read.
    const std::string expected = "invalid vesk file: block 1 offset " + std::to_string(offset) +
                                 " exceeds file length " + std::to_string(bytes.size());
    EXPECT_EQ(error_of(read_container_file(path)), expected);
    EXPECT_EQ(error_of(read_container_file(path, {.columns = std::vector<std::string>{"b"}})), expected);
    EXPECT_EQ(error_of(read_container(bytes)), expected);
  }
}

TEST_F(VeskReaderFile, SchemaOnlyReads) {
  ContainerBuilder b;
  b.numeric(0, DType::Int32, {1, 2});
  // nums: lengths 1, 2 with bases 1, 3 and deltas 0, 1, 0 give [1] and [3 + 1, 3 + 0] = [4, 3];
  // strs: lengths 1, 1 over a and b.
  b.numeric(1, DType::UInt64, {1, 3});
  b.numeric(2, DType::UInt64, {0, 1, 0});
  b.numeric(3, DType::Int32, {1, 1});
  b.strings(4, DType::Utf8, {"a", "b"});
  const std::string path =
      write("lists.vesk", b.finish({node("nums", DType::ListContainer,
                                         {leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 1),
                                          leaf("__deltas", DType::UInt64, 2)}),
                                    node("strs", DType::ListContainer,
                                         {leaf("__lengths", DType::Int32, 3), leaf("item", DType::Utf8, 4)})}));
  auto schema = read_vesk_schema(path);
  ASSERT_TRUE(schema) << error_of(schema);
  auto batch = ok(read_container_file(path));
  ASSERT_TRUE(batch);
  // A list of numbers is described as its items, as the data read returns it.
  EXPECT_TRUE((*schema)->field(0)->Equals(batch->schema()->field(0)));
  EXPECT_TRUE(batch->schema()->field(0)->type()->Equals(arrow::list(arrow::field("item", arrow::int64(), true))));
  EXPECT_TRUE((*schema)->field(1)->Equals(batch->schema()->field(1)));
  EXPECT_TRUE(batch->column(0)->Equals(array_from_json(batch->schema()->field(0)->type(), "[[1], [4, 3]]")));
}

size_t open_descriptors() {
  // Counts open descriptors by listing /proc/self/fd, so this helper works only where that
  // directory exists.
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}
// True if any line of /proc/self/maps mentions path, meaning the file is still mapped into this
// process.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(path) != std::string::npos) return true;
  return false;
}

TEST_F(VeskReaderFile, MappingReleasedOnEveryPath) {
  const std::string good = write("good.vesk", abc_container());
  Bytes corrupt = abc_container();
  // The corrupted first byte makes decoding of the first block fail.
  corrupt[0] = 0x77;
  const std::string bad = write("bad.vesk", corrupt);
  const std::string empty = write("empty.vesk", {});
  // Counted after the files are written, so only descriptors left open by the reads below would
  // change it.
  const size_t before = open_descriptors();
  EXPECT_TRUE(read_container_file(good));
  EXPECT_FALSE(read_container_file(bad));
  EXPECT_FALSE(read_container_file(empty));
  EXPECT_TRUE(read_container_file(good, {.columns = std::vector<std::string>{"b"}}));
  EXPECT_TRUE(read_vesk_schema(good));
  // Success, decode failure, a too-small file, a projection and a schema read each release their
  // descriptor and mapping.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(mapped(good));
  EXPECT_FALSE(mapped(bad));
  // The batch owns its memory: it stays readable after the file is gone.
  auto batch = ok(read_container_file(good));
  // Removing the file after the read shows the batch does not depend on the mapping.
  std::filesystem::remove(good);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->ValidateFull().ok());
  EXPECT_TRUE(batch->column(1)->Equals(array_from_json(arrow::utf8(), R"(["x", "y"])")));
}

// --- corrupted containers -----------------------------------------------------------------------

Bytes mixed_container() {
  ContainerBuilder b;
  std::vector<uint64_t> ids(3000), ts(3000);
  for (uint64_t i = 0; i < 3000; ++i) {
    // Ids cycle through 0..999 in steps of 7; timestamps rise by 1000 per row.
    ids[i] = i * 7 % 1000;
    ts[i] = 1700000000000 + i * 1000;
  }
  // Entries in order: 0 id, 1 ts, 2 w, 3 and 4 the cross group at one offset, 5 to 7 the list's
  // lengths, bases and deltas, 8 dec. The first three columns have 3000 rows, the rest 2.
  b.numeric(0, DType::Int64, ids, Strategy::Dictionary);
  b.numeric(1, DType::TimestampMillis, ts, Strategy::DeltaDelta, Profile::Balanced);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("word" + std::to_string(i % 37));
  b.strings(2, DType::Utf8, words);
  b.cross(DType::Utf8, {{3, {"p", "q"}}, {4, {"x", "y"}}});
  b.numeric(5, DType::Int32, {1, 1});
  b.numeric(6, DType::UInt64, {1, 2});
  b.numeric(7, DType::UInt64, {0, 0});
  b.decimal(8, {1, 2});
  return b.finish({leaf("id", DType::Int64, 0), leaf("ts", DType::TimestampMillis, 1), leaf("w", DType::Utf8, 2),
                   node("l", DType::ListContainer,
                        {leaf("__lengths", DType::Int32, 5), leaf("__bases", DType::UInt64, 6),
                         leaf("__deltas", DType::UInt64, 7)}),
                   leaf("dec", DType::Decimal128, 8), leaf("g3", DType::Utf8, 3), leaf("g4", DType::Utf8, 4)});
}

TEST(VeskReaderCorrupt, TruncationsAndFlipsNeverCrash) {
  const Bytes bytes = mixed_container();
  // Sanity: the intact container decodes (its columns differ in length, so only blocks are
  // checked here, through a projection of equal-length columns).
  auto good = read_container(bytes, {.columns = std::vector<std::string>{"id", "ts", "w"}});
  ASSERT_TRUE(good) << error_of(good);
  EXPECT_EQ((*good)->num_rows(), 3000);
  auto small = read_container(bytes, {.columns = std::vector<std::string>{"l", "dec", "g3", "g4"}});
  ASSERT_TRUE(small) << error_of(small);

  // Every prefix, the empty one included, must fail.
  for (size_t len = 0; len < bytes.size(); ++len) {
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len));
    EXPECT_FALSE(read_container(cut)) << len;
  }
  // Blocks cut short while the footer stays intact: every entry's block truncated in turn.
  auto footer = parse_footer(bytes);
  ASSERT_TRUE(footer);
  // The footer's start, so every byte before it belongs to some block payload.
  const size_t blocks_end =
      bytes.size() - (61 * footer->entries.size() + 16 + (*descriptors_to_json(footer->columns)).size());
  // Every third prefix of the payloads, so entries point past the end or into cut blocks; results
  // are discarded and only completing the reads matters.
  for (size_t keep = 0; keep < blocks_end; keep += 3) {
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep));
    // A footer built from the parsed entries and columns is appended to each cut.
    auto tail = write_footer(footer->entries, footer->columns);
    cut.insert(cut.end(), tail->begin(), tail->end());
    (void)read_container(cut, {.columns = std::vector<std::string>{"id", "ts", "w"}});
    (void)read_container(cut, {.columns = std::vector<std::string>{"l", "dec", "g3", "g4"}});
  }
  // Flips anywhere: never a crash. Flips in block payloads (whose entries carry checksums):
  // never a wrong result, every one is reported.
  std::mt19937_64 rng(42);
  // rng has a fixed seed, so every run flips the same bits.
  int silent = 0, payload_flips = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes f = bytes;
    // Even rounds flip only payload bytes, odd rounds any byte, footer included.
    const bool in_payload = round % 2 == 0;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; ++k)
      f[rng() % (in_payload ? blocks_end : f.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto wide = read_container(f, {.columns = std::vector<std::string>{"id", "ts", "w"}});
    auto narrow = read_container(f, {.columns = std::vector<std::string>{"l", "dec", "g3", "g4"}});
    (void)read_container(f);
    // Two flips of the same bit cancel out; such rounds and footer rounds are not counted.
    if (!in_payload || f == bytes) continue;
    ++payload_flips;
    // Every block is read by one of the two: both succeeding leaves a flip unreported, and any
    // result that differs is wrong.
    const bool unreported = wide && (*wide)->Equals(**good) && narrow && (*narrow)->Equals(**small);
    const bool wrong = (wide && !(*wide)->Equals(**good)) || (narrow && !(*narrow)->Equals(**small));
    if (unreported || wrong) ++silent;
  }
  // At most 1500 rounds flip payload bytes, some cancelling out; more than 1000 must count.
  EXPECT_GT(payload_flips, 1000);
  EXPECT_EQ(silent, 0);
}

}  // namespace

namespace {

// Members that do not fit the stored column are errors of the read, never a crash.
TEST(VeskReaderMembers, ForgedMembersFailCleanly) {
  ContainerBuilder b;
  b.numeric(0, DType::Int32, {1, 2, 3});
  b.strings(1, DType::Binary, {"ab", "cde", "f"});
  b.strings(2, DType::Utf8, {"x", "y", "z"});
  b.numeric(3, DType::Int32, {2, 1, 2});
  b.numeric(4, DType::UInt64, {1, 2, 3, 4, 5});
  b.numeric(5, DType::Boolean, {1, 0});
  b.numeric(6, DType::Int32, {2, 1});
  b.numeric(7, DType::UInt64, {1, 2});
  b.numeric(8, DType::UInt64, {0, 0, 0});
  // Copies a descriptor and applies edit to its extras.
  auto with = [](ColumnDescriptor d, auto&& edit) {
    edit(d.extras);
    return d;
  };
  struct Case {
    const char* what;
    ColumnDescriptor column;
    std::string message;
  };
  // Traces: validity 2 names the utf8 leaf; validity 5 has 2 values for column a's 3 rows;
  // fixed_size_binary[2] meets cde of 3 bytes at value 1; fixed_size_list[2] over lengths 2, 1
  // finds row 1 holding 1 item; time32[s] on __deltas is checked against int64, the stored item
  // type of numeric lists.
  const std::vector<Case> cases = {
      {"validity names a string leaf", with(leaf("a", DType::Int32, 0), [](auto& e) { e.validity = 2; }),
       "invalid vesk file: block 2 of validity leaf 2 is typed utf8, not bool"},
      {"validity too short", with(leaf("a", DType::Int32, 0), [](auto& e) { e.validity = 5; }),
       "invalid vesk file: validity column_id 5 holds 2 values for 3 rows of column 'a'"},
      {"validity missing", with(leaf("a", DType::Int32, 0), [](auto& e) { e.validity = 9; }),
       "invalid vesk file: missing leaf data for column_id 9"},
      {"fixed-size binary of another width",
       with(leaf("b", DType::Binary, 1), [](auto& e) { e.type = "fixed_size_binary[2]"; }),
       "invalid vesk file: column 'b': value 1 of 3 bytes in a column of 2-byte values"},
      {"decimal without scale", with(leaf("a", DType::Int32, 0), [](auto& e) { e.type = "decimal32"; }),
       "invalid vesk file: column 'a': type \"decimal32\" without precision and scale does not fit its stored type "
       "int32"},
      {"precision out of range",
       with(leaf("b", DType::Binary, 1),
            [](auto& e) {
              e.type = "decimal256";
              e.precision = 99;
              e.scale = 0;
            }),
       "invalid vesk file: column 'b' has decimal precision 99, outside 1 to 76"},
      {"item type outside a list", with(leaf("a", DType::Int32, 0), [](auto& e) { e.type = "int8"; }),
       "invalid vesk file: column 'a': type \"int8\" does not fit its stored type int32"},
      {"fixed-size list of uneven rows",
       with(node("l", DType::ListContainer, {leaf("__lengths", DType::Int32, 6), leaf("item", DType::Utf8, 2)}),
            [](auto& e) { e.type = "fixed_size_list[2]"; }),
       "invalid vesk file: column 'l': row 1 holds 1 items in a list of size 2"},
      {"list of numbers with an item type it cannot hold",
       node("l", DType::ListContainer,
            {leaf("__lengths", DType::Int32, 6), leaf("__bases", DType::UInt64, 7),
             with(leaf("__deltas", DType::UInt64, 8), [](auto& e) { e.type = "time32[s]"; })}),
       "invalid vesk file: column '__deltas': type \"time32[s]\" does not fit its stored type int64"},
  };
  for (const auto& c : cases) {
    // The builder holds the same nine blocks for every case; only the tree differs.
    const Bytes bytes = b.finish({c.column});
    EXPECT_EQ(error_of(read_container(bytes)), c.message) << c.what;
  }
}

// A list of numbers whose "__deltas" carries the item members comes back as its own items,
// nulls included, and the schema-only read agrees.
TEST(VeskReaderMembers, NumberItemsComeBackTyped) {
  ContainerBuilder b;
  b.numeric(0, DType::Int32, {2, 1});
  b.numeric(1, DType::UInt64, {1, 5});
  b.numeric(2, DType::UInt64, {0, 0xFFFFFFFFull, 0});  // 1, 1 + 0xFFFFFFFF = 0 (low 32 bits), 5
  // Validity 1, 0, 1: the second item is null.
  b.numeric(3, DType::Boolean, {1, 0, 1});
  ColumnDescriptor deltas = leaf("__deltas", DType::UInt64, 2);
  // Extras on __deltas set the item type, the item validity and the item field's name for the
  // whole list.
  deltas.extras.type = "int32";
  deltas.extras.validity = 3;
  deltas.extras.item_name = "element";
  const Bytes bytes = b.finish({node("l", DType::ListContainer,
                                     {leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 1), deltas})});
  auto batch = ok(read_container(bytes));
  ASSERT_TRUE(batch);
  // Row 0 is [1, null] because its second item's validity is 0; row 1 is [5].
  auto type = arrow::list(arrow::field("element", arrow::int32(), true));
  EXPECT_TRUE(batch->column(0)->Equals(array_from_json(type, "[[1, null], [5]]"))) << batch->column(0)->ToString();
  const ColumnDescriptor list =
      node("l", DType::ListContainer, {leaf("__lengths", DType::Int32, 0), leaf("__bases", DType::UInt64, 1), deltas});
  // field_for on the same descriptors agrees with the decoded field, element name and int32
  // included.
  EXPECT_TRUE(field_for(list)->Equals(batch->schema()->field(0))) << field_for(list)->ToString();
}

}  // namespace
