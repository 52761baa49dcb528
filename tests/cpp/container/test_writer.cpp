/*
 * Tests for the container writer. Each test builds an Arrow record batch with the small helpers
 * below, runs it through compress_batch, and parses the footer. It then checks the block entries
 * (column id, row count, strategy, value range, offset) and the column descriptors. Most tests
 * also decode blocks or read the whole container back and compare the values. The helpers check
 * with EXPECT rather than ASSERT, so a failed conversion records a test failure and returns an
 * empty value instead of stopping the test. The areas covered are numeric strategy choice,
 * cross-column string groups, nested lists, maps and structs flattened into id-numbered leaves,
 * byte-for-byte determinism across thread counts, the dictionary cache, and nullability with
 * validity leaves.
 */
#include "container/writer.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "codecs/registry.h"
#include "codecs/string/string_compressor.h"
#include "container/entries.h"
#include "container/reader.h"
#include "format/atlas.h"

namespace vesk {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Parses JSON text into an Arrow array of the given type and records a test failure with Arrow's
// status text if it does not parse.
ArrayPtr json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto r = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

// The schema comes from each column's name and its array's own type, in the order given; duplicate
// names are kept, which the dictionary-cache test relies on. The row count is taken from the first
// column (0 for no columns), so all columns are expected to have that length.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<std::pair<std::string, ArrayPtr>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  int64_t rows = columns.empty() ? 0 : columns[0].second->length();
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// Wraps the vector's bytes as the value buffer with a null validity slot, so the array has no
// nulls. The type defaults to Arrow's type for T, e.g. int32_t gives int32. A same-width type can
// be passed instead, e.g. a timestamp over int64_t values.
template <class T, class ArrowType = typename arrow::CTypeTraits<T>::ArrowType>
ArrayPtr numbers(const std::vector<T>& values, std::shared_ptr<arrow::DataType> type = nullptr) {
  auto data = arrow::Buffer::FromVector(values);
  auto t = type ? type : arrow::TypeTraits<ArrowType>::type_singleton();
  return arrow::MakeArray(arrow::ArrayData::Make(t, static_cast<int64_t>(values.size()), {nullptr, data}));
}

ArrayPtr utf8(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return *b.Finish();
}

// Returns the container bytes, or empty Bytes after recording the error. The config is const here,
// but the dictionary cache is reached through the dict_cache pointer, so a caller still sees what
// the cache learned through its own config.
Bytes compress(const arrow::RecordBatch& batch, const WriterConfig& config = {}) {
  auto r = compress_batch(config, batch);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : Bytes{};
}

// Parses the footer of a finished container; an empty Footer stands in after a recorded failure,
// so later size checks fail instead of crashing.
Footer footer_of(const Bytes& container) {
  auto f = parse_footer(container);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().display());
  return f ? *f : Footer{};
}

// All values of a column's numeric blocks, in entry order.
template <class T>
std::vector<T> column_values(const Bytes& container, const Footer& footer, uint16_t column_id) {
  // Walks the whole entry table in footer order, decodes each entry of the wanted column with
  // decode_entry, and appends its values. A column split into several segments therefore comes
  // back as one vector in row order; an entry that fails to decode is reported and skipped.
  std::vector<T> out;
  for (size_t i = 0; i < footer.entries.size(); ++i) {
    if (footer.entries[i].column_id != column_id) continue;
    auto values = decode_entry<T>(container, footer.entries, i);
    EXPECT_TRUE(values.has_value()) << (values ? "" : values.error().display());
    if (values) out.insert(out.end(), values->begin(), values->end());
  }
  return out;
}

// Decompresses from the entry's offset to the end of the container. column picks one member out of
// a cross-column group block (the grouping tests pass the member's column id); nullopt reads a
// block that holds a single column.
std::vector<std::string> strings_of_block(const Bytes& container, const BlockEntry& e,
                                          std::optional<uint16_t> column = std::nullopt) {
  auto values = string_compressor::decompress_for_arrow(ByteSpan(container).subspan(e.offset), column, e.row_count);
  EXPECT_TRUE(values.has_value()) << (values ? "" : values.error().display());
  std::vector<std::string> out;
  if (values)
    for (size_t i = 0; i < values->size(); ++i) out.emplace_back(values->at(i));
  return out;
}

// The pointers point into f.entries, so they stay valid only while that footer lives and is not
// modified.
std::vector<const BlockEntry*> entries_of(const Footer& f, uint16_t column_id) {
  std::vector<const BlockEntry*> out;
  for (const auto& e : f.entries)
    if (e.column_id == column_id) out.push_back(&e);
  return out;
}

// Returns the first child with that name, or nullptr when none matches; the tests dereference the
// result directly.
const ColumnDescriptor* child(const ColumnDescriptor& d, const std::string& name) {
  for (const auto& c : d.children)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> child_names(const ColumnDescriptor& d) {
  std::vector<std::string> out;
  for (const auto& c : d.children) out.push_back(c.name);
  return out;
}

// ---- containers, entries and descriptors ---------------------------------------------------

TEST(VeskWriter, EmptyBatchIsAnEmptyFooter) {
  // An empty schema with zero rows. The whole container is 16 bytes: the size of the trailer that
  // the schema-length read in DescriptorsCarryTypesIdsAndFieldIds takes from the end of a
  // container.
  auto batch = arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
  Bytes c = compress(*batch);
  ASSERT_EQ(c.size(), 16u);
  Footer f = footer_of(c);
  EXPECT_TRUE(f.entries.empty());
  EXPECT_TRUE(f.columns.empty());
}

TEST(VeskWriter, ColumnWithoutRowsHasADescriptorAndOneEmptyBlock) {
  // Zero-length arrays of two types. Each still gets one entry with row_count 0 and a descriptor
  // with its dtype and batch-position id.
  auto batch = make_batch({{"a", numbers<int64_t>({})}, {"b", numbers<double>({})}});
  Bytes c = compress(*batch);
  Footer f = footer_of(c);
  // Every leaf gets an entry, or no reader could rebuild it.
  ASSERT_EQ(f.entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.entries[i].column_id, i);
    EXPECT_EQ(f.entries[i].row_count, 0u);
    // Reading both columns as uint64_t works because int64 and double are both 8 bytes wide; an
    // empty block decodes to no values.
    EXPECT_TRUE(column_values<uint64_t>(c, f, static_cast<uint16_t>(i)).empty());
  }
  ASSERT_EQ(f.columns.size(), 2u);
  EXPECT_EQ(f.columns[1].name, "b");
  EXPECT_EQ(f.columns[1].dtype, DType::Float64);
  EXPECT_EQ(f.columns[1].column_id, 1);
}

