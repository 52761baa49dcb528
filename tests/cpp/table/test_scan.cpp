// Scans of versioned tables: projection plans, renames, casts, literal defaults and the
// behaviour of a scan across failing files.
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include "arrow/dtype_arrow.h"
#include "codecs/registry.h"
#include "codecs/string/string_compressor.h"
#include "container/reader.h"
#include "container/writer.h"
#include "format/atlas.h"
#include "table/fs.h"
#include "table/log.h"
#include "table/scan.h"
#include "table/vesk_table.h"

using namespace vesk;
using namespace vesk::table;
namespace stdfs = std::filesystem;

namespace {

// One flat column of a hand-built container. Numeric values are raw bit patterns zero-extended
// to 64 bits (an Int32 -5 is 0xFFFFFFFB), decimals unscaled 128-bit values.
struct Col {
  std::string name;
  DType dtype;
  // Holds the raw bit patterns for every dtype that is neither a string nor Decimal128. For a
  // broken column only its size is used, and that size becomes the block's row count.
  std::vector<uint64_t> values;
  std::vector<std::string> strings;
  std::vector<u128> decimals;
  bool garbage = false;  // a block that cannot be decoded
};

// Builds a numeric column. The string and decimal vectors stay empty and garbage keeps its default
// of false, so container encodes the values with BitSlab.
Col num(std::string name, DType dtype, std::vector<uint64_t> values) {
  return {std::move(name), dtype, std::move(values), {}, {}};
}
Col str(std::string name, DType dtype, std::vector<std::string> values) {
  return {std::move(name), dtype, {}, std::move(values), {}};
}
Col dec(std::string name, std::vector<u128> values) {
  return {std::move(name), DType::Decimal128, {}, {}, std::move(values)};
}
// The zero values are never encoded. They exist only so container can take the row count from
// values.size() while writing an undecodable block in their place.
Col broken(std::string name, DType dtype, uint32_t rows) {
  Col c{std::move(name), dtype, std::vector<uint64_t>(rows, 0), {}, {}};
  c.garbage = true;
  return c;
}

// Lays out a container by hand: one block per column, appended back to back, then the footer from
// write_footer. Column ids are the positions in cols, and each descriptor ties a column name to
// that id. This lets tests build files whose columns disagree with the table schema, which the
// checked append path would refuse.
Bytes container(const std::vector<Col>& cols) {
  Bytes data;
  std::vector<BlockEntry> entries;
  std::vector<ColumnDescriptor> descriptors;
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto id = static_cast<uint16_t>(i);
    const Col& c = cols[i];
    Result<Bytes> block;
    uint32_t rows = 0;
    if (c.garbage) {
      // These three bytes are not an encoded block. The entry still declares the column's dtype
      // and BitSlab, so any attempt to decode this column fails.
      block = Bytes{0xEE, 0xEE, 0xEE};
      rows = static_cast<uint32_t>(c.values.size());
    } else if (dtype_is_string(c.dtype)) {
      // The compressor takes string_views, so views borrows from c.strings. It must not outlive
      // cols.
      std::vector<std::string_view> views(c.strings.begin(), c.strings.end());
      block = string_compressor::compress(views, Profile::Speed);
      rows = static_cast<uint32_t>(c.strings.size());
    } else if (c.dtype == DType::Decimal128) {
      block = encode_block<u128>(c.decimals, strategy_id(Strategy::BitSlab), Profile::Speed);
      rows = static_cast<uint32_t>(c.decimals.size());
    } else {
      block = encode_block<uint64_t>(c.values, strategy_id(Strategy::BitSlab), Profile::Speed);
      rows = static_cast<uint32_t>(c.values.size());
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(block) << block.error().display();
    BlockEntry e;
    // The offset is the buffer size before this block is appended. Each block therefore starts
    // where the previous one ended, and the footer lands after the last block.
    e.offset = data.size();
    e.column_id = id;
    e.dtype = c.dtype;
    e.row_count = rows;
    // The entry claims the whole u128 range, from 0 to all ones, so it asserts nothing narrower
    // about the block's values.
    e.z_min = 0;
    e.z_max = ~u128(0);
    // String blocks come from string_compressor and are tagged SimdLz4; every other block here is
    // tagged BitSlab.
    e.strategy = dtype_is_string(c.dtype) ? Strategy::SimdLz4 : Strategy::BitSlab;
    entries.push_back(e);
    data.insert(data.end(), block->begin(), block->end());
    descriptors.push_back(ColumnDescriptor{c.name, c.dtype, {}, id, std::nullopt});
  }
  auto footer = write_footer(entries, descriptors);
  EXPECT_TRUE(footer) << footer.error().display();
  data.insert(data.end(), footer->begin(), footer->end());
  return data;
}

// Fields are nullable with no default unless a test says otherwise. Many plan and fill outcomes
// below depend on these two defaults.
SchemaField field(uint32_t id, std::string name, DType dtype, bool nullable = true,
                  std::optional<DefaultValue> def = std::nullopt) {
  SchemaField f;
  f.field_id = id;
  f.name = std::move(name);
  f.dtype = dtype;
  f.nullable = nullable;
  f.default_value = std::move(def);
  return f;
}

// Turns a scan step into "ok" or its error's display text, for use in assertion messages.
std::string error_of(const Result<std::optional<VeskScan::Batch>>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Each test gets a fresh temporary directory holding a new table at t.vesktable. TearDown removes
// the whole directory, including files tests write beside the table.
class TableScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so pattern holds the created directory's path
    // once the call succeeds.
    char pattern[] = "/tmp/vesk-table-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    auto t = VeskTable::open(tmp_ + "/t.vesktable");
    ASSERT_TRUE(t) << t.error().display();
    // table_ is optional because a VeskTable exists only after open succeeds. table() dereferences
    // it unchecked, so it is only valid after a successful SetUp.
    table_.emplace(std::move(*t));
  }
  void TearDown() override { stdfs::remove_all(tmp_); }

