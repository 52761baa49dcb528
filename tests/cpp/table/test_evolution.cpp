// Schema changes: identity assignment, promotion stamping, transition checks and the
// null-tightening proof.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <arrow/api.h>

#include "container/writer.h"
#include "format/atlas.h"
#include "table/evolution.h"
#include "table/log.h"
#include "table/vesk_table.h"

using namespace vesk;
using namespace vesk::table;
namespace stdfs = std::filesystem;

namespace {

// Builds a SchemaField from id, name and dtype; nullable defaults to true, and promoted_from and
// default_value stay unset.
SchemaField field(uint32_t id, std::string name, DType dtype, bool nullable = true) {
  SchemaField f;
  f.field_id = id;
  f.name = std::move(name);
  f.dtype = dtype;
  f.nullable = nullable;
  return f;
}

// Builds a TableSchema with a proposed id and parent; evolving may replace both (see
// SchemaIdsAndParents).
TableSchema schema(std::vector<SchemaField> fields, uint32_t id = 0, std::optional<uint32_t> parent = std::nullopt) {
  TableSchema s;
  s.schema_id = id;
  s.parent_schema_id = parent;
  s.fields = std::move(fields);
  return s;
}

// The two-field schema of a fresh table: (1, id, uint64, not nullable), (2, val, int64).
TableSchema base_schema() { return schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int64)}); }

// A container that fits the base schema: "id" (uint64) and "val" (int64) of `rows` rows.
Bytes one_column_container(uint32_t rows) {
  arrow::UInt64Builder ids;
  arrow::Int64Builder vals;
  // Row r gets id r and val r, so both columns hold `rows` values.
  for (uint32_t r = 0; r < rows; ++r) EXPECT_TRUE(ids.Append(r).ok() && vals.Append(r).ok());
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::uint64(), false), arrow::field("val", arrow::int64())}), rows,
      {*ids.Finish(), *vals.Finish()});
  // value() assumes compression succeeds; the container's column names and dtypes match
  // base_schema.
  return compress_batch(WriterConfig{}, *batch).value();
}

class TableEvolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place, so afterwards `pattern` holds the name of the
    // created directory.
    char pattern[] = "/tmp/vesk-table-evo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    auto t = VeskTable::open(tmp_ + "/t.vesktable");
    ASSERT_TRUE(t.has_value());
    // The table is held in an optional because it can only be obtained from open; it is moved in
    // once SetUp has checked success.
    table_.emplace(std::move(*t));
  }
  void TearDown() override { stdfs::remove_all(tmp_); }

  const VeskTable& t() const { return *table_; }

  // Commits s and returns the log version it took; on failure the test is marked failed and ~0 is
  // returned, so a later lookup of that version finds nothing.
  uint64_t evolve(TableSchema s, EvolveOptions o = {}) {
    auto v = t().evolve_schema_with_options(std::move(s), o);
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return v.value_or(~0ull);
  }

  // The rejection text, after checking that nothing was committed.
  std::string rejection(TableSchema s, EvolveOptions o = {}) {
    // The log size is taken first so that a refusal can be checked to have committed nothing.
    const size_t before = t().read_log().value().size();
    auto v = t().evolve_schema_with_options(std::move(s), o);
    // Returns the literal "accepted" on success, so one string comparison covers both outcomes; an
    // accepted schema really is committed, and later calls build on it.
    if (v.has_value()) return "accepted";
    EXPECT_EQ(v.error().kind(), ErrorKind::SchemaEvolution);
    EXPECT_EQ(t().read_log().value().size(), before);
    return v.error().display();
  }

  // Returns the first action of the entry with this version as a schema; std::get throws if that
  // action holds another alternative.
  TableSchema committed(uint64_t version) const {
    auto log = t().read_log().value();
    for (const auto& e : log)
      if (e.version == version) return std::get<TableSchema>(e.actions.at(0));
    ADD_FAILURE() << "no entry " << version;
    return {};
  }

  // Commits an entry adding one file with the given manifest.
  void add_file(FileManifest m) {
    LogEntry e;
    // The next version equals the log size only while versions run densely from 0, as they do in
    // these tests.
    e.version = t().read_log().value().size();
    e.operation = Operation::Append;
    e.data_files_added = {m.path};
    e.file_manifests = {std::move(m)};
    ASSERT_TRUE(t().write_log_entry(e).has_value());
  }

  std::string tmp_;
  std::optional<VeskTable> table_;
};

// Every schema-evolution rejection's display starts with this text.
constexpr const char* kPrefix = "schema evolution rejected: ";

}  // namespace