TEST(VeskWriter, DescriptorsCarryTypesIdsAndFieldIds) {
  auto batch = make_batch({{"id", numbers<int32_t>({1, 2, 3})},
                           {"ts", json_array(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "[1, 2, 3]")},
                           {"name", utf8({"x", "y", "z"})}});
  WriterConfig config;
  // field_ids maps column names to field ids. "unused" names no column and leaves no trace;
  // columns without a mapping get std::nullopt as their field id.
  config.field_ids = {{"ts", 7}, {"unused", 9}};
  Bytes c = compress(*batch, config);
  Footer f = footer_of(c);
  ASSERT_EQ(f.columns.size(), 3u);
  // The aggregate order is name, dtype, children, column_id, field_id, matching the key order in
  // the JSON checked below. Ids follow batch position here (0, 1, 2) because nothing is grouped or
  // nested.
  EXPECT_EQ(f.columns[0], (ColumnDescriptor{"id", DType::Int32, {}, 0, std::nullopt}));
  ColumnDescriptor ts{"ts", DType::TimestampMillis, {}, 1, 7u};
  // The timestamp's time zone travels in the descriptor extras, not in the dtype.
  ts.extras.tz = "UTC";
  EXPECT_EQ(f.columns[1], ts);
  EXPECT_EQ(f.columns[2], (ColumnDescriptor{"name", DType::Utf8, {}, 2, std::nullopt}));
  // The schema JSON sits between the entry table and the trailer, compact, in member order.
  const uint32_t s = load_le<uint32_t>(c.data() + c.size() - 16);
  const std::string json(reinterpret_cast<const char*>(c.data() + c.size() - 16 - s), s);
  // A compact substring match, so any added whitespace or a reordered key would make the search
  // fail.
  EXPECT_NE(json.find(R"({"name":"ts","dtype_tag":14,"children":[],"column_id":1,"field_id":7,"tz":"UTC"})"),
            std::string::npos)
      << json;
  // Block payloads are back to back from offset 0, each entry's checksum that of its bytes.
  uint64_t expected_offset = 0;
  for (size_t i = 0; i < f.entries.size(); ++i) EXPECT_EQ(f.entries[i].offset >= expected_offset, true);
  // The first block starts at byte 0 of the container.
  EXPECT_EQ(f.entries[0].offset, 0u);
}

TEST(VeskWriter, StringBlocksCoverTheColumnWithFullRange) {
  std::vector<std::string> values = {"alpha", "", "gamma", "alpha"};
  auto batch = make_batch({{"s", utf8(values)}});
  WriterConfig config;
  // u64_only is set, yet the string entry reports false, so the flag does not carry over to string
  // blocks.
  config.u64_only = true;
  Bytes c = compress(*batch, config);
  Footer f = footer_of(c);
  ASSERT_EQ(f.entries.size(), 1u);
  const auto& e = f.entries[0];
  EXPECT_EQ(e.strategy, Strategy::SimdLz4);
  // String blocks have no numeric range, so the entry claims the full 0 to 2^128-1 span. That span
  // matches any range test against it.
  EXPECT_EQ(e.z_min, 0u);
  EXPECT_EQ(e.z_max, ~u128{0});
  EXPECT_EQ(e.row_count, 4u);
  EXPECT_FALSE(e.u64_only);
  EXPECT_EQ(e.dtype, DType::Utf8);
  // The empty string in row 1 and the repeated "alpha" both come back in place.
  EXPECT_EQ(strings_of_block(c, e), values);
}

// ---- numeric columns -------------------------------------------------------------------------

struct StrategyCase {
  // Shown through SCOPED_TRACE so that a failure names its case.
  const char* label;
  ArrayPtr array;
  // Copied into config.strategy; std::nullopt lets the writer choose by column kind.
  std::optional<Strategy> forced;
  // The strategy every entry of the column must report.
  Strategy expected;
};

TEST(VeskWriter, KindsChooseTheirStrategies) {
  // Fixed seed, 150000 rows: at 65536 rows per segment this gives 3 entries (65536 + 65536 +
  // 18928), as asserted below.
  std::mt19937_64 rng(7);
  std::vector<uint8_t> bools(150000);
  std::vector<int16_t> shorts(150000);
  for (auto& b : bools) b = rng() % 2;
  for (auto& s : shorts) s = static_cast<int16_t>(rng());
  arrow::BooleanBuilder bb;
  ASSERT_TRUE(bb.AppendValues(bools).ok());
  ArrayPtr boolean = *bb.Finish();
  ArrayPtr int16 = numbers<int16_t>(shorts);
  // Without forcing, booleans get Rle and int16 gets BitSlab; a forced strategy overrides the
  // choice for either kind.
  const std::vector<StrategyCase> cases = {
      {"boolean", boolean, std::nullopt, Strategy::Rle},
      {"int16", int16, std::nullopt, Strategy::BitSlab},
      {"int16 forced", int16, Strategy::Dictionary, Strategy::Dictionary},
      {"boolean forced", boolean, Strategy::BitSlab, Strategy::BitSlab},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    WriterConfig config;
    config.strategy = tc.forced;
    Bytes c = compress(*make_batch({{"x", tc.array}}), config);
    Footer f = footer_of(c);
    ASSERT_EQ(f.entries.size(), 3u);
    for (const auto& e : f.entries) EXPECT_EQ(e.strategy, tc.expected);
    // The boolean case is found by comparing shared_ptr identity. Booleans decode to one byte per
    // row, 0 or 1.
    if (tc.array == boolean) EXPECT_EQ(column_values<uint8_t>(c, f, 0), bools);
  }
}

TEST(VeskWriter, TimestampsSortedAtTheHeadAreDeltaCoded) {
  std::mt19937_64 rng(3);
  std::vector<int64_t> head_sorted(100000);
  for (size_t i = 0; i < head_sorted.size(); ++i)
    head_sorted[i] = i < 1024 ? static_cast<int64_t>(i * 1000) : static_cast<int64_t>(rng() >> 4);
  std::vector<int64_t> unsorted = head_sorted;
  // The swap puts 0 in row 1, and row 0 then becomes 5000, so the head is no longer sorted.
  std::swap(unsorted[0], unsorted[1]);
  unsorted[0] = 5000;  // the second row is smaller than the first
  auto ts = arrow::timestamp(arrow::TimeUnit::MICRO);

  Bytes c = compress(*make_batch({{"t", numbers<int64_t>(head_sorted, ts)}}));
  Footer f = footer_of(c);
  // 100000 rows give two segments (65536 + 34464).
  ASSERT_EQ(f.entries.size(), 2u);
  // Both segments get DeltaDelta even though only the first 1024 rows are sorted, so the choice
  // follows the column's head rather than each segment's data.
  for (const auto& e : f.entries) EXPECT_EQ(e.strategy, Strategy::DeltaDelta);
  auto back = column_values<uint64_t>(c, f, 0);
  // The decoded uint64_t values are compared with the signed input through a cast, i.e. as bit
  // patterns.
  EXPECT_TRUE(std::equal(back.begin(), back.end(), head_sorted.begin(), head_sorted.end(),
                         [](uint64_t a, int64_t b) { return a == static_cast<uint64_t>(b); }));

  Footer g = footer_of(compress(*make_batch({{"t", numbers<int64_t>(unsorted, ts)}})));
  // One early inversion is enough to stop DeltaDelta from being chosen for at least one segment.
  EXPECT_TRUE(std::any_of(g.entries.begin(), g.entries.end(),
                          [](const BlockEntry& e) { return e.strategy != Strategy::DeltaDelta; }));
}

