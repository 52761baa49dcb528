// The table directory and its log: open, read, replay, append, data paths, and several
// writers at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <arrow/api.h>

#include "container/writer.h"
#include "format/atlas.h"
#include "table/fs.h"
#include "table/log.h"
#include "table/vesk_table.h"

using namespace vesk;
using namespace vesk::table;
namespace stdfs = std::filesystem;

namespace {

// Gives each test a fresh temporary directory; root_ is the table directory inside it and does not
// exist until a table is opened.
class TableLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-table-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    root_ = tmp_ + "/t.vesktable";
  }
  void TearDown() override { stdfs::remove_all(tmp_); }

  // Each call opens a separate handle on the same directory, creating the layout if it is absent.
  VeskTable open_table() {
    auto t = VeskTable::open(root_);
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return std::move(*t);
  }

  std::string tmp_;
  std::string root_;
};

std::string read_text(const std::string& path) {
  // Binary mode keeps the bytes exactly as written, so container files can be compared with the
  // Bytes they came from.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, std::string_view text) {
  // trunc replaces any earlier content of the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A container of `columns` nullable Int64 columns "c0", "c1", ... of `rows` rows whose values
// depend on `tag`, so that containers of different tags differ.
Bytes make_container(uint32_t rows, uint16_t columns, std::string_view tag) {
  // The tag's hash is masked to its low 40 bits, which keeps base + r + c well inside int64 and
  // gives each tag its own values.
  const int64_t base = static_cast<int64_t>(std::hash<std::string_view>{}(tag) & 0xFFFFFFFFFFull);
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (uint16_t c = 0; c < columns; ++c) {
    arrow::Int64Builder b;
    for (uint32_t r = 0; r < rows; ++r) EXPECT_TRUE(b.Append(base + r + c).ok());
    arrays.push_back(*b.Finish());
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
  // If compression fails, the failure is recorded and empty Bytes are returned.
  auto bytes = compress_batch(WriterConfig{}, *batch);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().display();
  return bytes ? std::move(*bytes) : Bytes{};
}

// The PID of a process that has exited (a child reaped at once).
pid_t dead_pid() {
  // The child exits at once and waitpid reaps it, so the returned PID belonged to a process that
  // is gone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A schema entry; with `c0`, its one field is the column "c0" (int64) of make_container.
LogEntry schema_entry(uint64_t version, uint32_t schema_id, std::optional<uint32_t> current, bool c0 = false) {
  LogEntry e;
  e.version = version;
  e.operation = Operation::SchemaChange;
  TableSchema s;
  s.schema_id = schema_id;
  s.fields = {SchemaField{1, "id", DType::UInt64, false, {}, {}, {}},
              SchemaField{2, "val", DType::Int64, true, {}, {}, {}},
              SchemaField{3, "id", DType::Utf8, true, {}, {}, {}}};
  if (c0) s.fields = {SchemaField{1, "c0", DType::Int64, true, {}, {}, {}}};
  e.actions.emplace_back(s);
  if (current) {
    TableMeta meta;
    meta.table_id = "vesk-0000000000000001";
    meta.current_schema_id = current;
    e.actions.emplace_back(meta);
  }
  return e;
}

// Builds an entry that only adds and removes files; its timestamp of 1000 + version lets replay
// results be traced back to an entry.
LogEntry files_entry(uint64_t version, std::vector<std::string> added, std::vector<std::string> removed,
                     int64_t delta) {
  LogEntry e;
  e.version = version;
  e.timestamp_ms = 1000 + version;
  e.data_files_added = std::move(added);
  e.data_files_removed = std::move(removed);
  e.row_count_delta = delta;
  return e;
}

}  // namespace

TEST_F(TableLog, OpenCreatesDirectoriesAndKeepsExistingOnes) {
  VeskTable t = open_table();
  EXPECT_TRUE(stdfs::is_directory(root_ + "/_vesk_log"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/data"));
  write_text(root_ + "/data/keep.bin", "x");
  // Reopening through the same path with a trailing slash keeps the existing files.
  ASSERT_TRUE(VeskTable::open(root_ + "/").has_value());
  EXPECT_EQ(read_text(root_ + "/data/keep.bin"), "x");
  // The root holds exactly two entries, _vesk_log and data.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_), stdfs::directory_iterator()), 2);

  // Missing parents are created; a file in the way is an Io error.
  EXPECT_TRUE(VeskTable::open(tmp_ + "/a/b/c.vesktable").has_value());
  write_text(tmp_ + "/plain", "");
  // A regular file at the table path cannot become the root directory, and this is reported as an
  // Io error.
  auto bad = VeskTable::open(tmp_ + "/plain");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
}

TEST_F(TableLog, EmptyTable) {
  VeskTable t = open_table();
  // With no entries there is no version, no live file and no schema, and the name map is empty.
  EXPECT_EQ(t.current_version().value(), std::nullopt);
  EXPECT_TRUE(t.live_files().value().empty());
  EXPECT_EQ(t.current_schema().value(), std::nullopt);
  EXPECT_TRUE(t.field_ids_for_current_schema().value().empty());
  // An absent log directory is an empty log.
  stdfs::remove_all(root_ + "/_vesk_log");
  EXPECT_TRUE(t.read_log().value().empty());
  EXPECT_EQ(t.current_version().value(), std::nullopt);
}

TEST_F(TableLog, AppendWritesDataFileAndEntry) {
  VeskTable t = open_table();
  const Bytes first = make_container(1000, 1, "first");
  // The first append copies the container unchanged to data/part-0000.vesk and takes version 0.
  ASSERT_EQ(t.append(first).value(), 0u);
  EXPECT_EQ(read_text(root_ + "/data/part-0000.vesk"), std::string(first.begin(), first.end()));
  const Bytes second = make_container(100, 3, "second");
  ASSERT_EQ(t.append(second).value(), 1u);
  EXPECT_EQ(t.current_version().value(), std::optional<uint64_t>(1));

  auto log = t.read_log().value();
  ASSERT_EQ(log.size(), 2u);
  // Version 0 is recorded as Create and later versions as Append.
  EXPECT_EQ(log[0].operation, Operation::Create);
  EXPECT_EQ(log[1].operation, Operation::Append);
  EXPECT_EQ(log[1].data_files_added, std::vector<std::string>{"data/part-0001.vesk"});
  EXPECT_TRUE(log[1].data_files_removed.empty() && log[1].actions.empty() && log[1].metadata.empty());
  ASSERT_EQ(log[0].file_manifests.size(), 1u);
  const FileManifest& m = log[0].file_manifests[0];
  EXPECT_EQ(m.path, "data/part-0000.vesk");
  EXPECT_EQ(m.row_count, 1000u);
  EXPECT_EQ(m.file_size_bytes, first.size());
  // No schema is recorded yet, so the manifest carries no schema_id.
  EXPECT_EQ(m.schema_id, std::nullopt);
  // Three columns of 100 rows add 100 rows, not 300.
  EXPECT_EQ(log[1].row_count_delta, 100);
  // Replaying the deltas gives 1000 + 100 = 1100 rows.
  EXPECT_EQ(t.snapshot().value().total_rows, 1100);

  // The file on disk is the pretty form of the entry read back.
  EXPECT_EQ(read_text(root_ + "/_vesk_log/00000001.json"), serialize_log_entry(log[1]).value());
  const uint64_t now = log[1].timestamp_ms;
  // The timestamp is in wall-clock milliseconds; a zero or seconds-based value would fail this
  // bound.
  EXPECT_GT(now, 1600000000000u);

  // live_files gives absolute paths under root_.
  EXPECT_EQ(t.live_files().value(),
            (std::vector<std::string>{root_ + "/data/part-0000.vesk", root_ + "/data/part-0001.vesk"}));

  // Bytes that are no container are refused and leave the table as it was.
  struct Case {
    Bytes bytes;
    std::string error;
  };
  Bytes bad_json = make_container(1, 1, "j");
  bad_json[bad_json.size() - 17] = '!';  // the schema JSON's closing bracket
  // Each case must be refused with a message that starts with the given text.
  const std::vector<Case> cases = {
      {Bytes{1, 2, 3}, "invalid vesk file: file too small for vesk footer"},
      {Bytes(20, 0), "invalid vesk file: bad magic: expected 0x56534b32, got 0x00000000"},
      {bad_json, "invalid vesk file: schema deserialize: "},
  };
  for (const auto& c : cases) {
    auto refused = t.append(c.bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().rfind(c.error, 0), 0u) << refused.error().display();
  }
  // Refused appends take no version and leave no data file, so data/ still holds two files.
  EXPECT_EQ(t.current_version().value(), std::optional<uint64_t>(1));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(root_ + "/data")) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(TableLog, AppendAfterSchemaChangeStampsTheSchema) {
  VeskTable t = open_table();
  // Version 0 is a schema change that makes schema 0 (field c0) current.
  ASSERT_TRUE(t.write_log_entry(schema_entry(0, 0, 0, true)).has_value());
  // The append takes version 1, so its file is part-0001.vesk; version 0 wrote no data, so there
  // is no part-0000.vesk.
  ASSERT_EQ(t.append(make_container(2, 1, "a")).value(), 1u);
  auto log = t.read_log().value();
  EXPECT_EQ(log[1].operation, Operation::Append);
  EXPECT_EQ(log[1].file_manifests[0].path, "data/part-0001.vesk");
  EXPECT_EQ(log[1].file_manifests[0].schema_id, std::optional<uint32_t>(0));
  EXPECT_TRUE(stdfs::exists(root_ + "/data/part-0001.vesk"));
  EXPECT_FALSE(stdfs::exists(root_ + "/data/part-0000.vesk"));

  // The current schema: the meta's id when set, else the highest recorded one.
  ASSERT_TRUE(t.write_log_entry(schema_entry(2, 5, std::nullopt)).has_value());
  // The entry for schema 5 has no meta, so the latest meta still names schema 0.
  EXPECT_EQ(t.current_schema().value()->schema_id, 0u);  // meta still names 0
  ASSERT_TRUE(t.write_log_entry(schema_entry(3, 6, 5)).has_value());
  EXPECT_EQ(t.current_schema().value()->schema_id, 5u);
  auto fields = t.field_ids_for_current_schema().value();
  // Schema 5 lists "id" twice, and the map keeps the later field, id 3.
  EXPECT_EQ(fields, (std::map<std::string, uint32_t>{{"id", 3}, {"val", 2}}));
  // An append must fit the current schema, and is stamped with it.
  auto refused = t.append(make_container(2, 1, "b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "schema evolution rejected: append does not match the table schema: field_id 1 ('id') of dtype UInt64 "
            "is missing from the container");
  // Version 4 makes schema 7 (field c0) current; the refused append took no version, so the next
  // append takes 5.
  ASSERT_TRUE(t.write_log_entry(schema_entry(4, 7, 7, true)).has_value());
  ASSERT_EQ(t.append(make_container(2, 1, "b")).value(), 5u);
  EXPECT_EQ(t.read_log().value()[5].file_manifests[0].schema_id, std::optional<uint32_t>(7));
}

TEST_F(TableLog, ReadLogIgnoresOtherFilesAndReportsBadEntries) {
  VeskTable t = open_table();
  ASSERT_EQ(t.append(make_container(5, 1, "x")).value(), 0u);
  // None of these four files is read as an entry, so only version 0 is counted.
  write_text(root_ + "/_vesk_log/notes.txt", "hello");
  write_text(root_ + "/_vesk_log/.json", "not an entry");
  write_text(root_ + "/_vesk_log/.tmp-1-2-3", "{\"version\": 9");  // left by a crashed writer
  write_text(root_ + "/_vesk_log/00000001.json.tmp", "{");
  EXPECT_EQ(t.read_log().value().size(), 1u);

  const std::string bad = root_ + "/_vesk_log/00000003.json";
  // A truncated entry makes every reading call fail with the same InvalidFile message, which names
  // the file.
  write_text(bad, "{\"version\": 3, ");
  const std::string prefix = "invalid vesk file: bad log entry " + bad + ": ";
  auto check = [&](const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidFile);
    EXPECT_EQ(e.display().rfind(prefix, 0), 0u) << e.display();
  };
  check(t.read_log().error());
  check(t.current_version().error());
  check(t.live_files().error());
  check(t.current_schema().error());
  check(t.field_ids_for_current_schema().error());
  // append reads the log too and reports the same error.
  check(t.append(make_container(1, 1, "y")).error());
}

TEST_F(TableLog, Replay) {
  // Entry 0 adds data/a twice; entry 1 removes data/zzz, which was never added, and data/b.
  std::vector<LogEntry> log = {
      files_entry(0, {"data/a", "data/b", "data/a"}, {}, 10),
      files_entry(1, {}, {"data/zzz", "data/b"}, -3),
      files_entry(2, {"data/c"}, {}, 5),
  };
  FileManifest ma = FileManifest::empty("data/a");
  ma.row_count = 77;
  log[2].file_manifests = {ma, FileManifest::empty("data/d")};
  // An unknown action does not affect the replay.
  log[2].actions = {UnknownAction{}};

  TableSnapshot s = replay(log, 2);
  // data/d is live although only a manifest names it, and data/a is live once despite two adds.
  EXPECT_EQ(s.live_files, (std::set<std::string>{"data/a", "data/c", "data/d"}));
  EXPECT_EQ(s.manifests.size(), 3u);
  EXPECT_EQ(s.manifests.at("data/a").row_count, 77u);  // a later manifest replaces the earlier
  // data/c has no manifest of its own, so replay gives it an empty one.
  EXPECT_EQ(s.manifests.at("data/c"), FileManifest::empty("data/c"));
  // 10 - 3 + 5 = 12.
  EXPECT_EQ(s.total_rows, 12);
  EXPECT_EQ(s.timestamp_ms, 1002u);
  EXPECT_EQ(s.version, 2u);
  EXPECT_TRUE(s.schemas.empty());

  TableSnapshot s1 = replay(log, 1);
  EXPECT_EQ(s1.live_files, std::set<std::string>{"data/a"});
  // As of version 1: 10 - 3 = 7 rows, and only data/a remains.
  EXPECT_EQ(s1.total_rows, 7);
  EXPECT_EQ(s1.timestamp_ms, 1001u);

  // Below the first entry: empty. The first entry above the as-of version ends the replay.
  std::vector<LogEntry> shifted = {files_entry(5, {"data/a"}, {}, 1), files_entry(9, {"data/b"}, {}, 1),
                                   files_entry(6, {"data/c"}, {}, 1)};
  // Entries are taken in list order: at as-of 4 the first entry is already above it, so nothing
  // applies; the snapshot reports version 4 with timestamp 0.
  TableSnapshot none = replay(shifted, 4);
  EXPECT_TRUE(none.live_files.empty());
  EXPECT_EQ(none.version, 4u);
  EXPECT_EQ(none.timestamp_ms, 0u);
  // At as-of 8, entry 5 applies and entry 9 ends the replay, so entry 6 after it is never reached.
  EXPECT_EQ(replay(shifted, 8).live_files, std::set<std::string>{"data/a"});
  EXPECT_TRUE(replay({}, 0).live_files.empty());

  // Schemas are indexed by id; a huge id costs nothing.
  std::vector<LogEntry> schemas = {schema_entry(0, 4000000000u, std::nullopt), schema_entry(1, 2, std::nullopt)};
  TableSnapshot ss = replay(schemas, 1);
  EXPECT_EQ(ss.schemas.size(), 2u);
  EXPECT_EQ(ss.highest_schema_id(), std::optional<uint32_t>(4000000000u));
  EXPECT_EQ(ss.current_schema()->schema_id, 4000000000u);
}

TEST_F(TableLog, EntriesAreNeverReplaced) {
  VeskTable t = open_table();
  ASSERT_TRUE(t.write_log_entry(files_entry(0, {"data/a"}, {}, 1)).has_value());
  const std::string path = root_ + "/_vesk_log/00000000.json";
  const std::string before = read_text(path);
  // A second write of version 0 fails with EEXIST and leaves the first file's contents untouched.
  auto again = t.write_log_entry(files_entry(0, {"data/b"}, {}, 2));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  EXPECT_EQ(again.error().os_errno(), EEXIST);
  EXPECT_EQ(read_text(path), before);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ + "/_vesk_log"), stdfs::directory_iterator()), 1);
}

TEST_F(TableLog, LeftoversNeverMoveAVersion) {
  VeskTable t = open_table();
  ASSERT_EQ(t.append(make_container(1, 1, "v0")).value(), 0u);
  // A data file left by a crashed writer holds version 1's usual name: it is never overwritten,
  // and the append still takes version 1 (under another name), leaving no gap in the log.
  write_text(root_ + "/data/part-0001.vesk", "orphan");
  write_text(root_ + "/data/part-0001-1.vesk", "orphan too");
  // Temporary files of writers that are gone are removed by the next writer; those of running
  // processes (this one, its parent) are not, nor names that only look similar.
  const pid_t dead = dead_pid();
  // Temporary names carry a process id after ".tmp-"; the dead child's PID marks this file as
  // abandoned.
  const std::string orphan = ".tmp-" + std::to_string(dead) + "-0-0";
  const std::string mine_tmp = ".tmp-" + std::to_string(::getpid()) + "-7-0";
  const std::string parent_tmp = ".tmp-" + std::to_string(::getppid()) + "-7-0";
  // ".tmp-x-1" and ".tmp-" carry no numeric process id, and they must survive.
  for (const std::string& name : {orphan, mine_tmp, parent_tmp, std::string(".tmp-x-1"), std::string(".tmp-")})
    write_text(root_ + "/data/" + name, "half");
  write_text(root_ + "/_vesk_log/" + orphan, "half");
  const Bytes mine = make_container(1, 1, "mine");
  ASSERT_EQ(t.append(mine).value(), 1u);
  EXPECT_EQ(read_text(root_ + "/data/part-0001.vesk"), "orphan");
  // The orphan keeps its contents, and the new container goes under the next free suffix.
  EXPECT_EQ(read_text(root_ + "/data/part-0001-2.vesk"), std::string(mine.begin(), mine.end()));
  EXPECT_EQ(t.read_log().value().back().data_files_added, std::vector<std::string>{"data/part-0001-2.vesk"});
  // Version 2's plain name is free, so its file is part-0002.vesk.
  ASSERT_EQ(t.append(make_container(1, 1, "v2")).value(), 2u);
  // Only the temporary files of running processes and the odd names remain besides the data files.
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root_ + "/data")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{mine_tmp, parent_tmp, ".tmp-x-1", ".tmp-", "part-0000.vesk", "part-0001.vesk",
                                          "part-0001-1.vesk", "part-0001-2.vesk", "part-0002.vesk"}));
  // The abandoned temporary file in the log directory is removed as well.
  EXPECT_FALSE(stdfs::exists(root_ + "/_vesk_log/" + orphan));
}

