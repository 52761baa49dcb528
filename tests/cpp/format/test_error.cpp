/*
 * Checks that each CoreError constructor yields a fixed kind id, display text and debug text. It
 * also checks that an errno-based I/O error shows the operating system's message, that the 128-bit
 * printers handle the extreme values, and that VESK_ASSERT throws an AssertionFailure rather than
 * ending the process.
 */
#include <gtest/gtest.h>

#include <arrow/status.h>

#include "format/error.h"

using namespace vesk;

TEST(CoreError, DisplayTextsOfEveryKind) {
  struct Case {
    CoreError error;
    uint8_t id;
    const char* display;
    const char* debug;
  };
  // 2^64 + 5 = 18446744073709551621 does not fit in 64 bits, so the ValueOverflow text exercises
  // 128-bit printing.
  const u128 big = (u128(1) << 64) + 5;
  Case cases[] = {
      {CoreError::invalid_file("bad"), 0, "invalid vesk file: bad", "InvalidFile(\"bad\")"},
      {CoreError::unsupported_width(65), 1, "unsupported bit width: 65", "UnsupportedWidth(65)"},
      {CoreError::buffer_overflow(27, 10), 2, "buffer overflow: need 27 bytes, have 10",
       "BufferOverflow { needed: 27, have: 10 }"},
      {CoreError::value_overflow(big, 7), 3, "value 18446744073709551621 overflows frame-of-reference slab (width=7)",
       "ValueOverflow { value: 18446744073709551621, width: 7 }"},
      {CoreError::arrow(arrow::Status::Invalid("x")), 4, "arrow error: Invalid: x", "Arrow(\"Invalid: x\")"},
      {CoreError::lz4("oops"), 5, "lz4 error: oops", "Lz4(\"oops\")"},
      {CoreError::unexpected_eof(), 6, "io error: failed to fill whole buffer", "Io(\"failed to fill whole buffer\")"},
      {CoreError::internal("i"), 7, "internal: i", "Internal(\"i\")"},
      {CoreError::schema_evolution("s"), 8, "schema evolution rejected: s", "SchemaEvolution(\"s\")"},
      {CoreError::field_missing("f"), 9, "field missing: f", "FieldMissing(\"f\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind_id(), c.id);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the Arrow wrapper (id 4) and the end-of-file I/O error (id 6) report a source; every
    // other kind in the table must report none.
    EXPECT_EQ(c.error.has_source(), c.id == 4 || c.id == 6) << c.display;
  }
}

TEST(CoreError, IoFromErrno) {
  CoreError e = CoreError::io(2);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.os_errno(), 2);
  EXPECT_EQ(e.display(), "io error: No such file or directory (os error 2)");
}

TEST(CoreError, WideNumbers) {
  EXPECT_EQ(u128_to_string(~u128(0)), "340282366920938463463374607431768211455");
  // Casting 1 << 127 to signed gives the most negative i128, whose magnitude cannot be held in an
  // i128.
  EXPECT_EQ(i128_to_string(static_cast<i128>(u128(1) << 127)), "-170141183460469231731687303715884105728");
  EXPECT_EQ(i128_to_string(-42), "-42");
  EXPECT_EQ(u128_to_string(0), "0");
}

TEST(CoreError, AssertionIsThrownNotFatal) {
  try {
    VESK_ASSERT(1 + 1 == 3, "arithmetic broke");
    // Reached only if the macro let a false condition pass without throwing.
    FAIL() << "no assertion";
  } catch (const AssertionFailure& a) {
    EXPECT_EQ(a.message, "arithmetic broke");
  }
}