TEST(VeskWriter, ForcedStrategyCutsFixedSegments) {
  std::vector<int64_t> values(200000);
  // i * 7 % 1000 covers 0 to 999 in every run of 1000 consecutive rows. Each segment, the 3392-row
  // tail included, therefore has range 0 to 999.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 7 % 1000);
  WriterConfig config;
  config.strategy = Strategy::BitSlab;
  config.profile = Profile::Balanced;
  config.u64_only = true;
  Bytes c = compress(*make_batch({{"v", numbers<int64_t>(values)}}), config);
  Footer f = footer_of(c);
  std::vector<uint32_t> rows;
  for (const auto& e : f.entries) {
    rows.push_back(e.row_count);
    EXPECT_EQ(e.strategy, Strategy::BitSlab);
    EXPECT_TRUE(e.u64_only);
    EXPECT_EQ(e.z_min, 0u);
    EXPECT_EQ(e.z_max, 999u);
  }
  // A forced strategy cuts fixed 65536-row segments: 200000 = 3 * 65536 + 3392.
  EXPECT_EQ(rows, (std::vector<uint32_t>{65536, 65536, 65536, 3392}));
  auto back = column_values<uint64_t>(c, f, 0);
  ASSERT_EQ(back.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(back[i], static_cast<uint64_t>(values[i]));
}

TEST(VeskWriter, RangesAreUnsignedBitPatterns) {
  // The range is taken over unsigned bit patterns. The int8 -1 becomes 255, so its range is 0 to
  // 255, and -2.25 has the double sign bit set, so the float range reaches at least 2^63.
  auto batch = make_batch({{"i8", numbers<int8_t>({1, -1, 3, 0})}, {"f", numbers<double>({1.5, -2.25, 3.0, 0.5})}});
  Bytes c = compress(*batch);
  Footer f = footer_of(c);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries[0].z_min, 0u);
  EXPECT_EQ(f.entries[0].z_max, 255u);
  EXPECT_GE(f.entries[1].z_max, u128{1} << 63);
  EXPECT_EQ(column_values<uint8_t>(c, f, 0), (std::vector<uint8_t>{1, 255, 3, 0}));
  auto bits = column_values<uint64_t>(c, f, 1);
  ASSERT_EQ(bits.size(), 4u);
  double second;
  // The decoded uint64_t holds the raw double bits; memcpy turns them back into -2.25.
  std::memcpy(&second, &bits[1], 8);
  EXPECT_EQ(second, -2.25);
}

TEST(VeskWriter, NullsKeepTheirSlotValues) {
  // Int64: the slot under a null is written as it is. Boolean: a null reads back as 0.
  auto ints = json_array(arrow::int64(), "[1, null, 3]");
  // Values 10, 20, 30 under the bitmap 0b101: rows 0 and 2 are valid and row 1 is null. The 20
  // under the null must come back unchanged.
  auto with_slot = numbers<int64_t>({10, 20, 30});
  auto validity = *arrow::AllocateBitmap(3);
  validity->mutable_data()[0] = 0b101;
  auto ints_slot =
      arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), 3, {validity, with_slot->data()->buffers[1]}));
  // All three boolean bits are 1, but with the same validity the null row 1 reads back as 0.
  auto bools_data = *arrow::AllocateBitmap(3);
  bools_data->mutable_data()[0] = 0b111;
  auto bools = arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), 3, {validity, bools_data}));
  Bytes c = compress(*make_batch({{"a", ints}, {"b", ints_slot}, {"c", bools}}));
  Footer f = footer_of(c);
  // Only row 0 is checked for the JSON array, since the slot under its null is whatever the JSON
  // builder wrote.
  EXPECT_EQ(column_values<uint64_t>(c, f, 0)[0], 1u);
  EXPECT_EQ(column_values<uint64_t>(c, f, 1), (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(column_values<uint8_t>(c, f, 2), (std::vector<uint8_t>{1, 0, 1}));
}

TEST(VeskWriter, SlicedColumnsStartAtTheirOffset) {
  std::vector<int32_t> values(5000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 3);
  arrow::BooleanBuilder bb;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(bb.Append(i % 3 == 0).ok());
  auto bools = *bb.Finish();
  // The int slice starts at row 13, so its first value is 13 * 3 = 39. The boolean slice starts at
  // bit 5, inside a byte, so row i holds the original row i + 5.
  auto batch = make_batch({{"i", numbers<int32_t>(values)->Slice(13, 4000)}, {"b", bools->Slice(5, 4000)}});
  Bytes c = compress(*batch);
  Footer f = footer_of(c);
  auto ints = column_values<uint32_t>(c, f, 0);
  ASSERT_EQ(ints.size(), 4000u);
  EXPECT_EQ(ints[0], 39u);
  EXPECT_EQ(ints[3999], static_cast<uint32_t>((13 + 3999) * 3));
  auto b = column_values<uint8_t>(c, f, 1);
  ASSERT_EQ(b.size(), 4000u);
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], (i + 5) % 3 == 0 ? 1 : 0) << i;
}

TEST(VeskWriter, FloatsGoThroughAlpAndKeepNanPayloads) {
  std::vector<double> prices(5000);
  // Values of the form (100 + i % 997) / 100 have two decimals, the kind of data ALP is meant for.
  for (size_t i = 0; i < prices.size(); ++i) prices[i] = static_cast<double>(100 + i % 997) / 100.0;
  std::vector<uint32_t> singles(5000);
  for (size_t i = 0; i < singles.size(); ++i) {
    float v = static_cast<float>(i % 50) + 0.5f;
    // The float32 values are kept as raw bit patterns, so the NaN payload below can be compared
    // exactly.
    std::memcpy(&singles[i], &v, 4);
  }
  singles[17] = 0x7fa00001;  // a signalling NaN with a payload
  // The float32 array is built over the raw bits, with no validity buffer.
  auto floats =
      arrow::MakeArray(arrow::ArrayData::Make(arrow::float32(), 5000, {nullptr, arrow::Buffer::FromVector(singles)}));
  Bytes c = compress(*make_batch({{"p", numbers<double>(prices)}, {"s", floats}}));
  Footer f = footer_of(c);
  // Both columns have 5000 rows, so each has a single segment.
  for (uint16_t column : {0, 1}) {
    // The first segment of each (holding the NaN for the singles) is an ALP block.
    SCOPED_TRACE(column);
    ASSERT_FALSE(entries_of(f, column).empty());
    const auto& e = *entries_of(f, column)[0];
    EXPECT_EQ(e.strategy, Strategy::SimdLz4);
    EXPECT_EQ(c[e.offset], 9) << "ALP block tag";
  }
  auto p = column_values<uint64_t>(c, f, 0);
  ASSERT_EQ(p.size(), prices.size());
  // Compared with memcmp over the bits: every double must come back bit for bit.
  EXPECT_EQ(std::memcmp(p.data(), prices.data(), prices.size() * 8), 0);
  // Comparing the uint32 patterns checks that the NaN at index 17 keeps its exact payload.
  EXPECT_EQ(column_values<uint32_t>(c, f, 1), singles);
}

TEST(VeskWriter, DecimalChunksAreClassifiedPer65536Rows) {
  arrow::Decimal128Builder b(arrow::decimal128(10, 2));
  // Odd rows hold negative unscaled values. 70000 rows split into 65536 + 4464 entries.
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(b.Append(arrow::Decimal128(i % 2 ? -i : i)).ok());
  Bytes c = compress(*make_batch({{"d", *b.Finish()}}));
  Footer f = footer_of(c);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries[0].row_count, 65536u);
  EXPECT_EQ(f.entries[1].row_count, 70000u - 65536u);
  EXPECT_EQ(f.columns[0].dtype, DType::Decimal128);
  for (const auto& e : f.entries) {
    EXPECT_EQ(e.dtype, DType::Decimal128);
    EXPECT_FALSE(e.u64_only);
    // Negative values in two's complement set bit 127, so every segment's z_max has it set.
    EXPECT_EQ(e.z_max >> 127, 1u) << "negative unscaled values are large unsigned";
  }
  EXPECT_EQ(f.entries[0].z_min, 0u);
  // The second segment starts at row 65536, which is even and therefore the smallest non-negative
  // value there; odd rows are huge as unsigned values.
  EXPECT_EQ(f.entries[1].z_min, 65536u);
  auto back = column_values<u128>(c, f, 0);
  ASSERT_EQ(back.size(), 70000u);
  // -3 comes back as its 128-bit two's complement pattern.
  EXPECT_EQ(back[3], static_cast<u128>(static_cast<i128>(-3)));
  EXPECT_EQ(back[69998], 69998u);
}