TEST_F(TableLog, LogFilesMustAgreeWithTheirNames) {
  VeskTable t = open_table();
  ASSERT_EQ(t.append(make_container(1, 1, "a")).value(), 0u);
  ASSERT_EQ(t.append(make_container(1, 1, "b")).value(), 1u);
  const std::string dir = root_ + "/_vesk_log/";
  const std::string second = read_text(dir + "00000001.json");
  struct Case {
    std::string name, text, error;
  };
  // Each case writes one bad log file, checks that read_log and append both report it, and removes
  // it before the next case.
  const std::vector<Case> cases = {
      // A second file of version 1: two writers' decisions for one version.
      {"1.json", second,
       "invalid vesk file: bad log entry " + dir + "1.json: version 1 is also claimed by " + dir + "00000001.json"},
      // An entry under another version's name.
      {"00000002.json", second,
       "invalid vesk file: bad log entry " + dir + "00000002.json: it records version 1 but its file name does not"},
      // An empty (or cut) latest entry: reported, and nothing is built on it.
      {"00000002.json", "", "invalid vesk file: bad log entry " + dir + "00000002.json: "},
      {"notes.json", "{}", "invalid vesk file: bad log entry " + dir + "notes.json: "},
  };
  for (const auto& c : cases) {
    write_text(dir + c.name, c.text);
    for (const CoreError& e : {t.read_log().error(), t.append(make_container(1, 1, "c")).error()})
      EXPECT_EQ(e.display().rfind(c.error, 0), 0u) << e.display();
    stdfs::remove(dir + c.name);
  }
  EXPECT_EQ(t.read_log().value().size(), 2u);
  // Gaps left by crashed writers of earlier releases still read.
  stdfs::rename(dir + "00000001.json", dir + "00000003.json");
  std::string moved = read_text(dir + "00000003.json");
  // 12 is the length of the text "version": 1 in the pretty form.
  moved.replace(moved.find("\"version\": 1"), 12, "\"version\": 3");
  write_text(dir + "00000003.json", moved);
  auto log = t.read_log();
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_EQ(log->size(), 2u);
  // The next append follows the highest version, 3, and takes 4.
  EXPECT_EQ(t.append(make_container(1, 1, "d")).value(), 4u);
}

