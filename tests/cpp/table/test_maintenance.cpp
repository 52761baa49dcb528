// Long-lived tables: versions by time, history, compaction commits and vacuum.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "container/writer.h"
#include "table/fs.h"
#include "table/maintenance.h"

using namespace vesk;
using namespace vesk::table;
namespace stdfs = std::filesystem;

namespace {

// A real container of one Int64 column holding first, first+1, ...
Bytes int_container(int64_t first, int64_t rows) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(first + i).ok());
  auto array = b.Finish().ValueOrDie();
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), rows, {array});
  return compress_batch(WriterConfig{}, *batch).value();
}

LogEntry entry(uint64_t version, uint64_t ts, std::vector<std::string> added, std::vector<std::string> removed,
               int64_t delta = 0, Operation op = Operation::Append) {
  LogEntry e;
  e.version = version;
  e.timestamp_ms = ts;
  e.operation = op;
  e.data_files_added = std::move(added);
  e.data_files_removed = std::move(removed);
  e.row_count_delta = delta;
  return e;
}

// The process id of a process that has ended.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class TableMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-table-maint-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    root_ = tmp_ + "/t.vesktable";
    table_.emplace(VeskTable::open(root_).value());
  }
  void TearDown() override { stdfs::remove_all(tmp_); }

  const VeskTable& t() const { return *table_; }
  void touch(const std::string& rel, std::string_view text = "x") {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  bool has(const std::string& rel) const { return stdfs::exists(root_ + "/" + rel); }
  void publish(const LogEntry& e) { ASSERT_TRUE(t().write_log_entry(e).has_value()); }

  std::string tmp_, root_;
  std::optional<VeskTable> table_;
};

TEST_F(TableMaintenance, VersionsByTime) {
  // The clock stepped back at version 2: version 1 counts as committed no later than it.
  const std::vector<LogEntry> log = {entry(0, 100, {}, {}), entry(1, 200, {}, {}), entry(2, 150, {}, {}),
                                     entry(4, 300, {}, {})};
  EXPECT_EQ(effective_timestamps(log), (std::vector<uint64_t>{100, 150, 150, 300}));
  EXPECT_EQ(entry_as_of(log, 99), std::nullopt);
  EXPECT_EQ(entry_as_of(log, 100), std::optional<size_t>(0));
  EXPECT_EQ(entry_as_of(log, 149), std::optional<size_t>(0));
  EXPECT_EQ(entry_as_of(log, 150), std::optional<size_t>(2));
  EXPECT_EQ(entry_as_of(log, 200), std::optional<size_t>(2));
  EXPECT_EQ(entry_as_of(log, 10000), std::optional<size_t>(3));
  EXPECT_EQ(find_version(log, 4), std::optional<size_t>(3));
  EXPECT_EQ(find_version(log, 3), std::nullopt);  // a version lost to a crash
  // A forged log out of order is still searched.
  EXPECT_EQ(find_version({entry(5, 0, {}, {}), entry(2, 0, {}, {})}, 2), std::optional<size_t>(1));

  // One commit from a clock a year fast holds back only itself: the next commit by a correct
  // clock is found at its own time. Stamps past the year 9999 count as its end.
  const uint64_t now = 1700000000000, year = 365ull * 24 * 3600 * 1000;
  const std::vector<LogEntry> fast = {entry(0, now, {}, {}), entry(1, now + year, {}, {}), entry(2, now + 5, {}, {}),
                                      entry(3, ~0ull, {}, {})};
  EXPECT_EQ(effective_timestamps(fast), (std::vector<uint64_t>{now, now + 5, now + 5, log_detail::kMaxTimestampMs}));
  EXPECT_EQ(entry_as_of(fast, now + 10), std::optional<size_t>(2));
}

TEST_F(TableMaintenance, HistoryAndOrigins) {
  std::vector<LogEntry> log = {entry(0, 10, {"data/a"}, {}, 5, Operation::Create), entry(1, 20, {"data/b"}, {}, 7)};
  LogEntry compact = entry(2, 30, {"data/ab"}, {"data/a", "data/b"}, 0, Operation::Compact);
  FileManifest m = FileManifest::empty("data/ab");
  m.row_count = 12;
  compact.file_manifests = {m};  // listed and with a manifest: counted once
  compact.metadata = {{"k", "v"}};
  log.push_back(compact);
  log.push_back(entry(3, 25, {"data/c"}, {}, 1));  // the clock stepped back

  const auto h = history(log);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].operation, Operation::Compact);
  EXPECT_EQ(h[2].files_added, 1u);
  EXPECT_EQ(h[2].files_removed, 2u);
  EXPECT_EQ(h[2].live_files, 1u);
  EXPECT_EQ(h[2].total_rows, 12);
  EXPECT_EQ(h[2].metadata->at("k"), "v");
  EXPECT_EQ(h[3].total_rows, 13);
  EXPECT_EQ(h[2].timestamp_ms, 25u);
  EXPECT_EQ(h[3].timestamp_ms, 25u);
  EXPECT_EQ(h[3].live_files, 2u);

  EXPECT_EQ(added_versions(log, 1), (std::map<std::string, uint64_t>{{"data/a", 0}, {"data/b", 1}}));
  EXPECT_EQ(added_versions(log, 3), (std::map<std::string, uint64_t>{{"data/ab", 2}, {"data/c", 3}}));
}