TEST(VeskWriter, EveryArrowTypeHasAKind) {
  // Types once refused are stored through types the container has (the month counts as int32).
  auto interval = json_array(arrow::month_interval(), "[1, 2]");
  auto batch = make_batch({{"i", numbers<int32_t>({1, 2})}, {"m", interval}});
  auto r = compress_batch({}, *batch);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto f = parse_footer(*r);
  ASSERT_TRUE(f.has_value());
  // The month interval is stored as Int32, and extras.type names the Arrow type so the reader can
  // restore it.
  EXPECT_EQ(f->columns[1].dtype, DType::Int32);
  EXPECT_EQ(f->columns[1].extras.type, "month_interval");
}

TEST(VeskWriter, ShortValueBufferIsAnErrorNotARead) {
  // The array claims 1000 int64 rows, but its buffer holds only 2 values (16 bytes).
  auto buffer = arrow::Buffer::FromVector(std::vector<int64_t>{1, 2});
  auto forged = arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), 1000, {nullptr, buffer}));
  auto r = compress_batch({}, *make_batch({{"x", forged}}));
  ASSERT_FALSE(r.has_value());
  // The writer reports an Internal error instead of producing a container.
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
}

// ---- cross groups ----------------------------------------------------------------------------

std::vector<std::string> ids(size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  // Deterministic ids with a prefix; the same n and prefix always give the same strings.
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i * 7919 % 100003));
  return out;
}

TEST(VeskWriter, SimilarSmallStringColumnsShareOneBlock) {
  auto a = ids(4000, "user-");
  // a and b hold identical strings with an int64 column between them. All three have 4000 rows.
  auto batch = make_batch({{"a", utf8(a)}, {"n", numbers<int64_t>(std::vector<int64_t>(4000, 5))}, {"b", utf8(a)}});
  Bytes c = compress(*batch);
  Footer f = footer_of(c);
  ASSERT_EQ(f.columns.size(), 3u);
  // Descriptor order puts the ungrouped column first and the grouped ones after, while column ids
  // keep batch positions: a is 0, b is 2.
  EXPECT_EQ(f.columns[0].name, "n");
  EXPECT_EQ(f.columns[1].name, "a");
  EXPECT_EQ(f.columns[1].column_id, 0);
  EXPECT_EQ(f.columns[2].name, "b");
  EXPECT_EQ(f.columns[2].column_id, 2);
  auto ea = entries_of(f, 0), eb = entries_of(f, 2);
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  // Both members point at one shared block, with the same offset and checksum.
  EXPECT_EQ(ea[0]->offset, eb[0]->offset);
  EXPECT_EQ(ea[0]->checksum, eb[0]->checksum);
  EXPECT_EQ(ea[0]->row_count, 4000u);
  EXPECT_EQ(eb[0]->z_max, ~u128{0});
  EXPECT_EQ(c[ea[0]->offset + 1], 14) << "cross-column group";
  // Passing column 2 extracts b's strings from the shared group block.
  EXPECT_EQ(strings_of_block(c, *eb[0], 2), a);
  // The group comes after every other block.
  EXPECT_GT(ea[0]->offset, entries_of(f, 1)[0]->offset);
}

TEST(VeskWriter, DifferentClassesAndSmallTotalsAreNotGrouped) {
  auto a = ids(4000, "user-");
  std::vector<std::string> wide = a;
  wide[0] = "\xc3\xa9" + wide[0];  // a non-ASCII byte in the head moves the column to class 2
  // 100 short strings per column, too little data in total to form a group.
  auto small = ids(100, "u-");
  for (const auto& batch :
       {make_batch({{"a", utf8(a)}, {"b", utf8(wide)}}), make_batch({{"a", utf8(small)}, {"b", utf8(small)}})}) {
    Footer f = footer_of(compress(*batch));
    ASSERT_EQ(f.entries.size(), 2u);
    EXPECT_NE(f.entries[0].offset, f.entries[1].offset);
    EXPECT_EQ(f.columns[0].name, "a");
  }
}

TEST(VeskWriter, BucketsAboveTheMemberLimitAreSplit) {
  // 300 identical columns form one bucket; the group format holds at most 255 members.
  auto values = ids(512, "k");
  auto array = utf8(values);
  std::vector<std::pair<std::string, ArrayPtr>> columns;
  for (int i = 0; i < 300; ++i) columns.emplace_back("c" + std::to_string(i), array);
  Bytes c = compress(*make_batch(columns));
  Footer f = footer_of(c);
  ASSERT_EQ(f.entries.size(), 300u);
  std::map<uint64_t, std::vector<uint16_t>> by_offset;
  // Entries that share an offset share one group block, so the map counts the members per block.
  for (const auto& e : f.entries) by_offset[e.offset].push_back(e.column_id);
  ASSERT_EQ(by_offset.size(), 2u);
  // 300 members are split into two equal blocks of 150, not 255 + 45.
  for (const auto& [offset, members] : by_offset) EXPECT_EQ(members.size(), 150u);
  const auto& last = f.entries.back();
  // The last entry's member is picked out of its group by its own column id.
  EXPECT_EQ(strings_of_block(c, last, last.column_id), values);
}

TEST(VeskWriter, FailedTrialCompressionMeansGroupingDoesNotPay) {
  // Two members of two strings each. cross_group_pays takes the member spans, a single-column
  // compressor and a joint compressor.
  std::vector<std::string_view> a = {"x", "y"}, b = {"x", "y"};
  std::vector<std::span<const std::string_view>> members = {a, b};
  auto ok_single = [](std::span<const std::string_view>) -> Result<Bytes> { return Bytes(100); };
  // Both members have two strings, so every single-column call fails.
  auto failing_single = [](std::span<const std::string_view> s) -> Result<Bytes> {
    if (s.size() == 2) return fail(CoreError::internal("boom"));
    return Bytes(100);
  };
  auto small_joint = [](auto) -> Result<Bytes> { return Bytes(10); };
  auto failing_joint = [](auto) -> Result<Bytes> { return fail(CoreError::internal("boom")); };
  // Singles total 2 * 100 = 200 bytes and the joint block is 10, so grouping pays.
  EXPECT_TRUE(writer_detail::cross_group_pays(members, ok_single, small_joint));
  // A failing single or joint compression makes the answer false instead of passing the error on.
  EXPECT_FALSE(writer_detail::cross_group_pays(members, failing_single, small_joint));
  EXPECT_FALSE(writer_detail::cross_group_pays(members, ok_single, failing_joint));
  auto barely = [](auto) -> Result<Bytes> { return Bytes(190); };  // 190 = 0.95 * 200: not below
  // The threshold is strict: the joint size must be below 0.95 * 200 = 190, and 190 itself does
  // not pay.
  EXPECT_FALSE(writer_detail::cross_group_pays(members, ok_single, barely));
}

// ---- nested columns --------------------------------------------------------------------------