TEST_F(TableEvolution, FirstSchemaOfAFreshTable) {
  // The proposed id 5 and parent 3 are replaced on the first schema: the committed schema shows id
  // 0 and no parent, and version 0 is returned.
  ASSERT_EQ(evolve(schema(base_schema().fields, 5, 3)), 0u);
  const std::string text = [&] {
    // Reads the raw file of version 0 so that the exact pretty-printed JSON, including key order
    // and indentation, can be compared.
    std::ifstream in(tmp_ + "/t.vesktable/_vesk_log/00000000.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  auto entry = parse_log_entry(text).value();
  // The first schema change also records a metadata action as its second action, which holds a
  // generated table id.
  const TableMeta& meta = std::get<TableMeta>(entry.actions.at(1));
  // The timestamp and the table id differ from run to run, so they are spliced in from the parsed
  // entry; every other byte must match.
  const std::string expected = R"({
  "version": 0,
  "timestamp_ms": )" + std::to_string(entry.timestamp_ms) +
                               R"(,
  "operation": "schema_change",
  "data_files_added": [],
  "data_files_removed": [],
  "actions": [
    {
      "type": "schema",
      "schema_id": 0,
      "fields": [
        {
          "field_id": 1,
          "name": "id",
          "dtype": "uint64",
          "nullable": false
        },
        {
          "field_id": 2,
          "name": "val",
          "dtype": "int64",
          "nullable": true
        }
      ]
    },
    {
      "type": "metadata",
      "table_id": ")" + meta.table_id +
                               R"(",
      "partition_specs": [],
      "current_spec_id": 0,
      "current_schema_id": 0,
      "clustering_columns": [],
      "properties": {}
    }
  ],
  "row_count_delta": 0,
  "metadata": {}
})";
  EXPECT_EQ(text, expected);
  // rfind(..., 0) == 0 is a prefix test: the generated id starts with "vesk-".
  EXPECT_EQ(meta.table_id.rfind("vesk-", 0), 0u);
  EXPECT_EQ(t().current_schema().value(), std::optional<TableSchema>(base_schema()));
  EXPECT_EQ(t().field_ids_for_current_schema().value(), (std::map<std::string, uint32_t>{{"id", 1}, {"val", 2}}));
}

TEST_F(TableEvolution, SchemaIdsAndParents) {
  evolve(base_schema());
  // An identical schema still commits, as version 1, and receives id 1 with parent 0.
  ASSERT_EQ(evolve(base_schema()), 1u);
  EXPECT_EQ(committed(1).schema_id, 1u);
  EXPECT_EQ(committed(1).parent_schema_id, std::optional<uint32_t>(0));
  // A larger given id stays; the parent is the highest recorded id.
  ASSERT_EQ(evolve(schema(base_schema().fields, 7)), 2u);
  EXPECT_EQ(committed(2).schema_id, 7u);
  EXPECT_EQ(committed(2).parent_schema_id, std::optional<uint32_t>(1));
  // The table id is carried from the first change.
  auto log = t().read_log().value();
  // The metadata action at index 1 of both schema entries carries the same table_id, and the
  // latest one names 7 as current.
  EXPECT_EQ(std::get<TableMeta>(log[0].actions[1]).table_id, std::get<TableMeta>(log[2].actions[1]).table_id);
  EXPECT_EQ(std::get<TableMeta>(log[2].actions[1]).current_schema_id, std::optional<uint32_t>(7));
  EXPECT_EQ(t().current_schema().value()->schema_id, 7u);
}

TEST_F(TableEvolution, LogWithEntriesButNoSchemaKeepsTheGivenIdentity) {
  // An append with no schema recorded takes version 0 and passes no schema checks.
  ASSERT_EQ(t().append(one_column_container(3)).value(), 0u);
  ASSERT_EQ(evolve(schema(base_schema().fields, 3, 9)), 1u);
  EXPECT_EQ(committed(1).schema_id, 3u);
  EXPECT_EQ(committed(1).parent_schema_id, std::optional<uint32_t>(9));  // names no schema: no checks
  ASSERT_EQ(t().append(one_column_container(3)).value(), 2u);
  // The later append is stamped in its manifest with the current schema id, 3.
  EXPECT_EQ(t().read_log().value()[2].file_manifests[0].schema_id, std::optional<uint32_t>(3));
}