  const VeskTable& table() const { return *table_; }

  // Commits a schema as is: scans must cope with whatever the log holds, including schemas
  // that evolve_schema would have refused.
  void commit_schema(uint32_t schema_id, std::vector<SchemaField> fields) {
    auto log = table().read_log();
    ASSERT_TRUE(log) << log.error().display();
    // The version must follow the log's last entry; write_log_entry is given it explicitly.
    auto version = log_detail::next_version(*log);
    ASSERT_TRUE(version);
    TableSchema s;
    s.schema_id = schema_id;
    // Schema 0 gets no parent; every later id names the previous id as its parent. Tests therefore
    // commit schema ids in order 0, 1, 2.
    if (schema_id > 0) s.parent_schema_id = schema_id - 1;
    s.fields = std::move(fields);
    LogEntry e;
    e.version = *version;
    e.operation = Operation::SchemaChange;
    e.actions.emplace_back(std::move(s));
    auto st = table().write_log_entry(e);
    ASSERT_TRUE(st) << st.error().display();
  }

  // Goes through VeskTable::append, which checks the container against the table. Returns the
  // committed version, or 0 after recording a failure.
  uint64_t append(const std::vector<Col>& cols) {
    Bytes bytes = container(cols);
    auto v = table().append(bytes);
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : 0;
  }