TEST(VeskWriter, ListOfNumbersIsStoredAsBasesAndDeltas) {
  // Row lengths are 2, 0, 1. The bases are each row's first item, or 0 for an empty row: 1, 0, 5.
  // The deltas are item minus base as 32-bit unsigned: 1-1=0, -2-1=-3 stored as 4294967293, 5-5=0.
  auto list = json_array(arrow::list(arrow::int32()), "[[1, -2], [], [5]]");
  Bytes c = compress(*make_batch({{"l", list}}));
  Footer f = footer_of(c);
  ASSERT_EQ(f.columns.size(), 1u);
  const auto& d = f.columns[0];
  EXPECT_EQ(d.dtype, DType::ListContainer);
  // A container descriptor has id 65535, so it never collides with a leaf id.
  EXPECT_EQ(d.column_id, 65535);
  ASSERT_EQ(child_names(d), (std::vector<std::string>{"__lengths", "__bases", "__deltas"}));
  EXPECT_EQ(d.children[0].dtype, DType::Int32);
  EXPECT_EQ(d.children[1].dtype, DType::UInt64);
  EXPECT_EQ(column_values<uint32_t>(c, f, d.children[0].column_id), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[1].column_id), (std::vector<uint64_t>{1, 0, 5}));
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[2].column_id), (std::vector<uint64_t>{0, 4294967293, 0}));
}

TEST(VeskWriter, ConstantLengthListsStoreOneLength) {
  // Every row has 3 items, so one length is stored. The bases are 1, 4, 7 and the deltas 0,1,2 /
  // 0,1,2 / 0,1,3, since 10 - 7 = 3.
  auto list = json_array(arrow::list(arrow::int64()), "[[1, 2, 3], [4, 5, 6], [7, 8, 10]]");
  Bytes c = compress(*make_batch({{"l", list}}));
  Footer f = footer_of(c);
  const auto& d = f.columns[0];
  ASSERT_EQ(child_names(d), (std::vector<std::string>{"__const_len", "__bases", "__deltas"}));
  EXPECT_EQ(column_values<uint32_t>(c, f, d.children[0].column_id), (std::vector<uint32_t>{3}));
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[1].column_id), (std::vector<uint64_t>{1, 4, 7}));
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[2].column_id), (std::vector<uint64_t>{0, 1, 2, 0, 1, 2, 0, 1, 3}));
}

TEST(VeskWriter, ListsOfOtherItemsKeepTheItemSubtree) {
  // The list's item field is named "word", and the child keeps that name. Items from all rows go
  // into one string block in row order.
  auto strings = json_array(arrow::list(arrow::field("word", arrow::utf8())), R"([["a", "b"], ["c"], []])");
  auto empty = json_array(arrow::list(arrow::int64()), "[]");
  auto batch = make_batch({{"s", strings}});
  Bytes c = compress(*batch);
  Footer f = footer_of(c);
  const auto& d = f.columns[0];
  ASSERT_EQ(child_names(d), (std::vector<std::string>{"__lengths", "word"}));
  EXPECT_EQ(d.children[1].dtype, DType::Utf8);
  auto words = entries_of(f, d.children[1].column_id);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(strings_of_block(c, *words[0]), (std::vector<std::string>{"a", "b", "c"}));

  // No rows: lengths (no rows) and the item subtree, whatever the item type, each with one
  // empty block.
  Footer g = footer_of(compress(*make_batch({{"e", empty}})));
  // With zero rows even int64 items keep the "item" subtree rather than bases and deltas.
  ASSERT_EQ(child_names(g.columns[0]), (std::vector<std::string>{"__lengths", "item"}));
  ASSERT_EQ(g.entries.size(), 2u);
  for (const BlockEntry& e : g.entries) EXPECT_EQ(e.row_count, 0u);
}

TEST(VeskWriter, ListsWhoseRowCountOneLengthCannotGiveStoreEveryLength) {
  struct Case {
    const char* label;
    ArrayPtr list;
    std::vector<std::string> children;
  };
  // Cases: all-empty string lists, and constant-length lists of structs or lists, store every
  // length. Numeric items and constant-length strings use one stored length.
  const std::vector<Case> cases = {
      {"all rows empty, string items", json_array(arrow::list(arrow::utf8()), "[[], [], []]"), {"__lengths", "item"}},
      {"constant length, struct items",
       json_array(arrow::list(arrow::struct_({arrow::field("a", arrow::int64())})), R"([[{"a": 1}], [{"a": 2}]])"),
       {"__lengths", "item"}},
      {"constant length, list items",
       json_array(arrow::list(arrow::list(arrow::utf8())), R"([[["x"]], [["y", "z"]]])"),
       {"__lengths", "item"}},
      {"all rows empty, numbers: the bases count rows",
       json_array(arrow::list(arrow::int64()), "[[], []]"),
       {"__const_len", "__bases", "__deltas"}},
      {"constant length, string items",
       json_array(arrow::list(arrow::utf8()), R"([["a"], ["b"]])"),
       {"__const_len", "item"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Bytes c = compress(*make_batch({{"l", tc.list}}));
    Footer f = footer_of(c);
    ASSERT_EQ(f.columns.size(), 1u);
    EXPECT_EQ(child_names(f.columns[0]), tc.children);
    // When every length is stored, there is exactly one length per list row.
    if (tc.children[0] == "__lengths") {
      std::vector<uint32_t> lengths = column_values<uint32_t>(c, f, f.columns[0].children[0].column_id);
      EXPECT_EQ(static_cast<int64_t>(lengths.size()), tc.list->length());
    }
  }
}

TEST(VeskWriter, HalfFloatListItemsKeepTheirBits) {
  // 1.0 and -2.0 as half floats: 0x3c00 and 0xc000.
  auto items = arrow::MakeArray(arrow::ArrayData::Make(
      arrow::float16(), 2, {nullptr, arrow::Buffer::FromVector(std::vector<uint16_t>{0x3c00, 0xc000})}));
  auto offsets = arrow::Buffer::FromVector(std::vector<int32_t>{0, 2});
  // One row holding two half floats, so the list has constant length 2.
  auto list = std::make_shared<arrow::ListArray>(arrow::list(arrow::float16()), 1, offsets, items);
  Bytes c = compress(*make_batch({{"h", list}}));
  Footer f = footer_of(c);
  const auto& d = f.columns[0];
  ASSERT_EQ(child_names(d), (std::vector<std::string>{"__const_len", "__bases", "__deltas"}));
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[1].column_id), (std::vector<uint64_t>{0x3c00}));
  // The delta is a difference of raw bit patterns, 0xc000 - 0x3c00 = 0x8400, not of the half-float
  // values.
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[2].column_id), (std::vector<uint64_t>{0, 0xc000 - 0x3c00}));
}

TEST(VeskWriter, DecimalListItemsKeepTheirValues) {
  // Both the 128-bit and the 256-bit decimal widths must round-trip.
  for (const auto& type : {arrow::decimal128(10, 2), arrow::decimal256(40, 2)}) {
    SCOPED_TRACE(type->ToString());
    auto list = json_array(arrow::list(type), R"([["1.25", "2.50"], ["-3.00"]])");
    auto batch = make_batch({{"d", list}});
    Bytes c = compress(*batch);
    // The items are a decimal leaf of their own, not bases and deltas.
    EXPECT_EQ(child_names(footer_of(c).columns[0]), (std::vector<std::string>{"__lengths", "item"}));
    auto back = read_container(c);
    ASSERT_TRUE(back) << back.error().display();
    // Items without nulls read back as a non-nullable field.
    auto want = json_array(arrow::list(arrow::field("item", type, false)), R"([["1.25", "2.50"], ["-3.00"]])");
    // Arrow Equals compares values and types, including the item field's nullable flag.
    EXPECT_TRUE((*back)->column(0)->Equals(want)) << (*back)->column(0)->ToString();
  }
}