TEST_F(TableMaintenance, CompactionCommitChecksItsInputs) {
  ASSERT_EQ(t().append(int_container(0, 3)).value(), 0u);
  ASSERT_EQ(t().append(int_container(3, 4)).value(), 1u);
  Bytes merged = int_container(0, 7);
  StagedFile staged = stage_data_file(t(), merged, "part-0000-c0002.vesk").value();
  EXPECT_EQ(staged.path, "data/part-0000-c0002.vesk");
  EXPECT_EQ(staged.row_count, 7u);
  // While staged, the file has a second name that marks it as on its way into the log.
  EXPECT_EQ(fs::entry_info(root_ + "/" + staged.path).value()->links, 2u);
  // A taken name moves on to the next free one.
  StagedFile other = stage_data_file(t(), merged, "part-0000-c0002.vesk").value();
  EXPECT_EQ(other.path, "data/part-0000-c0002-1.vesk");
  abandon_staged(t(), other);
  EXPECT_FALSE(has(other.path));
  EXPECT_FALSE(stdfs::exists(other.hold));

  FileManifest out = FileManifest::empty(staged.path);
  out.row_count = staged.row_count;
  out.file_size_bytes = staged.file_size_bytes;
  CompactionCommit commit{{"data/part-0000.vesk", "data/part-0001.vesk"}, {out}, {{"compact.profile", "balanced"}}};

  // Outputs must hold the inputs' rows.
  CompactionCommit wrong = commit;
  wrong.outputs[0].row_count = 6;
  auto refused = commit_compaction(t(), wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("outputs hold 6 rows, inputs 7"), std::string::npos);

  // Another writer took the next version meanwhile: the commit lands after it.
  publish(entry(2, 1, {}, {}, 0, Operation::SchemaChange));
  CompactionOutcome done = commit_compaction(t(), commit).value();
  ASSERT_EQ(done.version, std::optional<uint64_t>(3));
  EXPECT_TRUE(done.gone.empty());
  release_hold(staged);
  EXPECT_EQ(fs::entry_info(root_ + "/" + staged.path).value()->links, 1u);

  const auto log = t().read_log().value();
  const LogEntry& e = log.back();
  EXPECT_EQ(e.operation, Operation::Compact);
  EXPECT_EQ(e.data_files_added, std::vector<std::string>{staged.path});
  EXPECT_EQ(e.data_files_removed, commit.inputs);
  EXPECT_EQ(e.file_manifests, std::vector<FileManifest>{out});
  EXPECT_EQ(e.row_count_delta, 0);
  const TableSnapshot snap = t().snapshot().value();
  EXPECT_EQ(snap.live_files, std::set<std::string>{staged.path});
  EXPECT_EQ(snap.total_rows, 7);

  // A second compaction of the same inputs finds them gone and commits nothing.
  StagedFile again = stage_data_file(t(), merged, "again.vesk").value();
  out.path = again.path;
  CompactionOutcome lost = commit_compaction(t(), {commit.inputs, {out}, {}}).value();
  EXPECT_EQ(lost.version, std::nullopt);
  EXPECT_EQ(lost.gone, commit.inputs);
  EXPECT_EQ(t().read_log().value().size(), log.size());
  abandon_staged(t(), again);
}

