// Forged footers: a footer whose checksum was recomputed after the forgery passes the checksum,
// so what it says must still be checked against itself before anything is read through it.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "container/footer_checks.h"
#include "container/reader.h"
#include "container/writer.h"
#include "format/footer_checksum.h"
#include "test_util.h"

namespace vesk {
namespace {

// id is declared non-nullable, x is null on every seventh row, and the timestamp zone and decimal
// precision give the forgeries below text to edit.
std::shared_ptr<arrow::RecordBatch> sample_batch() {
  arrow::Int64Builder id;
  arrow::Int32Builder x;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), arrow::default_memory_pool());
  arrow::Decimal128Builder d(arrow::decimal128(9, 2));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(id.Append(i).ok());
    EXPECT_TRUE((i % 7 == 0 ? x.AppendNull() : x.Append(i - 50)).ok());
    EXPECT_TRUE(ts.Append(i * 1000).ok());
    EXPECT_TRUE(d.Append(arrow::Decimal128(12345 + i)).ok());
  }
  std::shared_ptr<arrow::Array> a, b, c, e;
  EXPECT_TRUE(id.Finish(&a).ok() && x.Finish(&b).ok() && ts.Finish(&c).ok() && d.Finish(&e).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("x", arrow::int32()),
                               arrow::field("ts", c->type()), arrow::field("d", e->type())});
  return arrow::RecordBatch::Make(schema, 100, {a, b, c, e});
}

Bytes sealed_container() {
  WriterConfig config;
  config.record_nullability = true;
  config.keep_map_order = true;
  config.footer_checksum = true;
  auto bytes = compress_batch(config, *sample_batch());
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// The container with its column tree text changed by `edit`, the checksum recomputed.
Bytes forged(const Bytes& container, const std::function<void(std::string&)>& edit) {
  // The last 16 bytes hold the JSON length, entry count, total footer length and magic; entries of
  // 61 bytes each precede the JSON. With 4 entries and 900 bytes of JSON, entries start at n - 16
  // - 900 - 244.
  const size_t n = container.size();
  const uint32_t s = load_le<uint32_t>(container.data() + n - 16), count = load_le<uint32_t>(container.data() + n - 12);
  const size_t entries_at = n - 16 - s - 61 * static_cast<size_t>(count);
  std::string json(container.begin() + static_cast<std::ptrdiff_t>(n - 16 - s), container.end() - 16);
  edit(json);
  const std::string prefix = "\"footer_crc32\":\"";
  // Each stored footer_crc32 value is blanked to eight zeros before resealing over the entries and
  // edited text.
  for (size_t at = json.find(prefix); at != std::string::npos; at = json.find(prefix, at + 1))
    json.replace(at + prefix.size(), 8, "00000000");
  const ByteSpan entries(container.data() + entries_at, 61 * static_cast<size_t>(count));
  seal_footer_checksum(entries, json);
  Bytes out(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(entries_at + entries.size()));
  out.insert(out.end(), json.begin(), json.end());
  ByteWriter w(16);
  w.u32(static_cast<uint32_t>(json.size()));
  w.u32(count);
  // The footer length covers entries, JSON and this 16-byte trailer, so the trailer fields stay
  // consistent with the edited text.
  w.u32(static_cast<uint32_t>(61 * count + json.size() + 16));
  w.u32(kVeskMagic);
  const Bytes trailer = std::move(w).finish();
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Asserts the text is present, so a forgery that matches nothing fails instead of producing an
// unchanged container.
void replace(std::string& s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << s;
  s.replace(at, from.size(), to);
}

std::string read_error(const Bytes& container) {
  auto batch = read_container(container);
  return batch ? std::string("ok") : batch.error().display();
}

TEST(FooterChecks, TheSealedContainerReadsBack) {
  auto batch = read_container(sealed_container());
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  EXPECT_TRUE((*batch)->Equals(*sample_batch()));
}

TEST(FooterChecks, ForgeriesAreRefusedNamingWhatIsWrong) {
  const Bytes good = sealed_container();
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"validity pointing at a data leaf",
       [](std::string& j) { replace(j, "\"validity\":", "\"validity\":0,\"was\":"); },
       "invalid vesk file: validity leaf 0 is also the data leaf 'id'"},
      {"two leaves sharing an id",
       [](std::string& j) {
         replace(j, "\"name\":\"x\",\"dtype_tag\":6,\"children\":[],\"column_id\":1",
                 "\"name\":\"x\",\"dtype_tag\":6,\"children\":[],\"column_id\":0");
       },
       "invalid vesk file: column id 0 is used by two leaves (the second is 'x')"},
      {"a leaf typed unlike its blocks",
       [](std::string& j) { replace(j, "\"name\":\"id\",\"dtype_tag\":7", "\"name\":\"id\",\"dtype_tag\":3"); },
       "invalid vesk file: block 0 of column 'id' is typed int64, the column uint64"},
      {"not nullable yet holding nulls",
       [](std::string& j) { replace(j, "\"validity\":", "\"nullable\":false,\"validity\":"); },
       "invalid vesk file: column 'x' is declared not nullable but has a validity leaf"},
      {"an unknown zone", [](std::string& j) { replace(j, "\"tz\":\"UTC\"", "\"tz\":\"Not/AZone\""); },
       "invalid vesk file: column 'ts' has the time zone 'Not/AZone', which Arrow cannot locate"},
      {"an impossible offset", [](std::string& j) { replace(j, "\"tz\":\"UTC\"", "\"tz\":\"+99:99\""); },
       "invalid vesk file: column 'ts' has the time zone '+99:99', which Arrow cannot locate"},
      {"precision beyond the type", [](std::string& j) { replace(j, "\"precision\":9", "\"precision\":39"); },
       "invalid vesk file: column 'd' has decimal precision 39, outside 1 to 38"},
      {"values beyond the precision",
       [](std::string& j) { replace(j, "\"precision\":9,\"scale\":2", "\"precision\":3,\"scale\":5"); },
       "invalid vesk file: column 'd': "},
  };
  for (const Case& c : cases) {
    const std::string msg = read_error(forged(good, c.edit));
    // Messages are matched anywhere in the error, so the final case needs only the column prefix
    // ahead of Arrow's own text.
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(FooterChecks, EveryReadPathChecks) {
  const Bytes bad =
      forged(sealed_container(), [](std::string& j) { replace(j, "\"tz\":\"UTC\"", "\"tz\":\"Not/AZone\""); });
  EXPECT_FALSE(read_footer(bad).has_value());
  ReadOptions projected;
  projected.columns = std::vector<std::string>{"id"};
  EXPECT_FALSE(read_container(bad, projected).has_value());
}

}  // namespace
}  // namespace vesk