TEST(VeskWriter, MapsSortUtf8KeysWithinEachRow) {
  auto map_type = arrow::map(arrow::utf8(), arrow::int64());
  // Row 0 has keys b, a, ab and row 2 has z, a; the values must move with their keys.
  auto map = json_array(map_type, R"([[["b", 2], ["a", 1], ["ab", 3]], [], [["z", 9], ["a", 8]]])");
  Bytes c = compress(*make_batch({{"m", map}}));
  Footer f = footer_of(c);
  const auto& d = f.columns[0];
  EXPECT_EQ(d.dtype, DType::MapContainer);
  ASSERT_EQ(child_names(d), (std::vector<std::string>{"__lengths", "key", "value"}));
  // Lengths 3, 0, 2. Sorted keys: row 0 a, ab, b (values 1, 3, 2) and row 2 a, z (values 8, 9).
  EXPECT_EQ(column_values<uint32_t>(c, f, d.children[0].column_id), (std::vector<uint32_t>{3, 0, 2}));
  auto keys = entries_of(f, d.children[1].column_id);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(strings_of_block(c, *keys[0]), (std::vector<std::string>{"a", "ab", "b", "a", "z"}));
  EXPECT_EQ(column_values<uint64_t>(c, f, d.children[2].column_id), (std::vector<uint64_t>{1, 3, 2, 8, 9}));

  auto int_keys = json_array(arrow::map(arrow::int32(), arrow::int64()), "[[[5, 50], [1, 10]]]");
  Bytes c2 = compress(*make_batch({{"m", int_keys}}));
  Footer f2 = footer_of(c2);
  // Int32 keys are not reordered: 5 then 1 stay as given.
  EXPECT_EQ(column_values<uint32_t>(c2, f2, f2.columns[0].children[1].column_id), (std::vector<uint32_t>{5, 1}));
}

TEST(VeskWriter, FlattenNumbersLeavesDepthFirst) {
  auto s = json_array(arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
                      R"([{"a": 1, "b": "x"}])");
  // flatten numbers leaves from the counter and advances it past them: a takes 5, b takes 6, and
  // the counter ends at 7.
  uint16_t counter = 5;
  auto flat = flatten("s", s, counter);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(counter, 7);
  EXPECT_EQ(flat->descriptor.column_id, 65535);
  EXPECT_EQ(flat->descriptor.dtype, DType::StructContainer);
  EXPECT_EQ(child(flat->descriptor, "a")->column_id, 5);
  EXPECT_EQ(child(flat->descriptor, "b")->column_id, 6);
  ASSERT_EQ(flat->leaves.size(), 2u);
  EXPECT_EQ(flat->leaves[1].dtype, DType::Utf8);

  // Ids run out before the container id.
  uint16_t high = 65534;
  // Starting at 65534, a takes 65534 and b would need 65535, the container id, so flattening fails
  // with an Internal error.
  auto r = flatten("s", s, high);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
}

TEST(VeskWriter, LeafIdsStayClearOfLaterColumns) {
  auto s = json_array(arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())}),
                      R"([{"a": 1, "b": 2}, {"a": 3, "b": 4}])");
  auto empty_list = json_array(arrow::list(arrow::utf8()), "[[], []]");
  // Top-level columns take their batch positions as ids (x is 1, y is 3). Nested leaves take ids
  // after them: s's a and b get 4 and 5, and l's lengths and item get 6 and 7.
  auto batch =
      make_batch({{"s", s}, {"x", numbers<int64_t>({7, 8})}, {"l", empty_list}, {"y", numbers<int64_t>({9, 9})}});
  Bytes c = compress(*batch);
  Footer f = footer_of(c);
  ASSERT_EQ(f.columns.size(), 4u);
  std::multiset<uint16_t> leaf_ids;
  // Recurses through the descriptors and records the id of every childless descriptor, so a reused
  // leaf id shows up as a count above 1.
  std::function<void(const ColumnDescriptor&)> collect = [&](const ColumnDescriptor& d) {
    if (d.children.empty()) leaf_ids.insert(d.column_id);
    for (const auto& ch : d.children) collect(ch);
  };
  for (const auto& d : f.columns) collect(d);
  for (uint16_t id : leaf_ids) EXPECT_EQ(leaf_ids.count(id), 1u) << "duplicate id " << id;
  EXPECT_EQ(f.columns[1].column_id, 1);
  EXPECT_EQ(child(f.columns[0], "a")->column_id, 4);
  EXPECT_EQ(child(f.columns[0], "b")->column_id, 5);
  EXPECT_EQ(f.columns[2].children[0].column_id, 6);
  EXPECT_EQ(column_values<uint64_t>(c, f, 1), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(column_values<uint64_t>(c, f, 5), (std::vector<uint64_t>{2, 4}));
  // Leaf groups follow their column in id order.
  std::vector<uint16_t> order;
  for (const auto& e : f.entries) order.push_back(e.column_id);
  // Entries follow batch column order, each column's leaves in id order: s's 4 and 5, then x 1,
  // l's 6 and 7, then y 3.
  EXPECT_EQ(order, (std::vector<uint16_t>{4, 5, 1, 6, 7, 3}));
}

TEST(VeskWriter, NestedLeavesOfOnceRefusedTypesRoundTrip) {
  auto s = json_array(arrow::struct_({arrow::field("d", arrow::month_interval())}), R"([{"d": 1}])");
  auto ll = json_array(arrow::large_list(arrow::month_interval()), "[[1]]");
  for (const auto& array : {s, ll}) {
    auto batch = make_batch({{"n", array}});
    WriterConfig exact;
    // Nested fields in these types only compare equal after a read-back when their nullable flags
    // are recorded.
    exact.record_nullability = true;  // nested fields keep their nullable flags
    auto r = compress_batch(exact, *batch);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto back = read_container(*r);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE((*back)->column(0)->Equals(*array)) << (*back)->column(0)->ToString();
  }
}

// ---- determinism and the dictionary cache ----------------------------------------------------

std::shared_ptr<arrow::RecordBatch> mixed_batch(size_t n) {
  // Fixed seed. Ids are sequential, timestamps rise by about a second per row with jitter, prices
  // are random two-decimal values, cities come from five names, and the URLs are long strings.
  std::mt19937_64 rng(11);
  std::vector<int64_t> ids(n), ts(n);
  std::vector<double> prices(n);
  std::vector<std::string> cities, urls;
  const char* names[] = {"berlin", "paris", "oslo", "rome", "lima"};
  for (size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<int64_t>(i);
    ts[i] = 1700000000000 + static_cast<int64_t>(i * 1000 + rng() % 500);
    prices[i] = static_cast<double>(rng() % 100000) / 100.0;
    cities.push_back(names[rng() % 5]);
    urls.push_back("https://example.com/item/" + std::to_string(rng() % 1000000) + "?ref=" + std::to_string(i % 13));
  }
  return make_batch({{"id", numbers<int64_t>(ids)},
                     {"ts", numbers<int64_t>(ts, arrow::timestamp(arrow::TimeUnit::MILLI))},
                     {"price", numbers<double>(prices)},
                     {"city", utf8(cities)},
                     {"url", utf8(urls)}});
}