  // A file committed the way earlier releases did, unchecked against the schema (tables may
  // hold such files): the data file and an "append" entry stamped with the current schema.
  uint64_t append_unchecked(const std::vector<Col>& cols) {
    Bytes bytes = container(cols);
    auto log = table().read_log();
    EXPECT_TRUE(log);
    // An empty log gives version 0. Otherwise the version is one past the last entry: with a
    // schema at version 0 and one file at version 1, the next call writes version 2 and
    // data_file_name yields part-0002.
    const uint64_t version = log->empty() ? 0 : log->back().version + 1;
    const std::string name = data_file_name(version);
    {
      std::ofstream out(table().data_dir() + "/" + name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Replaying up to the last version gives the current schema id. The manifest is stamped with
    // that id even when the file's columns do not match that schema.
    const TableSnapshot snap = replay(*log, log->empty() ? 0 : log->back().version);
    // The manifest and its row count are derived from the in-memory bytes, not from the written
    // file.
    DerivedManifest d = derive_manifest("data/" + name, bytes, snap.current_schema_id());
    LogEntry e;
    e.version = version;
    e.data_files_added.push_back(d.manifest.path);
    e.file_manifests.push_back(d.manifest);
    e.row_count_delta = static_cast<int64_t>(d.row_count);
    auto st = table().write_log_entry(e);
    EXPECT_TRUE(st) << st.error().display();
    return version;
  }

  // The scan is taken from the table's state at this moment; see
  // ScanSeesTheTableAsItWasWhenCreated.
  VeskScan start() {
    auto s = scan(table());
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }

  // The next batch, which must exist.
  std::shared_ptr<arrow::RecordBatch> next_batch(VeskScan& s) {
    auto r = s.next();
    EXPECT_TRUE(r) << r.error().display();
    if (!r || !*r) {
      ADD_FAILURE() << "scan ended early";
      return nullptr;
    }
    // The first dereference unwraps the Result, the second the optional, leaving the batch.
    return **r;
  }

  std::string tmp_;
  std::optional<VeskTable> table_;
};

// Reads every slot through Value(i) without looking at validity, so it suits arrays without nulls.
// The static_cast is unchecked: the caller must name the array's actual Arrow class.
template <class ArrowArray>
std::vector<typename ArrowArray::value_type> values_of(const std::shared_ptr<arrow::Array>& a) {
  std::vector<typename ArrowArray::value_type> out;
  const auto& typed = static_cast<const ArrowArray&>(*a);
  for (int64_t i = 0; i < typed.length(); ++i) out.push_back(typed.Value(i));
  return out;
}

// True only for a successful step that yields no batch. An error step returns false.
bool ends(const Result<std::optional<VeskScan::Batch>>& r) { return r && !r->has_value(); }

// ---- plan building ---------------------------------------------------------------------------

TEST(TableScanPlan, DecodeAndFillEntriesInTargetOrder) {
  // The stamped schema is the one a file was written under. The target is the one the scan
  // returns.
  TableSchema stamped;
  stamped.fields = {field(1, "id", DType::UInt64, false), field(2, "val", DType::Int32), field(4, "gone", DType::Utf8)};
  TableSchema target;
  target.fields = {field(2, "value", DType::Int64), field(3, "extra", DType::Utf8),
                   field(1, "id", DType::UInt64, false), field(5, "again", DType::Int64, true)};
  // A second field reading the same physical column lists that column once.
  target.fields.push_back(field(1, "id_copy", DType::Decimal128));
  // Entries follow target order, one per target field. Field 2 is decoded from its old column
  // "val" and cast Int32 to Int64. Field 3 is absent from the stamped schema, so it is filled.
  // Field 1 decodes "id" unchanged. Field 5 is filled. id_copy decodes "id" again, cast to
  // Decimal128. Field 4 exists only in the stamped schema, so no entry mentions it.
  auto plan = build_projection_plan(target, &stamped);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->entries.size(), 5u);
  EXPECT_EQ(std::get<DecodeEntry>(plan->entries[0]), (DecodeEntry{"val", "value", DType::Int32, DType::Int64, true}));
  EXPECT_EQ(std::get<FillEntry>(plan->entries[1]), (FillEntry{"extra", DType::Utf8, std::nullopt, true}));
  EXPECT_EQ(std::get<DecodeEntry>(plan->entries[2]), (DecodeEntry{"id", "id", DType::UInt64, DType::UInt64, false}));
  EXPECT_EQ(std::get<FillEntry>(plan->entries[3]).output_name, "again");
  EXPECT_EQ(std::get<DecodeEntry>(plan->entries[4]),
            (DecodeEntry{"id", "id_copy", DType::UInt64, DType::Decimal128, true}));
  // The dropped field 4 is not read.
  EXPECT_EQ(plan->file_physical_columns, (std::vector<std::string>{"val", "id"}));

  // Without a stamped schema everything is filled.
  auto unstamped = build_projection_plan(target, nullptr);
  ASSERT_FALSE(unstamped);  // id is non-nullable without default
  EXPECT_EQ(unstamped.error().kind(), ErrorKind::FieldMissing);
  EXPECT_EQ(unstamped.error().text(),
            "field_id 1 ('id') is non-nullable and has no default, but is absent from the file");
}

// Each case pairs two one-field schemas with the same field id 7 but different names. Only the
// dtype change decides the outcome; the rename does not. Accepted cases widen within one family.
// Refused cases change signedness, narrow, cross from integer to float, or change date unit.
TEST(TableScanPlan, RejectsPromotionsThatAreNotPermitted) {
  struct Case {
    DType from, to;
    bool ok;
  } cases[] = {
      {DType::Int32, DType::Int64, true},    {DType::Int64, DType::Decimal128, true},
      {DType::Utf8, DType::LargeUtf8, true}, {DType::Float32, DType::Float64, true},
      {DType::UInt32, DType::Int64, false},  {DType::Int64, DType::Int32, false},
      {DType::Int32, DType::Float64, false}, {DType::Date32, DType::Date64, false},
  };
  for (const Case& c : cases) {
    TableSchema stamped, target;
    stamped.fields = {field(7, "old", c.from)};
    target.fields = {field(7, "new", c.to)};
    auto plan = build_projection_plan(target, &stamped);
    EXPECT_EQ(plan.has_value(), c.ok) << dtype_variant_name(c.from) << " -> " << dtype_variant_name(c.to);
    // The text is checked only when refusal was both expected and observed. A mismatch in outcome
    // is already reported by the EXPECT above.
    if (!c.ok && !plan) {
      EXPECT_EQ(plan.error().kind(), ErrorKind::SchemaEvolution);
      EXPECT_EQ(plan.error().text(), "field_id 7 ('new'): dtype change " + std::string(dtype_variant_name(c.from)) +
                                         " \xE2\x86\x92 " + std::string(dtype_variant_name(c.to)) +
                                         " is not a permitted promotion");
    }
  }
}

// ---- literal defaults ------------------------------------------------------------------------

TEST(TableScanDefaults, AcceptedDefaultsAndEveryRejection) {
  using D = DefaultValue;
  // Read across the table, integer literals are range-checked against the target width, and an
  // overflow error prints the bare number. A literal of the wrong kind is "incompatible" and is
  // printed with its kind, as Int(-1). A non-negative Int fits unsigned dtypes, but a UInt never
  // fits a signed one. Date, timestamp, decimal, offsets and struct dtypes accept none of the
  // kinds listed.
  struct Case {
    DType dtype;
    D value;
    const char* error;  // null: accepted
  } cases[] = {
      {DType::UInt8, D::of_int(5), nullptr},
      {DType::UInt8, D::of_int(255), nullptr},
      {DType::UInt8, D::of_uint(255), nullptr},
      {DType::UInt8, D::of_int(300), "literal default 300 overflows UInt8"},
      {DType::UInt8, D::of_uint(256), "literal default 256 overflows UInt8"},
      {DType::UInt8, D::of_int(-1), "literal default Int(-1) incompatible with dtype UInt8"},
      {DType::UInt16, D::of_int(65535), nullptr},
      {DType::UInt16, D::of_int(65536), "literal default 65536 overflows UInt16"},
      {DType::UInt32, D::of_uint(4294967295u), nullptr},
      {DType::UInt32, D::of_int(4294967296), "literal default 4294967296 overflows UInt32"},
      {DType::UInt64, D::of_uint(UINT64_MAX), nullptr},
      {DType::UInt64, D::of_int(0), nullptr},
      {DType::UInt64, D::of_int(-3), "literal default Int(-3) incompatible with dtype UInt64"},
      {DType::UInt64, D::of_float(1.0), "literal default Float(1.0) incompatible with dtype UInt64"},
      {DType::Int8, D::of_int(-128), nullptr},
      {DType::Int8, D::of_int(128), "literal default 128 overflows Int8"},
      {DType::Int8, D::of_int(-129), "literal default -129 overflows Int8"},
      {DType::Int8, D::of_uint(5), "literal default UInt(5) incompatible with dtype Int8"},
      {DType::Int16, D::of_int(32767), nullptr},
      {DType::Int16, D::of_int(-32769), "literal default -32769 overflows Int16"},
      {DType::Int32, D::of_int(INT32_MIN), nullptr},
      {DType::Int32, D::of_int(2147483648), "literal default 2147483648 overflows Int32"},
      {DType::Int64, D::of_int(INT64_MIN), nullptr},
      {DType::Int64, D::of_uint(UINT64_MAX),
       "literal default UInt(18446744073709551615) incompatible with dtype Int64"},
      {DType::Int64, D::of_float(1.5), "literal default Float(1.5) incompatible with dtype Int64"},
      {DType::Float32, D::of_float(0.1), nullptr},
      {DType::Float32, D::of_int(1), "literal default Int(1) incompatible with dtype Float32"},
      {DType::Float64, D::of_float(-2.5), nullptr},
      {DType::Boolean, D::of_bool(true), nullptr},
      {DType::Boolean, D::of_int(1), "literal default Int(1) incompatible with dtype Boolean"},
      {DType::Utf8, D::of_string("hé"), nullptr},
      {DType::Utf8, D::of_bool(false), "literal default Bool(false) incompatible with dtype Utf8"},
      {DType::LargeUtf8, D::of_string("x"), "literal default String(\"x\") incompatible with dtype LargeUtf8"},
      {DType::Binary, D::of_string("x"), "literal default String(\"x\") incompatible with dtype Binary"},
      {DType::LargeBinary, D::of_string("x"), "literal default String(\"x\") incompatible with dtype LargeBinary"},
      {DType::Date32, D::of_int(0), "literal default Int(0) incompatible with dtype Date32"},
      {DType::TimestampMillis, D::of_int(0), "literal default Int(0) incompatible with dtype TimestampMillis"},
      {DType::Decimal128, D::of_int(0), "literal default Int(0) incompatible with dtype Decimal128"},
      {DType::Offsets, D::of_int(0), "literal default Int(0) incompatible with dtype Offsets"},
      {DType::StructContainer, D::of_int(0), "literal default Int(0) incompatible with dtype StructContainer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dtype_variant_name(c.dtype)) + " " + c.value.display());
    // Every accepted case must yield three non-null values whose Arrow type is exactly the dtype's
    // mapping.
    auto a = fill_with_default(c.value, c.dtype, 3);
    if (c.error == nullptr) {
      ASSERT_TRUE(a) << a.error().display();
      EXPECT_EQ((*a)->length(), 3);
      EXPECT_EQ((*a)->null_count(), 0);
      EXPECT_TRUE((*a)->type()->Equals(dtype_to_arrow(c.dtype)));
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().kind(), ErrorKind::SchemaEvolution);
      EXPECT_EQ(a.error().text(), c.error);
    }
  }
}

TEST(TableScanDefaults, FilledValues) {
  auto u8 = fill_with_default(DefaultValue::of_int(5), DType::UInt8, 2);
  ASSERT_TRUE(u8);
  EXPECT_TRUE((*u8)->type()->Equals(arrow::uint8()));
  EXPECT_EQ(values_of<arrow::UInt8Array>(*u8), (std::vector<uint8_t>{5, 5}));
  auto f32 = fill_with_default(DefaultValue::of_float(0.1), DType::Float32, 1);
  ASSERT_TRUE(f32);
  // The double 0.1 is narrowed to float, so it must compare equal to 0.1f, not to the double.
  EXPECT_EQ(values_of<arrow::FloatArray>(*f32), std::vector<float>{0.1f});
  auto s = fill_with_default(DefaultValue::of_string("abc"), DType::Utf8, 2);
  ASSERT_TRUE(s);
  const auto& strings = static_cast<const arrow::StringArray&>(**s);
  EXPECT_EQ(strings.GetString(0), "abc");
  EXPECT_EQ(strings.GetString(1), "abc");
  // A total beyond what 32-bit offsets address is refused before anything is allocated.
  auto huge = fill_with_default(DefaultValue::of_string(std::string(1000, 'x')), DType::Utf8, 3'000'000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(),
            "arrow error: Capacity error: array cannot contain more than 2147483647 bytes, have 3000000000");
  // A zero-row fill succeeds and yields an empty array.
  auto b = fill_with_default(DefaultValue::of_bool(true), DType::Boolean, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->length(), 0);
}

// ---- scans -----------------------------------------------------------------------------------

TEST_F(TableScan, EmptyTableEndsAtOnceEvenWithoutSchema) {
  // With no files the scan has nothing left and no target schema, and next keeps reporting the end
  // rather than failing.
  VeskScan s = start();
  EXPECT_EQ(s.remaining(), 0u);
  EXPECT_FALSE(s.target());
  EXPECT_TRUE(ends(s.next()));
  EXPECT_TRUE(ends(s.next()));
  EXPECT_EQ(s.remaining(), 0u);
}

// Two files but no committed schema: each next fails with the same error, yet still consumes its
// file.
TEST_F(TableScan, NoTargetSchemaFailsEachFileAndMovesOn) {
  append({num("a", DType::Int64, {1})});
  append({num("a", DType::Int64, {2})});
  VeskScan s = start();
  EXPECT_EQ(s.remaining(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto r = s.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::SchemaEvolution);
    EXPECT_EQ(r.error().text(),
              "scan has no target schema; call VeskTable::evolve_schema first or pass one via "
              "VeskScan::with_target_schema");
    // After the first failure one file remains; after the second, none remain.
    EXPECT_EQ(s.remaining(), 1u - i);
  }
  EXPECT_TRUE(ends(s.next()));
}

// Field id 2 links the old column "val" in the first file to the field now named "value". The scan
// returns the current name for both files.
TEST_F(TableScan, RenamedFieldIsReadFromItsOldColumn) {
  commit_schema(0, {field(1, "id", DType::UInt64, false), field(2, "val", DType::Int64)});
  // -20 is stored as its two's-complement bit pattern, which the Int64 decode reads back as -20.
  append({num("id", DType::UInt64, {1, 2}), num("val", DType::Int64, {10, static_cast<uint64_t>(-20)})});
  commit_schema(1, {field(1, "id", DType::UInt64, false), field(2, "value", DType::Int64)});
  append({num("id", DType::UInt64, {3}), num("value", DType::Int64, {30})});

  VeskScan s = start();
  ASSERT_EQ(s.remaining(), 2u);
  auto first = next_batch(s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->schema()->Equals(
      *arrow::schema({arrow::field("id", arrow::uint64(), false), arrow::field("value", arrow::int64(), true)})));
  EXPECT_EQ(values_of<arrow::Int64Array>(first->GetColumnByName("value")), (std::vector<int64_t>{10, -20}));
  EXPECT_EQ(values_of<arrow::UInt64Array>(first->column(0)), (std::vector<uint64_t>{1, 2}));
  auto second = next_batch(s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->schema()->Equals(*first->schema()));
  EXPECT_EQ(values_of<arrow::Int64Array>(second->GetColumnByName("value")), (std::vector<int64_t>{30}));
  EXPECT_EQ(s.remaining(), 0u);
  EXPECT_TRUE(ends(s.next()));
}

// The first file is stamped with schema 0, so each column is decoded under its old dtype and then
// cast to schema 1's dtype. The second file already matches schema 1.
TEST_F(TableScan, PromotedFieldsAreCast) {
  commit_schema(0, {field(1, "n", DType::Int32), field(2, "big", DType::Int64), field(3, "s", DType::Utf8),
                    field(4, "f", DType::Float32)});
  // The Float32 patterns must read back as 1.5 and -2.5 once widened, as checked below.
  append({num("n", DType::Int32, {0xFFFFFFFBu, 7}), num("big", DType::Int64, {static_cast<uint64_t>(INT64_MIN), 42}),
          str("s", DType::Utf8, {"x", "yz"}), num("f", DType::Float32, {0x3FC00000u, 0xC0200000u})});
  commit_schema(1, {field(1, "n", DType::Int64), field(2, "big", DType::Decimal128), field(3, "s", DType::LargeUtf8),
                    field(4, "f", DType::Float64)});
  append({num("n", DType::Int64, {9}), dec("big", {u128(12345)}), str("s", DType::LargeUtf8, {"q"}),
          num("f", DType::Float64, {0x4000000000000000u})});

  VeskScan s = start();
  auto old = next_batch(s);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->schema()->Equals(
      *arrow::schema({arrow::field("n", arrow::int64()), arrow::field("big", arrow::decimal128(38, 0)),
                      arrow::field("s", arrow::large_utf8()), arrow::field("f", arrow::float64())})))
      << old->schema()->ToString();
  // The Int32 -5 is sign-extended, not zero-extended, when widened to Int64.
  EXPECT_EQ(values_of<arrow::Int64Array>(old->column(0)), (std::vector<int64_t>{-5, 7}));
  const auto& big = static_cast<const arrow::Decimal128Array&>(*old->column(1));
  // Casting INT64_MIN into decimal128(38, 0) keeps every digit.
  EXPECT_EQ(big.FormatValue(0), std::to_string(INT64_MIN));
  EXPECT_EQ(big.FormatValue(1), "42");
  EXPECT_EQ(static_cast<const arrow::LargeStringArray&>(*old->column(2)).GetString(1), "yz");
  EXPECT_EQ(values_of<arrow::DoubleArray>(old->column(3)), (std::vector<double>{1.5, -2.5}));

