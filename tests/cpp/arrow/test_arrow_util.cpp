/*
 * Checks that `make_row_index` builds a null-free Int64 array holding 0 through n − 1, and that it
 * refuses a negative length.
 */
#include <gtest/gtest.h>

#include "arrow/arrow_util.h"

TEST(ArrowUtil, RowIndexBuildsAnArrowArray) {
  auto array = vesk::make_row_index(1000);
  ASSERT_TRUE(array.has_value());
  ASSERT_EQ((*array)->length(), 1000);
  ASSERT_EQ((*array)->type_id(), arrow::Type::INT64);
  auto ints = std::static_pointer_cast<arrow::Int64Array>(*array);
  EXPECT_EQ(ints->Value(0), 0);
  EXPECT_EQ(ints->Value(999), 999);
  EXPECT_EQ((*array)->null_count(), 0);
  EXPECT_FALSE(vesk::make_row_index(-1).has_value());
}