TEST_F(TableLog, AppendsMustFitTheSchema) {
  VeskTable t = open_table();
  TableSchema s;
  s.fields = {SchemaField{1, "id", DType::Int64, false, {}, {}, {}},
              SchemaField{2, "x", DType::Float64, true, {}, {}, {}}};
  // The table schema: field 1 'id' as non-nullable Int64 and field 2 'x' as nullable Float64.
  ASSERT_TRUE(t.evolve_schema(s));
  auto batch = [](std::vector<std::shared_ptr<arrow::Field>> fields, std::vector<std::shared_ptr<arrow::Array>> cols) {
    // The row count comes from the first column; every case here has one row per column.
    const int64_t rows = cols.empty() ? 0 : cols[0]->length();
    auto bytes = compress_batch(WriterConfig{}, *arrow::RecordBatch::Make(arrow::schema(fields), rows, cols));
    EXPECT_TRUE(bytes);
    return *bytes;
  };
  auto i64 = [](std::vector<std::optional<int64_t>> v) {
    arrow::Int64Builder b;
    for (auto x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
    return *b.Finish();
  };
  auto i32 = [] {
    arrow::Int32Builder b;
    EXPECT_TRUE(b.Append(3).ok());
    return *b.Finish();
  };
  auto f64 = [] {
    arrow::DoubleBuilder b;
    EXPECT_TRUE(b.Append(0.5).ok());
    return *b.Finish();
  };
  auto utf8 = [] {
    arrow::StringBuilder b;
    EXPECT_TRUE(b.Append("z").ok());
    return *b.Finish();
  };
  auto id = arrow::field("id", arrow::int64()), x = arrow::field("x", arrow::float64());
  const std::string prefix = "schema evolution rejected: append does not match the table schema: ";
  struct Case {
    Bytes bytes;
    std::string error;  // empty: accepted
  };
  Bytes damaged = batch({id, x}, {i64({1}), f64()});
  damaged[2] ^= 0x40;  // inside the first block, whose checksum then fails
  // Each accepted case commits one entry, and a refusal must leave neither an entry nor a data
  // file.
  const std::vector<Case> cases = {
      {batch({id, x}, {i64({1}), f64()}), ""},
      // A permitted widening: scans cast it.
      {batch({arrow::field("id", arrow::int32()), x}, {i32(), f64()}), ""},
      {batch({id, arrow::field("x", arrow::utf8())}, {i64({1}), utf8()}),
       prefix +
           "field_id 2 ('x') is Utf8 in the container but Float64 in the table; Utf8 \xE2\x86\x92 Float64 is not a "
           "permitted promotion"},
      {batch({x}, {f64()}), prefix + "field_id 1 ('id') of dtype Int64 is missing from the container"},
      {batch({id, x}, {i64({std::nullopt}), f64()}),
       prefix + "field_id 1 ('id') is non-nullable but the container holds 1 nulls in it"},
      {batch({id, x, arrow::field("extra", arrow::int64())}, {i64({1}), f64(), i64({2})}),
       prefix + "column 'extra' of the container is not in the table schema, so its values would never be read; "
                "evolve the schema first"},
      {damaged, "invalid vesk file: "},
  };
  uint64_t accepted = 0;
  for (const auto& c : cases) {
    auto r = t.append(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
      accepted += r.has_value();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    }
  }
  // The log holds the schema entry plus one entry per accepted append.
  EXPECT_EQ(t.read_log().value().size(), 1 + accepted);
  // Refused appends leave no file behind.
  EXPECT_EQ(
      static_cast<uint64_t>(std::distance(stdfs::directory_iterator(root_ + "/data"), stdfs::directory_iterator())),
      accepted);
}

TEST_F(TableLog, VersionsStayWithinOrderableFileNames) {
  VeskTable t = open_table();
  // Log names are padded to eight digits and data names to at least four, with wider numbers kept
  // whole.
  EXPECT_EQ(log_file_name(42), "00000042.json");
  EXPECT_EQ(data_file_name(12345), "part-12345.vesk");
  // 99999999 is the largest eight-digit version; the append would need 100000000 and is refused as
  // Internal.
  ASSERT_TRUE(t.write_log_entry(files_entry(99999999, {}, {}, 0)).has_value());
  auto r = t.append(make_container(1, 1, "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_NE(r.error().display().find("table log is full"), std::string::npos);
  // Writing version 100000000 directly fails too, and neither attempt leaves a log entry or a data
  // file.
  auto w = t.write_log_entry(files_entry(100000000, {}, {}, 0));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(t.read_log().value().size(), 1u);
  EXPECT_TRUE(stdfs::is_empty(root_ + "/data"));
}

TEST_F(TableLog, DataPathsStayInsideTheTable) {
  // Accepted paths are relative and lie under data/ with no empty, "." or ".." segments; ".."
  // inside a name, as in "..x" or "a..b", is allowed.
  for (const char* ok : {"data/part-0001.vesk", "data/sub/x.vesk", "data/..x", "data/a..b"}) {
    auto p = lexical_data_path("/r/t.vesktable", ok);
    ASSERT_TRUE(p.has_value()) << ok;
    EXPECT_EQ(*p, std::string("/r/t.vesktable/") + ok);
  }
  // A trailing slash on the root is not doubled, and an empty root leaves the path relative.
  EXPECT_EQ(lexical_data_path("/r/t/", "data/x").value(), "/r/t/data/x");
  EXPECT_EQ(lexical_data_path("", "data/x").value(), "data/x");
  // Refused paths include absolute paths, URLs, ".." escapes, "." and empty segments, trailing
  // slashes, data/ on its own, and paths outside data/.
  for (const char* bad : {"/etc/passwd", "file:///etc/passwd", "s3://bucket/x", "data/../../etc/passwd", "data/x/..",
                          "data/./x", "data//x", "data/", "data", "", "../data/x", "./data/x", "other/x", "data/x/"}) {
    // resolve_data_path refuses every one of these as well, with the same InvalidFile kind.
    for (auto p : {lexical_data_path("/r/t", bad), resolve_data_path("/r/t", bad)}) {
      ASSERT_FALSE(p.has_value()) << bad;
      EXPECT_EQ(p.error().kind(), ErrorKind::InvalidFile);
    }
    auto p = lexical_data_path("/r/t", bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().kind(), ErrorKind::InvalidFile);
  }
  // A path with an embedded NUL byte is refused.
  EXPECT_FALSE(lexical_data_path("/r/t", std::string_view("data/a\0b", 8)).has_value());

  VeskTable t = open_table();
  // The entry is written as given; the escaping path is caught only when live_files resolves it.
  ASSERT_TRUE(t.write_log_entry(files_entry(0, {"data/../../../etc/passwd"}, {}, 0)).has_value());
  auto files = t.live_files();
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().display(),
            "invalid vesk file: log names data file \"data/../../../etc/passwd\" outside the table's data/ directory");

  // Resolved on disk: links are followed, but the file must stay inside the real data/.
  stdfs::create_directories(tmp_ + "/elsewhere");
  write_text(tmp_ + "/elsewhere/secret.vesk", "secret");
  write_text(root_ + "/data/real.vesk", "mine");
  stdfs::create_directory_symlink(tmp_ + "/elsewhere", root_ + "/data/link");
  stdfs::create_symlink(tmp_ + "/elsewhere/secret.vesk", root_ + "/data/to-secret.vesk");
  stdfs::create_symlink(root_ + "/data/real.vesk", root_ + "/data/alias.vesk");
  const std::string real_data = stdfs::canonical(root_ + "/data").string();
  // Resolution returns canonical paths, so alias.vesk resolves to the path of real.vesk.
  EXPECT_EQ(resolve_data_path(root_, "data/real.vesk").value(), real_data + "/real.vesk");
  EXPECT_EQ(resolve_data_path(root_, "data/alias.vesk").value(), real_data + "/real.vesk");
  for (const char* out : {"data/link/secret.vesk", "data/to-secret.vesk"}) {
    auto r = resolve_data_path(root_, out);
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().display(), std::string("invalid vesk file: log names data file \"") + out +
                                       "\" that leads outside the table's data/ directory (through a symbolic link)");
  }
  // A missing file is an Io error with ENOENT, and missing_file_path recovers the full path from
  // that error.
  auto missing = resolve_data_path(root_, "data/gone.vesk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "io error: " + root_ + "/data/gone.vesk: No such file or directory (os error 2)");
  EXPECT_EQ(fs::missing_file_path(missing.error()), std::optional<std::string>(root_ + "/data/gone.vesk"));
  // data/ itself a link: nothing below it is read.
  stdfs::rename(root_ + "/data", tmp_ + "/shared");
  stdfs::create_directory_symlink(tmp_ + "/shared", root_ + "/data");
  auto linked = resolve_data_path(root_, "data/real.vesk");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::InvalidFile);
  EXPECT_NE(linked.error().display().find("is a symbolic link"), std::string::npos);
  EXPECT_FALSE(t.append(make_container(1, 1, "x")));
}

TEST_F(TableLog, ConcurrentWritersNeverLoseCommits) {
  VeskTable t = open_table();
  // Five processes append eight times each, a sixth commits four schema changes, and three threads
  // of this process append four times each, all on one table at the same moment.
  constexpr int kProcesses = 5;
  constexpr int kAppendsEach = 8;
  constexpr int kEvolves = 4;
  std::vector<pid_t> children;
  for (int p = 0; p <= kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Counts failed commits; the child exits with this count as its status, which the parent
      // requires to be 0.
      int failures = 0;
      if (p == kProcesses) {
        // One more process commits schema changes in between.
        for (int i = 0; i < kEvolves; ++i) {
          TableSchema s;
          s.fields = {SchemaField{1, "c0", DType::Int64, true, {}, std::to_string(i), {}}};
          if (!t.evolve_schema(s)) ++failures;
        }
      } else {
        for (int i = 0; i < kAppendsEach; ++i) {
          const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(i) + "|";
          if (!t.append(make_container(static_cast<uint32_t>(i + 1), 1, tag))) ++failures;
        }
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  // Threads of this process append at the same time.
  std::vector<std::thread> threads;
  std::atomic<int> thread_failures{0};
  for (int th = 0; th < 3; ++th)
    threads.emplace_back([&, th] {
      for (int i = 0; i < 4; ++i)
        if (!t.append(make_container(1, 1, "t" + std::to_string(th) + "-" + std::to_string(i) + "|")))
          ++thread_failures;
    });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(thread_failures.load(), 0);

  auto log = t.read_log().value();
  // 5 × 8 process appends plus 3 × 4 thread appends = 52.
  const size_t appends = kProcesses * kAppendsEach + 12;
  ASSERT_EQ(log.size(), appends + kEvolves);
  std::set<uint64_t> versions;
  std::set<std::string> tags;
  size_t schema_changes = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    // Each version equals its position, so no two writers committed the same version and none was
    // skipped.
    EXPECT_EQ(log[i].version, i);  // distinct and dense: nobody overwrote anybody
    versions.insert(log[i].version);
    if (log[i].operation == Operation::SchemaChange) {
      ++schema_changes;
      continue;
    }
    ASSERT_EQ(log[i].data_files_added.size(), 1u);
    const std::string name = data_file_name(log[i].version);
    // A data file name starts with part-<version> and may carry a suffix when the plain name was
    // taken.
    EXPECT_EQ(log[i].data_files_added[0].rfind("data/" + name.substr(0, name.size() - 5), 0), 0u);
    const std::string content = read_text(root_ + "/" + log[i].data_files_added[0]);
    ASSERT_EQ(content.size(), log[i].file_manifests[0].file_size_bytes);
    // Each container's bytes come from a distinct tag, so 52 distinct contents show that no file
    // was overwritten.
    tags.insert(content);
  }
  EXPECT_EQ(schema_changes, static_cast<size_t>(kEvolves));
  EXPECT_EQ(tags.size(), appends);
  EXPECT_EQ(t.live_files().value().size(), appends);
  // Every schema change took a fresh id on top of its predecessor.
  TableSnapshot snap = t.snapshot().value();
  EXPECT_EQ(snap.schemas.size(), static_cast<size_t>(kEvolves));
  // The four schema changes got ids 0 to 3, each one higher than the one before, despite the
  // contention.
  EXPECT_EQ(snap.highest_schema_id(), std::optional<uint32_t>(kEvolves - 1));
  // No temporary files are left in the log directory.
  for (const auto& e : stdfs::directory_iterator(root_ + "/_vesk_log"))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  // Neither directory may keep a temporary file: every log file ends in .json and every data file
  // in .vesk.
  for (const auto& e : stdfs::directory_iterator(root_ + "/data")) EXPECT_EQ(e.path().extension(), ".vesk") << e.path();
}

TEST_F(TableLog, KilledWritersLeaveAReadableTable) {
  VeskTable t = open_table();
  // A fixed seed makes the kill timings the same from run to run.
  std::mt19937 rng(5);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed, appending each time and also evolving the schema every
      // fifth iteration.
      for (int i = 0;; ++i) {
        (void)t.append(make_container(static_cast<uint32_t>(i % 7 + 1), 1, "k" + std::to_string(i) + "|"));
        if (i % 5 == 0) {
          TableSchema s;
          s.fields = {SchemaField{1, "c0", DType::Int64, true, {}, {}, {}}};
          (void)t.evolve_schema(s);
        }
      }
    }
    // Kill at a random moment after the child's first commit of this round, so every round
    // adds to the log however slowly a loaded machine runs the child.
    const size_t before = t.read_log().value().size();
    // Waits in 5 ms steps, for at most 60000 ms, until the child's first commit of the round
    // appears.
    for (int waited = 0; waited < 60000 && t.read_log().value().size() == before; waited += 5) ::usleep(5000);
    ::usleep(rng() % 100000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    // Whatever the moment of the kill, every entry reads and names a complete data file.
    auto log = t.read_log();
    ASSERT_TRUE(log.has_value()) << log.error().display();
    TableSnapshot snap = t.snapshot().value();
    // Every manifest's data file exists at its recorded size, so no entry was committed before its
    // file was complete.
    for (const auto& [path, manifest] : snap.manifests) {
      const std::string full = resolve_data_path(t.root(), path).value();
      ASSERT_TRUE(stdfs::exists(full)) << full;
      EXPECT_EQ(stdfs::file_size(full), manifest.file_size_bytes) << full;
    }
  }
  // Appends still work after the crashes.
  EXPECT_GE(t.read_log().value().size(), 6u);
  const uint64_t last = t.current_version().value().value_or(0);
  // The new append takes a version above the last committed one.
  EXPECT_GT(t.append(make_container(1, 1, "after|")).value(), last);
}