  // Files written after the promotion carry the reader's own decimal type.
  auto recent = next_batch(s);
  ASSERT_TRUE(recent);
  // The cast column in the first batch has scale 0, but here the column has scale 10. So a stored
  // 12345 reads as 12345 × 10^-10 = 0.0000012345. The two batches therefore disagree on this
  // column's type.
  EXPECT_TRUE(recent->schema()->field(1)->type()->Equals(arrow::decimal128(38, 10)));
  EXPECT_EQ(static_cast<const arrow::Decimal128Array&>(*recent->column(1)).FormatValue(0), "0.0000012345");
}

// The UInt64 column is cast as unsigned, so the all-ones value becomes 18446744073709551615, not
// -1.
TEST_F(TableScan, UnsignedPromotionToDecimalKeepsFullRange) {
  commit_schema(0, {field(1, "u", DType::UInt64)});
  append({num("u", DType::UInt64, {UINT64_MAX})});
  commit_schema(1, {field(1, "u", DType::Decimal128)});
  VeskScan s = start();
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<const arrow::Decimal128Array&>(*b->column(0)).FormatValue(0), "18446744073709551615");
}

// The file predates fields 2 to 5, so all four are filled from the plan. The nullable note with no
// default becomes all nulls, and each default is repeated once per row.
TEST_F(TableScan, AddedFieldsAreFilled) {
  commit_schema(0, {field(1, "id", DType::UInt64, false)});
  append({num("id", DType::UInt64, {1, 2, 3})});
  // Stored through the log, the uint8 default reads back as Int(5).
  commit_schema(1, {field(1, "id", DType::UInt64, false), field(2, "note", DType::Utf8),
                    field(3, "zero", DType::Int64, false, DefaultValue::of_int(0)),
                    field(4, "small", DType::UInt8, false, DefaultValue::of_uint(5)),
                    field(5, "label", DType::Utf8, true, DefaultValue::of_string("n/a"))});
  auto current = table().current_schema();
  ASSERT_TRUE(current && *current);
  // fields[3] is "small", committed with a UInt default.
  EXPECT_EQ((*current)->fields[3].default_value, DefaultValue::of_int(5));

  VeskScan s = start();
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->num_columns(), 5);
  EXPECT_EQ(b->num_rows(), 3);
  EXPECT_TRUE(b->schema()->field(1)->Equals(arrow::field("note", arrow::utf8(), true)));
  EXPECT_EQ(b->column(1)->null_count(), 3);
  EXPECT_TRUE(b->schema()->field(2)->Equals(arrow::field("zero", arrow::int64(), false)));
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(2)), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_TRUE(b->schema()->field(3)->Equals(arrow::field("small", arrow::uint8(), false)));
  EXPECT_EQ(values_of<arrow::UInt8Array>(b->column(3)), (std::vector<uint8_t>{5, 5, 5}));
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*b->column(4)).GetString(2), "n/a");
}