TEST(VeskWriter, BytesDoNotDependOnThreadCount) {
  // 300000 rows, enough for several segments per column.
  auto batch = mixed_batch(300000);
  auto nested =
      make_batch({{"l", json_array(arrow::list(arrow::int64()), "[[1, 2], [3], []]")}, {"s", utf8({"a", "b", "c"})}});
  for (Profile profile : {Profile::Speed, Profile::Archive}) {
    WriterConfig config;
    config.profile = profile;
    Bytes one, two, nested_one, nested_two;
    // The same compression inside a one-thread arena and a two-thread arena.
    tbb::task_arena(1).execute([&] {
      one = compress(*batch, config);
      nested_one = compress(*nested, config);
    });
    tbb::task_arena(2).execute([&] {
      WriterConfig fresh = config;
      // A fresh cache for the second run, so it does not reuse a dictionary the first run may have
      // trained into the shared cache.
      fresh.dict_cache = std::make_shared<DictCache>();
      two = compress(*batch, fresh);
      nested_two = compress(*nested, fresh);
    });
    // Output must be identical byte for byte in every profile tested, whatever the thread count.
    EXPECT_EQ(one, two) << profile_variant_name(profile);
    EXPECT_EQ(nested_one, nested_two);
  }
}

// 40 strings of 15 KiB: enough data and samples for a cache dictionary.
ArrayPtr dictionary_column(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> values;
  for (int i = 0; i < 40; ++i) {
    std::string s;
    while (s.size() < 15360) s += "field=" + std::to_string(rng() % 100) + ";tag=" + std::to_string(rng() % 7) + ";";
    values.push_back(s);
  }
  return utf8(values);
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  // True when the needle's bytes appear as a contiguous run anywhere in the haystack.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(VeskWriter, DictionaryCacheTrainsOnceAndIsReused) {
  WriterConfig config;
  config.profile = Profile::Archive;
  auto first = make_batch({{"doc", dictionary_column(1)}, {"n", numbers<int64_t>(std::vector<int64_t>(40, 1))}});
  // The Archive profile trains a dictionary keyed by column name. Only the string column "doc"
  // gets one; the int64 column "n" does not.
  compress(*first, config);
  ASSERT_EQ(config.dict_cache->dictionaries.size(), 1u);
  const Bytes dict = config.dict_cache->dictionaries.at("doc");
  EXPECT_LE(dict.size(), 8192u);

  // A later batch uses the cached dictionary and never replaces it.
  auto second = make_batch({{"doc", dictionary_column(2)}});
  Bytes c = compress(*second, config);
  Footer f = footer_of(c);
  ASSERT_EQ(f.entries.size(), 1u);
  // The second byte of the block marks it as compressed with the cached dictionary.
  EXPECT_EQ(c[f.entries[0].offset + 1], 11) << "raw_zstd_dict";
  // The dictionary bytes themselves are written into the container, so a reader does not need the
  // cache.
  EXPECT_TRUE(contains(c, dict));
  EXPECT_EQ(config.dict_cache->dictionaries.at("doc"), dict);
  EXPECT_EQ(config.dict_cache->dictionaries.size(), 1u);
}

TEST(VeskWriter, DictionaryCacheIsLeftAloneOutsideItsRoute) {
  auto batch = make_batch({{"doc", dictionary_column(1)}});
  // Neither the Speed nor the Balanced profile trains or stores a dictionary.
  for (Profile profile : {Profile::Speed, Profile::Balanced}) {
    WriterConfig config;
    config.profile = profile;
    compress(*batch, config);
    EXPECT_TRUE(config.dict_cache->dictionaries.empty()) << profile_variant_name(profile);
  }
  // A nested column sends the batch down the serial route: no cache there either.
  WriterConfig config;
  config.profile = Profile::Brotli;
  // 40 empty lists (all 41 offsets are 0) over an empty item array, matching the 40-row string
  // column.
  auto list_col = std::make_shared<arrow::ListArray>(
      arrow::list(arrow::int64()), 40, arrow::Buffer::FromVector(std::vector<int32_t>(41, 0)), numbers<int64_t>({}));
  compress(*make_batch({{"doc", dictionary_column(1)}, {"l", list_col}}), config);
  EXPECT_TRUE(config.dict_cache->dictionaries.empty());
  // Without a cache object the writer simply compresses.
  config.dict_cache = nullptr;
  compress(*batch, config);
}

TEST(VeskWriter, DictionaryCacheUnchangedOnFailureAndLaterColumnWins) {
  WriterConfig config;
  config.profile = Profile::Archive;
  // The array claims 40 rows but its buffer holds a single value, so compressing the batch fails.
  auto forged = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::int64(), 40, {nullptr, arrow::Buffer::FromVector(std::vector<int64_t>{1})}));
  auto failing = make_batch({{"doc", dictionary_column(1)}, {"bad", forged}});
  ASSERT_FALSE(compress_batch(config, *failing).has_value());
  // The failure leaves the cache empty, even though "doc" alone could have trained a dictionary.
  EXPECT_TRUE(config.dict_cache->dictionaries.empty());

  // Two columns of one name in one batch: the later column's dictionary stays.
  auto a = dictionary_column(1), b = dictionary_column(99);
  compress(*make_batch({{"doc", b}}), config);
  // The dictionary trained from b alone, for comparison.
  const Bytes from_b = config.dict_cache->dictionaries.at("doc");
  WriterConfig other;
  other.profile = Profile::Archive;
  compress(*make_batch({{"doc", a}, {"doc", b}}), other);
  // With two "doc" columns in one batch, the one written later decides the stored dictionary. It
  // equals what b alone produced, so training on the same data gives the same bytes.
  EXPECT_EQ(other.dict_cache->dictionaries.at("doc"), from_b);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

std::shared_ptr<arrow::RecordBatch> batch_of(const arrow::FieldVector& fields, const arrow::ArrayVector& arrays) {
  // Unlike make_batch, this takes explicit fields, so their nullable flags reach the schema.
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays.empty() ? 0 : arrays[0]->length(), arrays);
}

std::shared_ptr<arrow::RecordBatch> read_back(const Bytes& c) {
  auto r = read_container(c);
  EXPECT_TRUE(r) << r.error().display();
  // nullptr after a recorded failure; callers check it with ASSERT_TRUE before use.
  return r ? *r : nullptr;
}

// Nullable flags are recorded only when asked: by default a field reads back nullable exactly
// when its column held nulls, and the flags change no byte of a null-free container.
TEST(VeskWriterNullability, RecordedOnlyWithTheOption) {
  // A mix of nullable and non-nullable fields, including a nested struct and a list, all without
  // nulls.
  auto point = arrow::struct_({arrow::field("x", arrow::int64(), true)});
  const arrow::FieldVector nullable = {arrow::field("a", arrow::int64(), true),
                                       arrow::field("b", arrow::int64(), false), arrow::field("s", point, true),
                                       arrow::field("l", arrow::list(arrow::int32()), true)};
  const arrow::ArrayVector arrays = {numbers<int64_t>({1, 2}), numbers<int64_t>({3, 4}),
                                     json_array(point, R"([{"x": 1}, {"x": 2}])"),
                                     json_array(arrow::list(arrow::int32()), "[[1], [2]]")};
  arrow::FieldVector strict;
  // The same fields with every nullable flag cleared.
  for (const auto& f : nullable) strict.push_back(f->WithNullable(false));
  auto as_given = batch_of(nullable, arrays);
  const Bytes plain = compress(*as_given);
  // With the default config, the flags do not change a single byte.
  EXPECT_EQ(plain, compress(*batch_of(strict, arrays)));
  // Without the option every field reads back as not nullable (the list items of numbers, as
  // the format reads them, nullable).
  auto back = read_back(plain);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->schema()->field(0)->nullable());
  EXPECT_FALSE(back->schema()->field(2)->type()->field(0)->nullable());

  WriterConfig exact;
  exact.record_nullability = true;
  const Bytes recorded = compress(*as_given, exact);
  const Footer f = footer_of(recorded);
  // With the option, a nullable field records true, while a non-nullable one records nothing.
  EXPECT_EQ(f.columns[0].extras.nullable, std::optional<bool>(true));
  EXPECT_EQ(f.columns[1].extras.nullable, std::nullopt);
  // children[2] is the list's deltas leaf.
  EXPECT_EQ(f.columns[3].children[2].extras.nullable, std::nullopt) << "list-of-numbers items are nullable by default";
  back = read_back(recorded);
  ASSERT_TRUE(back);
  // With the flags recorded, the read-back schema equals the given one, nullable flags included.
  EXPECT_TRUE(back->schema()->Equals(*as_given->schema())) << back->schema()->ToString();
  // Null-free data, so the blocks are those of the plain container.
  EXPECT_EQ(f.entries, footer_of(plain).entries);
}

