// Arrow types stored through types the container has and given back exactly, including the
// intervals pyarrow cannot hold (so no Python test reaches them).
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include "arrow/arrow_util.h"
#include "container/reader.h"
#include "container/writer.h"

namespace vesk {
namespace {

// Returns the finished array; a failed Finish is recorded as a test failure and leaves the result
// null.
std::shared_ptr<arrow::Array> built(arrow::ArrayBuilder& b) {
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

// Writes a one-column batch with nullability, map order and footer checksum recorded, reads it
// back, and requires the schema to match including metadata, the values to match, and the schema
// rebuilt from the footer alone to match the field.
void expect_round_trip(const std::shared_ptr<arrow::Array>& column) {
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("c", column->type())}), column->length(), {column});
  ASSERT_TRUE(batch->ValidateFull().ok()) << batch->ValidateFull().ToString();
  WriterConfig config;
  config.record_nullability = true;
  config.keep_map_order = true;
  config.footer_checksum = true;
  auto bytes = compress_batch(config, *batch);
  ASSERT_TRUE(bytes.has_value()) << column->type()->ToString() << ": " << bytes.error().display();
  auto back = read_container(*bytes);
  ASSERT_TRUE(back.has_value()) << column->type()->ToString() << ": " << back.error().display();
  ASSERT_TRUE((*back)->ValidateFull().ok());
  EXPECT_TRUE((*back)->schema()->Equals(*batch->schema(), true)) << (*back)->schema()->ToString() << "\nagainst\n"
                                                                 << batch->schema()->ToString();
  EXPECT_TRUE((*back)->column(0)->Equals(*column)) << (*back)->column(0)->ToString() << "\nagainst\n"
                                                   << column->ToString();
  // The schema from the footer alone agrees with the data.
  auto footer = parse_footer(*bytes);
  ASSERT_TRUE(footer.has_value());
  EXPECT_TRUE(footer_schema(*footer)->field(0)->Equals(*batch->schema()->field(0)));
}

TEST(ExactTypes, Intervals) {
  arrow::MonthIntervalBuilder months;
  // -2147483647 - 1 is the int32 minimum, written this way because 2147483648 alone is not an int
  // literal.
  ASSERT_TRUE(months.Append(1).ok() && months.AppendNull().ok() && months.Append(-2147483647 - 1).ok());
  expect_round_trip(built(months));

  arrow::DayTimeIntervalBuilder day_time;
  // Day-time values are {days, milliseconds}; a negative day beside a large millisecond count
  // checks that the two halves are stored independently.
  ASSERT_TRUE(day_time.Append({1, 2}).ok() && day_time.AppendNull().ok() && day_time.Append({-5, 86399999}).ok());
  expect_round_trip(built(day_time));

  arrow::MonthDayNanoIntervalBuilder mdn;
  ASSERT_TRUE(mdn.Append({1, 2, 3}).ok() && mdn.AppendNull().ok() &&
              mdn.Append({-1, -2, std::numeric_limits<int64_t>::min()}).ok());
  expect_round_trip(built(mdn));
}

TEST(ExactTypes, ViewsDictionariesAndRuns) {
  arrow::StringViewBuilder views;
  // "a" fits inline in a string view while the longer string exceeds twelve bytes, so both view
  // layouts are stored.
  ASSERT_TRUE(views.Append("a").ok() && views.AppendNull().ok() && views.Append("a string longer than twelve").ok());
  auto view_array = built(views);
  expect_round_trip(view_array);

  // Polars' Categorical: a dictionary of string views with uint32 indices, some values unused.
  arrow::StringViewBuilder dict_values;
  for (const char* v : {"low", "mid", "high", "unused"}) ASSERT_TRUE(dict_values.Append(v).ok());
  arrow::UInt32Builder indices;
  // Indices 2, 0, 2 and a null leave "mid" and "unused" unreferenced, and the dictionary type is
  // ordered, which must survive too.
  ASSERT_TRUE(indices.AppendValues({2, 0, 2}).ok() && indices.AppendNull().ok());
  auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::uint32(), arrow::utf8_view(), true),
                                                 built(indices), built(dict_values));
  ASSERT_TRUE(dict.ok());
  expect_round_trip(*dict);

  // Arrow compute must be initialized before calling run_end_encode by name.
  ASSERT_TRUE(ensure_compute_initialized().has_value());
  arrow::Int64Builder runs;
  ASSERT_TRUE(runs.AppendValues({5, 5, 5, 7}).ok() && runs.AppendNull().ok());
  // Run ends are int16, so the round trip must keep that narrower run-end type.
  arrow::compute::RunEndEncodeOptions options(arrow::int16());
  auto ree = arrow::compute::CallFunction("run_end_encode", {arrow::Datum(built(runs))}, &options);
  ASSERT_TRUE(ree.ok());
  expect_round_trip(ree->make_array());
}

TEST(ExactTypes, UnionsListViewsAndEmptyStructs) {
  arrow::Int8Builder ids;
  ASSERT_TRUE(ids.AppendValues({0, 1, 0}).ok());
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.AppendValues({1, 2, 3}).ok());
  arrow::StringBuilder strings;
  ASSERT_TRUE(strings.Append("a").ok() && strings.AppendNull().ok() && strings.Append("c").ok());
  auto type_ids = built(ids);
  // In a sparse union every child is full length; row 1 selects the strings child, whose value
  // there is null.
  auto sparse = arrow::SparseUnionArray::Make(*type_ids, {built(ints), built(strings)}, {"i", "s"}, {0, 1});
  ASSERT_TRUE(sparse.ok());
  expect_round_trip(*sparse);

  arrow::Int32Builder offsets;
  ASSERT_TRUE(offsets.AppendValues({0, 0, 2}).ok());  // child value 1 selected by no row
  arrow::Int64Builder dense_ints;
  ASSERT_TRUE(dense_ints.AppendValues({10, 20, 99}).ok());
  arrow::StringBuilder dense_strings;
  ASSERT_TRUE(dense_strings.Append("x").ok());
  // Offsets 0, 0, 2 resolve to 10, "x" and 99.
  auto dense = arrow::DenseUnionArray::Make(*type_ids, *built(offsets), {built(dense_ints), built(dense_strings)},
                                            {"n", "t"}, {0, 1});
  ASSERT_TRUE(dense.ok());
  expect_round_trip(*dense);

  arrow::Int32Builder lv_offsets, lv_sizes;
  arrow::Int64Builder lv_values;
  // Offsets 2, 0 with sizes 1, 2 give rows [3] and [1, 2], out of order, which plain lists cannot
  // express.
  ASSERT_TRUE(lv_offsets.AppendValues({2, 0}).ok() && lv_sizes.AppendValues({1, 2}).ok() &&
              lv_values.AppendValues({1, 2, 3}).ok());
  auto list_view = arrow::ListViewArray::FromArrays(*built(lv_offsets), *built(lv_sizes), *built(lv_values));
  ASSERT_TRUE(list_view.ok());
  expect_round_trip(*list_view);

  // A struct with no fields still has length 3, which must come back without any child to carry
  // it.
  auto empty = std::make_shared<arrow::StructArray>(arrow::struct_(arrow::FieldVector{}), 3, arrow::ArrayVector{});
  expect_round_trip(empty);
}

}  // namespace
}  // namespace vesk