// The first file is stamped with schema 0 and lacks "small", so filling it needs the default 300,
// which overflows UInt8. The plan fails before any data is read.
TEST_F(TableScan, UnsuitableDefaultsFailWhenAFileLacksTheField) {
  commit_schema(0, {field(1, "id", DType::UInt64, false)});
  append({num("id", DType::UInt64, {1})});
  commit_schema(
      1, {field(1, "id", DType::UInt64, false), field(2, "small", DType::UInt8, false, DefaultValue::of_int(300))});
  // This file is stamped with schema 1 and carries its own "small" column.
  append_unchecked({num("id", DType::UInt64, {2}), num("small", DType::UInt8, {7})});
  commit_schema(
      2, {field(1, "id", DType::UInt64, false), field(2, "small", DType::UInt8, false, DefaultValue::of_int(300)),
          field(3, "big", DType::LargeUtf8, true, DefaultValue::of_string("x"))});

  VeskScan s = start();
  auto r = s.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SchemaEvolution);
  EXPECT_EQ(r.error().text(), "literal default 300 overflows UInt8");
  // The second file holds "small" itself; only "big" is filled and its default cannot be.
  r = s.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "literal default String(\"x\") incompatible with dtype LargeUtf8");
  // display() adds the "schema evolution rejected: " prefix to the text of a SchemaEvolution
  // error.
  EXPECT_EQ(r.error().display(),
            "schema evolution rejected: literal default String(\"x\") incompatible with dtype LargeUtf8");
  // Both files failed, and the scan ends after them.
  EXPECT_TRUE(ends(s.next()));
}