TEST_F(TableMaintenance, VacuumKeepsWhatRetainedVersionsNeed) {
  // a and b are replaced by ab at version 2 (time 2000); c arrives at 3000.
  for (const char* f : {"data/a.vesk", "data/b.vesk", "data/ab.vesk", "data/c.vesk"}) touch(f);
  publish(entry(0, 1000, {"data/a.vesk"}, {}));
  publish(entry(1, 1500, {"data/b.vesk"}, {}));
  publish(entry(2, 2000, {"data/ab.vesk"}, {"data/a.vesk", "data/b.vesk"}, 0, Operation::Compact));
  publish(entry(3, 3000, {"data/c.vesk"}, {}));

  struct Case {
    uint64_t now, retention;
    uint64_t retained_from;
    std::vector<std::string> expired;
  };
  const Case cases[] = {
      {2500, 1000, 1, {}},                             // version 1 was in force at the window's start
      {2999, 999, 2, {"data/a.vesk", "data/b.vesk"}},  // window starts after the compaction
      {500, 0, 0, {}},                                 // a horizon before the first commit keeps all
      {100000, 0, 3, {"data/a.vesk", "data/b.vesk"}},  // the latest version is always kept
  };
  for (const auto& c : cases) {
    VacuumReport r = vacuum(t(), {c.retention, c.now, /*dry_run=*/true}).value();
    EXPECT_EQ(r.retained_from, std::optional<uint64_t>(c.retained_from)) << c.now;
    EXPECT_EQ(r.latest_version, std::optional<uint64_t>(3));
    EXPECT_EQ(r.expired, c.expired) << c.now;
    EXPECT_TRUE(r.orphans.empty());
  }
  EXPECT_TRUE(has("data/a.vesk"));  // dry runs delete nothing

  VacuumReport r = vacuum(t(), {0, 100000, false}).value();
  EXPECT_EQ(r.expired, (std::vector<std::string>{"data/a.vesk", "data/b.vesk"}));
  EXPECT_EQ(r.bytes, 2u);
  EXPECT_FALSE(has("data/a.vesk"));
  EXPECT_TRUE(has("data/ab.vesk"));
  EXPECT_TRUE(has("data/c.vesk"));
  // Nothing left to do, and the log is untouched.
  r = vacuum(t(), {0, 100000, false}).value();
  EXPECT_TRUE(r.expired.empty());
  EXPECT_EQ(t().read_log().value().size(), 4u);
}

TEST_F(TableMaintenance, VacuumRemovesWhatGoneWritersLeft) {
  ASSERT_EQ(t().append(int_container(0, 2)).value(), 0u);
  const std::string data = root_ + "/data/";
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getpid());
  // A crashed append: its claimed file and the temporary name that still holds it.
  touch("data/part-0001.vesk", "crashed");
  ASSERT_EQ(::link((data + "part-0001.vesk").c_str(), (data + ".tmp-" + dead + "-0-1").c_str()), 0);
  // A running writer's claimed file, held the same way by a live process.
  touch("data/part-0002.vesk", "running");
  ASSERT_EQ(::link((data + "part-0002.vesk").c_str(), (data + ".tmp-" + alive + "-0-2").c_str()), 0);
  // A failed append of a live process: unreferenced, one link.
  touch("data/part-0003.vesk", "failed");
  // A forged entry naming a path outside data/.
  touch("outside.vesk");
  publish(entry(1, 1, {}, {"data/../outside.vesk"}));
  // Leftovers of a dead writer in the log directory (the next log writer would remove them too),
  // and names vacuum never touches.
  touch("_vesk_log/.tmp-" + dead + "-0-3", "{");
  touch("data/notes.txt");
  touch("data/.hidden.vesk");

  for (bool dry : {true, false}) {
    VacuumReport r = vacuum(t(), {0, std::nullopt, dry}).value();
    EXPECT_EQ(r.orphans, (std::vector<std::string>{"data/part-0001.vesk", "data/part-0003.vesk"})) << dry;
    EXPECT_EQ(r.temp_files, (std::vector<std::string>{"data/.tmp-" + dead + "-0-1", "_vesk_log/.tmp-" + dead + "-0-3"}))
        << dry;
    EXPECT_TRUE(r.expired.empty());
    EXPECT_EQ(r.in_flight, 1u);
    EXPECT_EQ(has("data/part-0001.vesk"), dry);
  }
  for (const char* kept :
       {"data/part-0000.vesk", "data/part-0002.vesk", "data/notes.txt", "data/.hidden.vesk", "outside.vesk"})
    EXPECT_TRUE(has(kept)) << kept;
  EXPECT_TRUE(has("data/.tmp-" + alive + "-0-2"));
  EXPECT_FALSE(has("data/part-0003.vesk"));
  EXPECT_FALSE(has("_vesk_log/.tmp-" + dead + "-0-3"));
}