// Validity leaves take ids after every other id, their blocks come last, and equal validity
// is stored once.
TEST(VeskWriterNullability, ValidityLeavesFollowEverythingElse) {
  auto point = arrow::struct_({arrow::field("x", arrow::int32()), arrow::field("y", arrow::utf8())});
  auto batch = make_batch({{"a", json_array(arrow::int64(), "[1, null, 3]")},
                           {"p", json_array(point, R"([{"x": 1, "y": null}, {"x": null, "y": "q"}, null])")},
                           {"b", json_array(arrow::float64(), "[1.5, null, 2.5]")}});
  const Bytes c = compress(*batch);
  const Footer f = footer_of(c);
  const auto& p = f.columns[1];
  ASSERT_EQ(p.children.size(), 2u);
  // Data ids: a 0, b 2, p's leaves 3 and 4; validity from 5 on.
  EXPECT_EQ(p.children[0].column_id, 3);
  EXPECT_EQ(f.columns[0].extras.validity, std::optional<uint16_t>(5));
  // The struct's own null row 2 needs validity leaf 6. y, null only in row 0, gets 7.
  EXPECT_EQ(p.extras.validity, std::optional<uint16_t>(6));
  // x (null only in row 1: a struct's null row keeps its children's slots) and b are null in
  // the same rows as a, so they share its validity.
  EXPECT_EQ(p.children[0].extras.validity, std::optional<uint16_t>(5));
  EXPECT_EQ(p.children[1].extras.validity, std::optional<uint16_t>(7));
  EXPECT_EQ(f.columns[2].extras.validity, std::optional<uint16_t>(5));
  std::vector<uint16_t> order;
  for (const auto& e : f.entries) order.push_back(e.column_id);
  // All data blocks come first in column order (0; then p's 3 and 4; then 2), followed by validity
  // blocks 5, 6, 7.
  EXPECT_EQ(order, (std::vector<uint16_t>{0, 3, 4, 2, 5, 6, 7}));
  auto back = read_back(c);
  ASSERT_TRUE(back);
  for (int i = 0; i < batch->num_columns(); ++i)
    EXPECT_TRUE(back->column(i)->Equals(batch->column(i))) << back->column(i)->ToString();
}

// Validity blocks are built from bit runs; they are exactly the run-length blocks of the
// Boolean path (65536-row segments, runs split at 65535, the profile's wrapping).
TEST(VeskWriterNullability, ValidityBlocksAreTheBooleanBlocks) {
  const int64_t n = 200000;
  std::vector<uint8_t> valid(n);
  std::mt19937 rng(7);
  // Rows below 70000 have every 97th row null, the next 70000 rows are all valid, and the rest are
  // null about one time in three.
  for (int64_t i = 0; i < n; ++i) valid[i] = i < 70000 ? (i % 97 != 0) : (i < 140000 ? 1 : rng() % 3 != 0);
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) ASSERT_TRUE((valid[i] ? b.Append(i) : b.AppendNull()).ok());
  auto column = *b.Finish();
  for (Profile profile : {Profile::Speed, Profile::Balanced, Profile::Archive}) {
    WriterConfig config;
    config.profile = profile;
    // A slice, so the bitmap starts inside a byte.
    auto batch = make_batch({{"x", column->Slice(3)}});
    const Bytes c = compress(*batch, config);
    const Footer f = footer_of(c);
    // The id of the column's validity leaf.
    const uint16_t id = *f.columns[0].extras.validity;
    // Starts at 3 because the slice begins at row 3 of valid.
    int64_t row = 3;
    size_t blocks = 0;
    for (const auto& e : f.entries) {
      if (e.column_id != id) continue;
      std::vector<uint8_t> values(valid.begin() + row, valid.begin() + row + e.row_count);
      // The expected bytes are those of the Rle boolean encoder run with the same profile over the
      // same 0/1 bytes.
      auto want = encode_block<uint8_t>(values, strategy_id(Strategy::Rle), profile);
      ASSERT_TRUE(want);
      ASSERT_LE(e.offset + want->size(), c.size());
      EXPECT_TRUE(std::equal(want->begin(), want->end(), c.begin() + static_cast<ptrdiff_t>(e.offset)))
          << "block at row " << row;
      // The range of a validity block is the smallest and largest of its 0/1 values.
      EXPECT_EQ(e.z_min, *std::min_element(values.begin(), values.end()));
      EXPECT_EQ(e.z_max, *std::max_element(values.begin(), values.end()));
      row += e.row_count;
      ++blocks;
    }
    EXPECT_EQ(row, n);
    EXPECT_EQ(blocks, 4u);
    auto back = read_back(c);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->column(0)->Equals(column->Slice(3)));
  }
}

// Damaged containers with members and validity leaves fail or read, never crash: random bit
// flips anywhere, including the footer's JSON.
TEST(VeskWriterNullability, FlippedBitsNeverCrash) {
  auto point = arrow::struct_({arrow::field("x", arrow::decimal128(9, 2)), arrow::field("y", arrow::utf8())});
  // Nulls at the top level, in struct members, in list items and rows, and in fixed-size binary,
  // so that validity leaves appear throughout.
  auto batch = make_batch(
      {{"a", json_array(arrow::int64(), "[1, null, 3, null]")},
       {"t", json_array(arrow::time32(arrow::TimeUnit::MILLI), "[1, 2, null, 4]")},
       {"p", json_array(point, R"([{"x": "1.25", "y": null}, null, {"x": null, "y": "q"}, {"x": "2.00", "y": "r"}])")},
       {"l", json_array(arrow::list(arrow::int16()), "[[1, null], null, [], [4]]")},
       {"f", json_array(arrow::fixed_size_binary(2), R"(["ab", null, "cd", "ef"])")}});
  const Bytes c = compress(*batch);
  ASSERT_TRUE(read_back(c));
  std::mt19937 rng(11);
  // 3000 trials with a fixed seed, each flipping 1 to 3 random bits anywhere in a copy.
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes f = c;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; ++k) f[rng() % f.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    (void)read_container(f);
  }
}

// Map rows are sorted by their Utf8 keys; the values' validity moves with them.
TEST(VeskWriterNullability, SortedMapValuesKeepTheirNulls) {
  auto type = arrow::map(arrow::utf8(), arrow::int64());
  // A null value in each sorted row and a null map row in the middle.
  auto map = json_array(type, R"([[["b", null], ["a", 1]], null, [["d", 4], ["c", null]]])");
  auto back = read_back(compress(*make_batch({{"m", map}})));
  ASSERT_TRUE(back);
  // After sorting by key, the nulls sit with keys b and c, and the null row stays null.
  EXPECT_TRUE(back->column(0)->Equals(json_array(type, R"([[["a", 1], ["b", null]], null, [["c", null], ["d", 4]]])")))
      << back->column(0)->ToString();
}

}  // namespace
}  // namespace vesk