TEST_F(TableEvolution, RenamesAndPromotions) {
  evolve(base_schema());
  // Keeping field_id 2 under a new name is a rename; the dtype stayed Int64, so no promoted_from
  // is recorded.
  ASSERT_EQ(evolve(schema({field(1, "id", DType::UInt64, false), field(2, "value", DType::Int64)})), 1u);
  EXPECT_EQ(committed(1).fields[1].name, "value");
  EXPECT_FALSE(committed(1).fields[1].promoted_from.has_value());

  evolve(schema({field(1, "id", DType::UInt64, false), field(2, "value", DType::Int64), field(3, "n", DType::Int32)}));
  // Field 3 goes from Int32 to Int64, so promoted_from is stamped with the previous schema id 2
  // and the old dtype; field 2 is dropped in the same change.
  ASSERT_EQ(evolve(schema({field(1, "id", DType::UInt64, false), field(3, "n", DType::Int64)})), 3u);
  EXPECT_EQ(committed(3).fields[1].promoted_from, (std::optional<PromotedFrom>(PromotedFrom{2, DType::Int32})));
  // A given promoted_from is kept.
  SchemaField given = field(1, "id", DType::Decimal128, false);
  given.promoted_from = PromotedFrom{0, DType::UInt64};
  // UInt64 to Decimal128 is a permitted promotion; because promoted_from was given, it stays {0,
  // UInt64} and is not restamped with parent 3.
  ASSERT_EQ(evolve(schema({given, field(3, "n", DType::Int64)})), 4u);
  EXPECT_EQ(committed(4).fields[0].promoted_from, (std::optional<PromotedFrom>(PromotedFrom{0, DType::UInt64})));
}

TEST_F(TableEvolution, DtypeChanges) {
  struct Case {
    DType from;
    DType to;
    bool accepted;
  };
  // Each case says whether changing a field's dtype from `from` to `to` is accepted; of these
  // cases, only UInt64→Decimal128, Float32→Float64, Utf8→LargeUtf8 and Binary→LargeBinary pass.
  const Case cases[] = {
      {DType::Int64, DType::Int32, false},
      {DType::UInt32, DType::Int64, false},
      {DType::Int32, DType::Float64, false},
      {DType::UInt64, DType::Decimal128, true},
      {DType::Float32, DType::Float64, true},
      {DType::Utf8, DType::LargeUtf8, true},
      {DType::Binary, DType::LargeBinary, true},
      {DType::Date32, DType::Date64, false},
      {DType::TimestampMillis, DType::TimestampMicros, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(dtype_text_name(c.from)) + " -> " + std::string(dtype_text_name(c.to)));
    // Each case gets its own field id (100, 101, ...) from its index, so the first evolve adds a
    // new field and drops the previous case's field instead of changing it.
    const uint32_t id = 100 + static_cast<uint32_t>(&c - cases);
    evolve(schema({field(id, "x", c.from)}));
    // An accepted change is committed; a refused one leaves the `from` schema current, and the
    // next case starts from whichever was committed.
    const std::string r = rejection(schema({field(id, "x", c.to)}));
    if (c.accepted) {
      EXPECT_EQ(r, "accepted");
    } else {
      // The rejection names the dtypes with dtype_variant_name, while the trace uses
      // dtype_text_name.
      EXPECT_EQ(r, kPrefix + ("field_id " + std::to_string(id) + " ('x'): dtype change " +
                              std::string(dtype_variant_name(c.from)) + " → " + std::string(dtype_variant_name(c.to)) +
                              " is not a permitted promotion; narrowing and cross-family changes require a rewrite "
                              "(see Phase 2 mutations)"));
    }
  }
}

TEST_F(TableEvolution, NarrowingMessage) {
  evolve(base_schema());
  EXPECT_EQ(rejection(schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int32)})),
            "schema evolution rejected: field_id 2 ('val'): dtype change Int64 → Int32 is not a permitted promotion; "
            "narrowing and cross-family changes require a rewrite (see Phase 2 mutations)");
}