TEST_F(TableScan, DroppedFieldIsNeitherDecodedNorReturned) {
  commit_schema(0, {field(1, "id", DType::UInt64, false), field(2, "junk", DType::Int64)});
  // The dropped column's block is unreadable: decoding it would fail the scan.
  append_unchecked({num("id", DType::UInt64, {4, 5}), broken("junk", DType::Int64, 2)});
  // Schema 1 no longer has field 2, so the plan for schema 0 files never lists "junk" among its
  // physical columns.
  commit_schema(1, {field(1, "id", DType::UInt64, false)});
  VeskScan s = start();
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->num_columns(), 1);
  EXPECT_EQ(b->schema()->field(0)->name(), "id");
  EXPECT_EQ(values_of<arrow::UInt64Array>(b->column(0)), (std::vector<uint64_t>{4, 5}));
}

// Appended before any schema exists, the file's manifest has no schema id. Every field of the
// later schema is therefore filled, with a row count of 4.
TEST_F(TableScan, FileWithoutSchemaIsFilledWithoutBeingOpened) {
  append({num("a", DType::Int64, {1, 2, 3, 4})});
  commit_schema(0, {field(1, "a", DType::Int64), field(2, "b", DType::Int32, false, DefaultValue::of_int(-1))});
  // Removing the data file proves it is never opened: the row count comes from the manifest.
  auto files = table().live_files();
  ASSERT_TRUE(files && files->size() == 1);
  stdfs::remove((*files)[0]);

  VeskScan s = start();
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->num_rows(), 4);
  // Field a is nullable with no default, so all four rows are null even though the file holds
  // values for "a".
  EXPECT_EQ(b->column(0)->null_count(), 4);
  EXPECT_EQ(values_of<arrow::Int32Array>(b->column(1)), (std::vector<int32_t>{-1, -1, -1, -1}));
  // Plans for files without a schema are cached under the nullopt key.
  auto plan = s.cached_plan(std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->file_physical_columns.empty());
}

TEST_F(TableScan, FileWithoutSchemaAndRequiredFieldIsFieldMissing) {
  append({num("a", DType::Int64, {1})});
  commit_schema(0, {field(1, "a", DType::Int64, false)});
  // With the schema at version 1, this file is written at version 2 and stamped with schema 0, so
  // its "a" column is decoded.
  append({num("a", DType::Int64, {2})});
  VeskScan s = start();
  // Paths order the files: part-0000 (no schema) before part-0002.
  auto r = s.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::FieldMissing);
  EXPECT_EQ(r.error().display(),
            "field missing: field_id 1 ('a') is non-nullable and has no default, but is absent from the file");
  EXPECT_FALSE(s.cached_plan(std::nullopt));  // a failed plan is not cached
  // The failing file is consumed, and the next call proceeds to the stamped file.
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(0)), std::vector<int64_t>{2});
}

TEST_F(TableScan, FilesOfOneSchemaShareAPlan) {
  commit_schema(0, {field(1, "v", DType::Int32)});
  append({num("v", DType::Int32, {1, 2})});
  append({num("v", DType::Int32, {3, 4, 5})});
  commit_schema(1, {field(1, "v", DType::Int64)});
  VeskScan s = start();
  auto a = next_batch(s);
  // After the first batch the schema 0 plan is cached. The second file of that schema must reuse
  // the same plan rather than build one again.
  auto plan = s.cached_plan(0);
  ASSERT_TRUE(plan);
  auto b = next_batch(s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.cached_plan(0), plan);
  EXPECT_EQ(a->num_rows(), 2);
  EXPECT_EQ(b->num_rows(), 3);
  // The shared plan also casts the second file's Int32 values to Int64.
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(0)), (std::vector<int64_t>{3, 4, 5}));
}

// The first file has no schema, and the second is stamped with the empty schema 0. Both fail with
// an Arrow-kind error, and the scan still advances past each.
TEST_F(TableScan, TargetWithoutFieldsFailsEveryFile) {
  append({num("a", DType::Int64, {1})});
  commit_schema(0, {});
  append_unchecked({num("a", DType::Int64, {1})});
  VeskScan s = start();
  for (int i = 0; i < 2; ++i) {
    auto r = s.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
  }
  EXPECT_TRUE(ends(s.next()));
}

// The stamp claims Int64, but the files hold Int32 and Float64. The scan casts a column when the
// file's dtype is a permitted promotion of the stamped dtype.
TEST_F(TableScan, ColumnOfAnotherTypeThanItsStampIsCastOrNamesTheFile) {
  commit_schema(0, {field(1, "val", DType::Int64)});
  // Appends now refuse both; earlier releases committed them.
  append_unchecked({num("val", DType::Int32, {1, 0xFFFFFFFFu})});
  append_unchecked({num("val", DType::Float64, {0x3FF8000000000000u})});
  VeskScan s = start();
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->schema()->field(0)->type()->Equals(arrow::int64()));
  // The Int32 pattern 0xFFFFFFFF is -1 and stays -1 when widened.
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(0)), (std::vector<int64_t>{1, -1}));
  auto r = s.next();
  ASSERT_FALSE(r);
  // The second unchecked file is written at version 2, hence part-0002, and the message names it.
  EXPECT_EQ(r.error().display(),
            "schema evolution rejected: data file data/part-0002.vesk cannot be read: its column 'val' is Float64, "
            "and Float64 \xE2\x86\x92 Int64 is not a permitted promotion");
}

