/*
 * Exercises the optional CRC32 seal on footers. write_footer, given columns marked
 * footer_checksum, fills the footer_crc32 member, and parse_footer verifies it and sets
 * checksummed. Writing the parsed entries and columns again must reproduce the same bytes. Single
 * bit flips in the covered region, disagreeing or malformed checksum members, and a trailer whose
 * counts contradict the footer length must all be refused with specific messages.
 */
#include <gtest/gtest.h>

#include "format/atlas.h"
#include "format/footer_checksum.h"
#include "test_util.h"

namespace vesk {
namespace {

// Builds one leaf column descriptor; `sealed` sets extras.footer_checksum, which here makes
// write_footer seal the footer.
ColumnDescriptor leaf(const std::string& name, DType dtype, uint16_t id, bool sealed) {
  ColumnDescriptor d;
  d.name = name;
  d.dtype = dtype;
  d.column_id = id;
  d.extras.footer_checksum = sealed;
  return d;
}

Bytes sealed_footer() {
  BlockEntry e;
  e.offset = 0;
  e.row_count = 3;
  e.column_id = 0;
  e.dtype = DType::Int64;
  auto footer = write_footer({e}, {leaf("a", DType::Int64, 0, true), leaf("b", DType::Utf8, 1, true)});
  EXPECT_TRUE(footer.has_value());
  return *footer;
}

TEST(FooterChecksum, SealedFootersParseAndSayTheyAreSealed) {
  const Bytes footer = sealed_footer();
  const std::string text(footer.begin(), footer.end());
  // The failure message calls this all-zero text the placeholder; finding it would mean
  // write_footer never filled in the checksum.
  EXPECT_EQ(text.find("\"footer_crc32\":\"00000000\""), std::string::npos) << "the placeholder was not sealed";
  auto parsed = parse_footer(footer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_TRUE(parsed->checksummed);
  EXPECT_TRUE(parsed->columns[0].extras.footer_checksum);
  // Written again, the footer is the same bytes.
  auto again = write_footer(parsed->entries, parsed->columns);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, footer);
}

TEST(FooterChecksum, AnyChangedByteOfEntriesOrTreeIsDamage) {
  const Bytes footer = sealed_footer();
  // Only the bytes before the trailer are flipped; the last kTrailerSize bytes are left out of the
  // loop.
  const size_t covered = footer.size() - kTrailerSize;
  size_t refused = 0, unchanged = 0;
  for (size_t i = 0; i < covered; ++i) {
    // Flipping the lowest and the highest bit of each byte gives two damaged copies per byte, and
    // every copy must be refused, so refused must reach covered * 2.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes bad = footer;
      bad[i] ^= flip;
      auto parsed = parse_footer(bad);
      if (!parsed) {
        ++refused;
        continue;
      }
      ++unchanged;
    }
  }
  EXPECT_EQ(unchanged, 0u);
  EXPECT_EQ(refused, covered * 2);
}

TEST(FooterChecksum, MessagesNameTheFault) {
  Bytes bad = sealed_footer();
  bad[10] ^= 1;  // inside the first entry's z_min
  ASSERT_EQ(parse_footer(bad).error().kind(), ErrorKind::InvalidFile);
  const std::string msg = parse_footer(bad).error().display();
  EXPECT_NE(msg.find("invalid vesk file: footer checksum mismatch: stored 0x"), std::string::npos) << msg;

  // Members that disagree, or digits that are not hexadecimal.
  Bytes footer = sealed_footer();
  std::string text(footer.begin(), footer.end());
  // The text "footer_crc32":" is 16 characters long, so `at` points at the first hex digit of the
  // stored value.
  const auto at = text.find("\"footer_crc32\":\"") + 16;
  Bytes other = footer;
  // Replaces one digit with a different lowercase hex letter; the parser reports this as
  // disagreeing checksum members, not as a plain mismatch.
  other[at] = other[at] == 'a' ? 'b' : 'a';
  EXPECT_NE(parse_footer(other).error().display().find("footer checksum members disagree"), std::string::npos);
  Bytes upper = footer;
  // 'G' is not a lowercase hexadecimal digit, so the format check fails before any comparison.
  upper[at] = 'G';
  EXPECT_NE(parse_footer(upper).error().display().find("not eight lowercase hexadecimal digits"), std::string::npos);
}

TEST(FooterChecksum, FootersWithoutItParseAsBefore) {
  BlockEntry e;
  e.dtype = DType::Int64;
  auto footer = write_footer({e}, {leaf("a", DType::Int64, 0, false)});
  ASSERT_TRUE(footer.has_value());
  const std::string text(footer->begin(), footer->end());
  EXPECT_EQ(text.find("footer_crc32"), std::string::npos);
  auto parsed = parse_footer(*footer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->checksummed);
}

TEST(FooterChecksum, FooterLengthMustMatchItsParts) {
  // Zeroing the entry count and schema length must not leave a valid empty container.
  Bytes footer = sealed_footer();
  const size_t t = footer.size() - kTrailerSize;
  // Zeroes the first eight trailer bytes, which the expected message shows to be the entry count
  // and the schema length; the footer's real length then contradicts them.
  for (size_t k = 0; k < 8; ++k) footer[t + k] = 0;
  auto parsed = parse_footer(footer);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().display().find("does not match 0 block entries and a schema of 0 bytes"), std::string::npos)
      << parsed.error().display();
}

}  // namespace
}  // namespace vesk