TEST_F(TableEvolution, NewFieldsDuplicatesAndDrops) {
  evolve(base_schema());
  // Returns base_schema with one extra field appended.
  auto with = [](SchemaField extra) {
    TableSchema s = base_schema();
    s.fields.push_back(std::move(extra));
    return s;
  };
  EXPECT_EQ(
      rejection(with(field(3, "n", DType::Int64, false))),
      std::string(kPrefix) +
          "field_id 3 ('n'): new non-nullable field requires a literal default so pre-existing files can be read back");
  SchemaField defaulted = field(3, "n", DType::Int64, false);
  // A literal default lets a new non-nullable field be added.
  defaulted.default_value = DefaultValue::of_int(0);
  EXPECT_EQ(rejection(with(defaulted)), "accepted");
  // A new nullable field needs no default; this schema drops field 3 again, because `with` starts
  // from base_schema.
  EXPECT_EQ(rejection(with(field(4, "m", DType::Utf8))), "accepted");

  TableSchema dup = base_schema();
  dup.fields.push_back(field(3, "a", DType::Int8));
  dup.fields.push_back(field(3, "b", DType::Int8));
  EXPECT_EQ(rejection(dup), std::string(kPrefix) + "field_id 3 appears more than once in new schema");
  // Two fields may share a name when their ids differ; this committed schema drops field 2
  // ('val').
  TableSchema same_names =
      schema({field(1, "id", DType::UInt64, false), field(5, "x", DType::Int8), field(6, "x", DType::Int16)});
  EXPECT_EQ(rejection(same_names), "accepted");
  // Of the two fields named x, the name map keeps id 6, the later one.
  EXPECT_EQ(t().field_ids_for_current_schema().value(), (std::map<std::string, uint32_t>{{"id", 1}, {"x", 6}}));

  // Field 2 was dropped above; listing it again makes it a new field, whatever its old dtype.
  EXPECT_EQ(rejection(schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int8, false)})),
            std::string(kPrefix) +
                "field_id 2 ('val'): new non-nullable field requires a literal default so pre-existing files can be "
                "read back");
  // Added back as nullable, field 2 is accepted even though it was Int64 before.
  EXPECT_EQ(rejection(schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int8)})), "accepted");

  // A parent that names no recorded schema skips the transition checks.
  EXPECT_EQ(rejection(schema({field(1, "id", DType::Int8, false)}, 0, 42)), "accepted");
}

TEST_F(TableEvolution, NonFiniteDefaultsAreRefused) {
  evolve(base_schema());
  // NaN, +inf and -inf each get the same refusal, which quotes the default's display().
  for (double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    TableSchema s = base_schema();
    SchemaField f = field(3, "r", DType::Float64);
    f.default_value = DefaultValue::of_float(v);
    s.fields.push_back(f);
    const std::string r = rejection(s);
    EXPECT_EQ(r, std::string(kPrefix) + "field_id 3 ('r'): literal default " + f.default_value->display() +
                     " is not a finite number and cannot be recorded in the log");
  }
  // The table still reads.
  EXPECT_TRUE(t().current_schema().has_value());
}

TEST_F(TableEvolution, NullTightening) {
  evolve(base_schema());
  const TableSchema tight = schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int64, false)});
  const std::string refused = std::string(kPrefix) +
                              "field_id 2 ('val'): nullable→non-nullable tightening requires "
                              "EvolveOptions::with_null_tightening() plus manifest-derived null_count proof";
  // evolve_schema without options always refuses tightening and names the option that allows it.
  auto plain = t().evolve_schema(tight);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().display(), refused);
  // Without data files there is nothing to prove.
  EXPECT_EQ(rejection(tight, EvolveOptions::with_null_tightening()), "accepted");
}

TEST_F(TableEvolution, NullTighteningProof) {
  evolve(base_schema());
  const TableSchema tight = schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int64, false)});
  const EvolveOptions opts = EvolveOptions::with_null_tightening();

  // Files appended by `append` carry no statistics.
  ASSERT_EQ(t().append(one_column_container(4)).value(), 1u);
  EXPECT_EQ(rejection(tight, opts),
            std::string(kPrefix) +
                "null-tightening proof failed: file 'data/part-0001.vesk' has no column_stats for 'val' (field_id 2); "
                "populate the manifest via VeskTable::append_with_manifest or re-derive stats before retrying");
}

TEST_F(TableEvolution, NullTighteningProofFromManifests) {
  evolve(base_schema());
  const EvolveOptions opts = EvolveOptions::with_null_tightening();
  const TableSchema tight = schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int64, false)});

  FileManifest by_id = FileManifest::empty("data/a.vesk");
  by_id.schema_id = 0;
  // A default-constructed ColumnStats counts as proof of no nulls; stats keyed by field id (file
  // a) and by column name (file b) are both accepted.
  by_id.column_stats_by_field_id[2] = ColumnStats{};
  add_file(by_id);
  FileManifest by_name = FileManifest::empty("data/b.vesk");
  by_name.schema_id = 0;
  by_name.column_stats["val"] = ColumnStats{};
  add_file(by_name);
  EXPECT_EQ(rejection(tight, opts), "accepted");
  // The field is nullable again, then one file reports nulls (by id, which wins over the name).
  evolve(base_schema());
  FileManifest nulls = FileManifest::empty("data/c.vesk");
  nulls.schema_id = 0;
  nulls.column_stats["val"] = ColumnStats{};
  // The stats by id report 3 nulls while the stats by name report none; the refusal shows that the
  // id entry is used.
  nulls.column_stats_by_field_id[2] = ColumnStats{std::nullopt, std::nullopt, 3};
  add_file(nulls);
  EXPECT_EQ(rejection(tight, opts), std::string(kPrefix) +
                                        "null-tightening proof failed: file 'data/c.vesk' reports null_count=3 for "
                                        "'val' (field_id 2); tightening would drop or misread 3 rows");
}

