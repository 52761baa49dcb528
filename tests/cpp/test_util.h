// Helpers the C++ tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "format/error.h"

namespace vesk::test_util {

// The display of the unexpected end of a block or file.
inline const std::string kEof = "io error: failed to fill whole buffer";

// A failed result of the given kind and display text.
template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& display) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().display(), display);
}

// "ok", or the display text of the error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

}  // namespace vesk::test_util