// Both files are stamped with a schema whose field "val" neither file contains. The first file
// also lacks nothing else the plan needs; the second lacks both columns. The failure comes from
// Arrow's field lookup.
TEST_F(TableScan, StampedColumnMissingFromFileIsArrowError) {
  commit_schema(0, {field(1, "val", DType::Int64), field(2, "other", DType::Int64)});
  append_unchecked({num("other", DType::Int64, {1})});
  append_unchecked({num("nothing", DType::Int64, {1})});
  VeskScan s = start();
  for (int i = 0; i < 2; ++i) {
    auto r = s.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix; the rest of the message
    // is not fixed here.
    EXPECT_EQ(r.error().text().rfind("Invalid: No match for FieldRef.Name(val) in ", 0), 0u) << r.error().text();
  }
}

// The three appends land at versions 1, 2 and 3 as part-0001 to part-0003. The first is
// overwritten with text and the third is deleted.
TEST_F(TableScan, CorruptFileIsSkippedByTheNextCall) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  append({num("v", DType::Int64, {1})});
  append({num("v", DType::Int64, {2})});
  append({num("v", DType::Int64, {3})});
  auto files = table().live_files();
  ASSERT_TRUE(files && files->size() == 3);
  { std::ofstream((*files)[0], std::ios::binary | std::ios::trunc) << "not a container"; }
  stdfs::remove((*files)[2]);

  VeskScan s = start();
  auto r = s.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFile);
  // The failed step still consumed its file, so two remain.
  EXPECT_EQ(s.remaining(), 2u);
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(0)), std::vector<int64_t>{2});
  // A file deleted beside the scan is named.
  r = s.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // missing_file_path recovers the absolute path of the vanished file from the Io error.
  EXPECT_EQ(fs::missing_file_path(r.error()), std::optional<std::string>(table().root() + "/data/part-0003.vesk"));
  EXPECT_EQ(s.remaining(), 0u);
  EXPECT_TRUE(ends(s.next()));
}

// The batch carries metadata both on its field and on its schema. The writer is given no field
// ids.
TEST_F(TableScan, FieldAndSchemaMetadataOfTheFileAreKept) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("v", arrow::int64(), true, arrow::key_value_metadata({"unit"}, {"m/s"}))},
                    arrow::key_value_metadata({"origin"}, {"sensor-7"})),
      1, {*arrow::json::ArrayFromJSONString(arrow::int64(), "[4]")});
  WriterConfig config;
  auto bytes = compress_batch(config, *batch);
  ASSERT_TRUE(bytes) << bytes.error().display();
  ASSERT_TRUE(table().append(*bytes));
  VeskScan s = start();
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  // The same bytes read directly, without a table, give the metadata the scan must reproduce.
  auto plain = read_container(*bytes);
  ASSERT_TRUE(plain);
  // The same metadata (nullability follows the table schema, as ever).
  ASSERT_TRUE(b->schema()->metadata() && (*plain)->schema()->metadata());
  EXPECT_TRUE(b->schema()->metadata()->Equals(*(*plain)->schema()->metadata()));
  ASSERT_TRUE(b->schema()->field(0)->metadata());
  EXPECT_TRUE(b->schema()->field(0)->metadata()->Equals(*(*plain)->schema()->field(0)->metadata()));
}

TEST_F(TableScan, LogPathsCannotLeaveTheTable) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  // A forged entry naming a file outside the table; the file exists and is a valid container.
  Bytes outside = container({num("v", DType::Int64, {99})});
  {
    std::ofstream out(tmp_ + "/outside.vesk", std::ios::binary);
    out.write(reinterpret_cast<const char*>(outside.data()), static_cast<std::streamsize>(outside.size()));
  }
  LogEntry e;
  e.version = 1;
  // The manifest path climbs out of the data directory through "..", so it resolves to the file
  // written beside the table.
  FileManifest m = FileManifest::empty("data/../../outside.vesk");
  m.schema_id = 0;
  m.row_count = 1;
  e.data_files_added.push_back(m.path);
  e.file_manifests.push_back(m);
  ASSERT_TRUE(table().write_log_entry(e));
  VeskScan s = start();
  auto r = s.next();
  ASSERT_FALSE(r);
  // The path is refused as InvalidFile even though the file exists and decodes.
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFile);
}

TEST_F(TableScan, ForgedRowCountOfUnopenedFileIsRefused) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  LogEntry e;
  e.version = 1;
  // The manifest has no schema id, and no data file is listed as added. The file would be filled
  // from the manifest's row count alone, and a count of UINT64_MAX makes that step fail with an
  // Arrow-kind error.
  FileManifest m = FileManifest::empty("data/part-0001.vesk");
  m.row_count = std::numeric_limits<uint64_t>::max();
  e.file_manifests.push_back(m);
  ASSERT_TRUE(table().write_log_entry(e));
  VeskScan s = start();
  auto r = s.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
}

TEST_F(TableScan, ScanSeesTheTableAsItWasWhenCreated) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  append({num("v", DType::Int64, {1})});
  VeskScan s = start();
  // Neither this append nor the rename below is visible to the scan already taken: it still sees
  // one file, named under schema 0.
  append({num("v", DType::Int64, {2})});
  commit_schema(1, {field(1, "renamed", DType::Int64)});
  EXPECT_EQ(s.remaining(), 1u);
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema()->field(0)->name(), "v");
  EXPECT_TRUE(ends(s.next()));
  // A moved scan carries its position and plans.
  VeskScan moved = std::move(s);
  EXPECT_EQ(moved.remaining(), 0u);
  // The plan cached for schema 0 moves with the scan.
  EXPECT_TRUE(moved.cached_plan(0));
}