TEST_F(TableMaintenance, VacuumNeverDeletesThroughALink) {
  // data/link leads outside; entries add and then remove a file through it, and one through a
  // link to an outside file.
  const std::string outside = tmp_ + "/elsewhere";
  stdfs::create_directories(outside);
  std::ofstream(outside + "/victim.vesk") << "theirs";
  std::ofstream(outside + "/other.vesk") << "theirs";
  stdfs::create_directory_symlink(outside, root_ + "/data/link");
  stdfs::create_symlink(outside + "/other.vesk", root_ + "/data/other.vesk");
  publish(entry(0, 1, {"data/link/victim.vesk", "data/other.vesk"}, {}));
  publish(entry(1, 2, {}, {"data/link/victim.vesk", "data/other.vesk"}));
  VacuumReport r = vacuum(t(), {0, 100000, false}).value();
  // Neither is touched: a path through a linked directory is never followed, and a link is no
  // data file.
  EXPECT_EQ(r.expired, std::vector<std::string>{});
  EXPECT_TRUE(stdfs::exists(outside + "/victim.vesk"));
  EXPECT_TRUE(stdfs::exists(outside + "/other.vesk"));

  // data/ itself a link to a shared directory: vacuum refuses and deletes nothing there.
  stdfs::remove(root_ + "/data/link");
  stdfs::remove(root_ + "/data/other.vesk");
  stdfs::remove(root_ + "/data");
  stdfs::create_directory_symlink(outside, root_ + "/data");
  std::ofstream(outside + "/part-0009.vesk") << "theirs";
  auto refused = vacuum(t(), {0, 100000, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidFile);
  EXPECT_NE(refused.error().display().find("is a symbolic link"), std::string::npos);
  for (const char* f : {"victim.vesk", "other.vesk", "part-0009.vesk"}) EXPECT_TRUE(stdfs::exists(outside + "/" + f));
}

TEST_F(TableMaintenance, RestoreBringsBackAnOlderVersion) {
  ASSERT_EQ(t().append(int_container(0, 3)).value(), 0u);
  ASSERT_EQ(t().append(int_container(3, 4)).value(), 1u);
  ASSERT_EQ(t().append(int_container(7, 1)).value(), 2u);  // the commit to undo
  const TableSnapshot at1 = replay(t().read_log().value(), 1);
  auto restored = commit_restore(t(), 1);
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_EQ(*restored, std::optional<uint64_t>(3));
  const LogEntry e = t().read_log().value().back();
  EXPECT_EQ(e.operation, Operation::Delete);
  EXPECT_EQ(e.data_files_removed, std::vector<std::string>{"data/part-0002.vesk"});
  EXPECT_TRUE(e.data_files_added.empty());
  EXPECT_EQ(e.row_count_delta, -1);
  EXPECT_EQ(e.metadata.at("restore.version"), "1");
  const TableSnapshot now = t().snapshot().value();
  EXPECT_EQ(now.live_files, at1.live_files);
  EXPECT_EQ(now.manifests, at1.manifests);
  EXPECT_EQ(now.total_rows, 7);
  // Already that state: nothing to commit. Forward again to version 2 re-adds its file.
  EXPECT_EQ(commit_restore(t(), 1).value(), std::nullopt);
  EXPECT_EQ(commit_restore(t(), 2).value(), std::optional<uint64_t>(4));
  EXPECT_EQ(t().snapshot().value().total_rows, 8);
  // A file the old version needs that is gone: named, nothing committed.
  stdfs::remove(root_ + "/data/part-0002.vesk");
  auto gone = commit_restore(t(), 2);
  EXPECT_EQ(gone.value(), std::nullopt);  // version 4 already is version 2's state
  ASSERT_TRUE(commit_restore(t(), 0));
  auto missing = commit_restore(t(), 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(fs::missing_file_path(missing.error()), std::optional<std::string>(root_ + "/data/part-0002.vesk"));
  EXPECT_FALSE(commit_restore(t(), 99));
}

TEST_F(TableMaintenance, TempNames) {
  EXPECT_TRUE(fs::is_temp_name(".tmp-123-4-5"));
  for (const char* not_temp : {".tmp-", ".tmp--1", ".tmp-12a-3", ".tmp-1234567890-1", "tmp-1-2", "part-0001.vesk"})
    EXPECT_FALSE(fs::is_temp_name(not_temp)) << not_temp;
  EXPECT_FALSE(fs::temp_owner_gone(".tmp-" + std::to_string(::getpid()) + "-0-0"));
  EXPECT_TRUE(fs::temp_owner_gone(".tmp-" + std::to_string(dead_pid()) + "-0-0"));
  EXPECT_TRUE(fs::hard_links_supported(root_ + "/data"));
  EXPECT_TRUE(stdfs::is_empty(root_ + "/data"));
}

}  // namespace
