// Commits of row-level changes: removed files checked live on the latest version, rows counted
// from the log, lost races checked again.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <filesystem>

#include "container/writer.h"
#include "table/maintenance.h"
#include "table/rewrite.h"

using namespace vesk;
using namespace vesk::table;
namespace stdfs = std::filesystem;

namespace {

Bytes int_container(int64_t first, int64_t rows) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(first + i).ok());
  auto array = b.Finish().ValueOrDie();
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), rows, {array});
  return compress_batch(WriterConfig{}, *batch).value();
}

class TableRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-table-rewrite-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    table_.emplace(VeskTable::open(tmp_ + "/t.vesktable").value());
  }
  void TearDown() override { stdfs::remove_all(tmp_); }
  const VeskTable& t() const { return *table_; }

  FileManifest stage(int64_t first, int64_t rows, const std::string& name) {
    StagedFile s = stage_data_file(t(), int_container(first, rows), name).value();
    FileManifest m = FileManifest::empty(s.path);
    m.row_count = s.row_count;
    m.file_size_bytes = s.file_size_bytes;
    release_hold(s);
    return m;
  }

  std::string tmp_;
  std::optional<VeskTable> table_;
};

TEST_F(TableRewrite, ReplacesLiveFilesAndCountsRowsFromTheLog) {
  ASSERT_EQ(t().append(int_container(0, 10)).value(), 0u);
  ASSERT_EQ(t().append(int_container(10, 5)).value(), 1u);
  // Rows 3 and 4 of the first file deleted; a file of 2 inserted rows.
  const FileManifest kept = stage(0, 8, "part-0000-r0002.vesk");
  const FileManifest inserted = stage(100, 2, "part-0002.vesk");
  RewriteCommit commit{{"data/part-0000.vesk"}, {kept, inserted}, {{"delete.predicate", "x in (3, 4)"}}};
  // Another writer's append takes the next version first: the rewrite lands after it.
  ASSERT_EQ(t().append(int_container(20, 1)).value(), 2u);
  RewriteOutcome done = commit_rewrite(t(), commit).value();
  ASSERT_EQ(done.version, std::optional<uint64_t>(3));
  EXPECT_EQ(done.row_count_delta, 0);  // 8 + 2 rows in, 10 out

  const LogEntry e = t().read_log().value().back();
  EXPECT_EQ(e.operation, Operation::Delete);
  EXPECT_EQ(e.data_files_removed, commit.removed);
  EXPECT_EQ(e.data_files_added, (std::vector<std::string>{kept.path, inserted.path}));
  EXPECT_EQ(e.metadata.at("delete.predicate"), "x in (3, 4)");
  const TableSnapshot snap = t().snapshot().value();
  EXPECT_EQ(snap.total_rows, 16);
  EXPECT_EQ(snap.live_files.size(), 4u);

  // The same change again finds its file gone and commits nothing.
  const FileManifest again = stage(0, 8, "again.vesk");
  RewriteOutcome lost = commit_rewrite(t(), {commit.removed, {again}, {}}).value();
  EXPECT_EQ(lost.version, std::nullopt);
  EXPECT_EQ(lost.gone, commit.removed);
  EXPECT_EQ(t().read_log().value().size(), 4u);

  // A removal alone (every row of a file deleted) needs no new file.
  RewriteOutcome dropped = commit_rewrite(t(), {{"data/part-0001.vesk"}, {}, {}}).value();
  EXPECT_EQ(dropped.row_count_delta, -5);
  EXPECT_EQ(t().snapshot().value().total_rows, 11);
}

TEST_F(TableRewrite, RefusesRequestsThatCannotBeRight) {
  ASSERT_EQ(t().append(int_container(0, 4)).value(), 0u);
  FileManifest m = stage(0, 3, "x.vesk");
  FileManifest wrong_size = m;
  wrong_size.file_size_bytes += 1;
  FileManifest outside = m;
  outside.path = "data/../x.vesk";
  const std::vector<RewriteCommit> bad = {
      {{}, {}, {}},                                              // nothing to do
      {{"data/part-0000.vesk", "data/part-0000.vesk"}, {}, {}},  // removed twice
      {{"data/part-0000.vesk"}, {wrong_size}, {}},               // not the staged file
      {{"data/part-0000.vesk"}, {outside}, {}},                  // outside data/
      {{"data/part-0000.vesk"}, {m, m}, {}},                     // added twice
  };
  for (const auto& c : bad) EXPECT_FALSE(commit_rewrite(t(), c).has_value());
  EXPECT_EQ(t().read_log().value().size(), 1u);
}

}  // namespace