TEST_F(TableEvolution, NullTighteningProofNeedsStampedSchemas) {
  // Schema 0 has only field 1; field 2 first appears in schema 1.
  evolve(schema({field(1, "id", DType::UInt64, false)}));
  const EvolveOptions opts = EvolveOptions::with_null_tightening();
  // Field 2 is added nullable, then tightened: file a was written before it existed.
  evolve(base_schema());
  FileManifest before = FileManifest::empty("data/a.vesk");
  // File a is stamped with schema 0, which lacks field 2, so its rows have no val and could only
  // be filled from a default.
  before.schema_id = 0;
  add_file(before);
  const TableSchema tight = schema({field(1, "id", DType::UInt64, false), field(2, "val", DType::Int64, false)});
  EXPECT_EQ(rejection(tight, opts),
            std::string(kPrefix) +
                "null-tightening proof failed: file 'data/a.vesk' was written before field_id 2 "
                "('val') existed and the field has no non-null default to fill with");
  TableSchema tight_default = tight;
  tight_default.fields[1].default_value = DefaultValue::of_int(0);
  // A non-null literal default fills the rows of files older than the field, so the proof passes
  // and the change commits.
  EXPECT_EQ(rejection(tight_default, opts), "accepted");

  evolve(base_schema());
  // A manifest without a schema_id blocks the proof even when the field has a default.
  add_file(FileManifest::empty("data/b.vesk"));  // no stamped schema
  EXPECT_EQ(
      rejection(tight_default, opts),
      std::string(kPrefix) +
          "null-tightening proof failed: file 'data/b.vesk' has no stamped schema_id, so we cannot reason about its "
          "null counts for field_id 2");
  FileManifest unknown = FileManifest::empty("data/0.vesk");
  // An unknown schema_id is refused like a missing stamp, and because data/0.vesk sorts before
  // data/b.vesk, its refusal is the one reported.
  unknown.schema_id = 77;  // names no recorded schema; sorts first
  add_file(unknown);
  EXPECT_NE(rejection(tight_default, opts).find("file 'data/0.vesk' has no stamped schema_id"), std::string::npos);
}

TEST_F(TableEvolution, SchemaIdsRunOut) {
  LogEntry e;
  e.operation = Operation::SchemaChange;
  // Writes a schema whose id is already UINT32_MAX straight to the log, bypassing the evolve
  // checks.
  e.actions.emplace_back(schema({field(1, "a", DType::Int8)}, UINT32_MAX));
  ASSERT_TRUE(t().write_log_entry(e).has_value());
  // The next id would be UINT32_MAX + 1, which cannot be represented, so the change is refused.
  EXPECT_EQ(rejection(schema({field(1, "a", DType::Int8)})),
            std::string(kPrefix) + "schema_id 4294967295 is the highest possible; no later schema_id can be assigned");
}

TEST_F(TableEvolution, PrepareIsPure) {
  // The same checks without a table: a snapshot with schema 0 recorded.
  TableSnapshot snap;
  snap.schemas.emplace(0, base_schema());
  // Runs the same preparation on a hand-built snapshot with no table behind it, returning the
  // schema that would be committed.
  auto r = prepare_schema_change(snap, false, schema({field(1, "id", DType::Decimal128, false)}), {});
  ASSERT_TRUE(r.has_value());
  // The id becomes the highest recorded id + 1 = 1, the parent is 0, and field 1's
  // UInt64→Decimal128 change is stamped from schema 0.
  EXPECT_EQ(r->schema_id, 1u);
  EXPECT_EQ(r->parent_schema_id, std::optional<uint32_t>(0));
  EXPECT_EQ(r->fields[0].promoted_from, (std::optional<PromotedFrom>(PromotedFrom{0, DType::UInt64})));
}