TEST_F(TableScan, StepWhileAnotherStepRunsIsRefused) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  append({num("v", DType::Int64, {1})});
  append({num("v", DType::Int64, {2})});

  // The first step is held inside the scan until the second call has been made.
  VeskScan s = start();
  // entered tells the main thread that the first step is inside the scan. release lets that step
  // finish. The shared_future lets the hook wait on release from the stepper thread.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // The step hook is process-wide. Only its first invocation blocks, so if the second call also
  // reaches the hook it passes straight through.
  scan_detail::set_step_hook([&] {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  // Starts as a successful end result so that first holds a valid value before the thread assigns
  // the real one.
  Result<std::optional<VeskScan::Batch>> first = std::optional<VeskScan::Batch>{};
  std::thread stepper([&] { first = s.next(); });
  entered.get_future().wait();
  // This call runs while the first step is blocked in the hook. release is set only after it
  // returns, so the two steps overlap.
  auto refused = s.next();
  release.set_value();
  stepper.join();
  // Cleared after join so later tests run without the hook.
  scan_detail::set_step_hook(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(values_of<arrow::Int64Array>((**first)->column(0)), std::vector<int64_t>{1});
  // The refused call took no file: the second file is still there.
  EXPECT_EQ(s.remaining(), 1u);
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(0)), std::vector<int64_t>{2});
}

// The first data file is replaced by a FIFO at the same path. The scan must report it as a
// non-regular file and move on to the second file.
TEST_F(TableScan, SpecialFilesAreRefusedWithoutBlocking) {
  commit_schema(0, {field(1, "v", DType::Int64)});
  append({num("v", DType::Int64, {1})});
  append({num("v", DType::Int64, {2})});
  // The first data file becomes a FIFO with no writer: opening it for reading would block.
  auto files = table().live_files();
  ASSERT_TRUE(files && files->size() == 2);
  const std::string fifo = (*files)[0];
  stdfs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  VeskScan s = start();
  auto first = s.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(),
            "io error: " + fifo + " is not a regular file (a FIFO); only regular files are read");
  auto b = next_batch(s);
  ASSERT_TRUE(b);
  EXPECT_EQ(values_of<arrow::Int64Array>(b->column(0)), std::vector<int64_t>{2});
}

// Written by the real writer, evolved through evolve_schema, read back by a scan.
TEST_F(TableScan, WriterContainersThroughEvolvedSchemas) {
  // Every field is made non-nullable. The row count comes from the first array, so at least one
  // column is required.
  auto batch_of = [](std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (auto& [name, array] : cols) {
      fields.push_back(arrow::field(name, array->type(), false));
      arrays.push_back(array);
    }
    const int64_t rows = arrays.front()->length();
    return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
  };
  auto json = [](const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
    auto r = arrow::json::ArrayFromJSONString(type, text);
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    return *r;
  };
  auto write = [&](const std::shared_ptr<arrow::RecordBatch>& batch) {
    WriterConfig config;
    // The writer tags each column with the current schema's field ids, so the scan matches columns
    // by id as well as by name.
    auto ids = table().field_ids_for_current_schema();
    ASSERT_TRUE(ids);
    config.field_ids = *ids;
    auto bytes = compress_batch(config, *batch);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto v = table().append(*bytes);
    ASSERT_TRUE(v) << v.error().display();
  };
  // Goes through evolve_schema, the checked path, unlike commit_schema.
  auto evolve = [&](std::vector<SchemaField> fields) {
    TableSchema schema;
    schema.fields = std::move(fields);
    auto v = table().evolve_schema(std::move(schema));
    ASSERT_TRUE(v) << v.error().display();
  };

  // Schema 0: the first file is written with Int32 "val" and Utf8 "name".
  evolve({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int32), field(3, "name", DType::Utf8)});
  write(batch_of({{"id", json(arrow::uint64(), "[1, 2, 3]")},
                  {"val", json(arrow::int32(), "[-1, 0, 2147483647]")},
                  {"name", json(arrow::utf8(), R"(["a", "bb", ""])")}}));
  // The second schema renames val to value and widens it to Int64, widens name to LargeUtf8, and
  // adds a required flag with default true.
  evolve({field(1, "id", DType::UInt64, false), field(2, "value", DType::Int64), field(3, "name", DType::LargeUtf8),
          field(4, "flag", DType::Boolean, false, DefaultValue::of_bool(true))});
  write(batch_of({{"id", json(arrow::uint64(), "[4]")},
                  {"value", json(arrow::int64(), "[-9000000000]")},
                  {"name", json(arrow::large_utf8(), R"(["zz"])")},
                  {"flag", json(arrow::boolean(), "[false]")}}));

  VeskScan s = start();
  ASSERT_EQ(s.remaining(), 2u);
  auto expected =
      arrow::schema({arrow::field("id", arrow::uint64(), false), arrow::field("value", arrow::int64()),
                     arrow::field("name", arrow::large_utf8()), arrow::field("flag", arrow::boolean(), false)});
  auto old = next_batch(s);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->schema()->Equals(*expected)) << old->schema()->ToString();
  // The first file is read through the renames and casts: val values become Int64 under "value",
  // and flag is filled with its default true for all three rows.
  auto want_old = arrow::RecordBatch::Make(
      expected, 3,
      {json(arrow::uint64(), "[1, 2, 3]"), json(arrow::int64(), "[-1, 0, 2147483647]"),
       json(arrow::large_utf8(), R"(["a", "bb", ""])"), json(arrow::boolean(), "[true, true, true]")});
  EXPECT_TRUE(old->Equals(*want_old)) << old->ToString();
  auto recent = next_batch(s);
  ASSERT_TRUE(recent);
  auto want_recent =
      arrow::RecordBatch::Make(expected, 1,
                               {json(arrow::uint64(), "[4]"), json(arrow::int64(), "[-9000000000]"),
                                json(arrow::large_utf8(), R"(["zz"])"), json(arrow::boolean(), "[false]")});
  EXPECT_TRUE(recent->Equals(*want_recent)) << recent->ToString();
  EXPECT_TRUE(ends(s.next()));
}

}  // namespace
