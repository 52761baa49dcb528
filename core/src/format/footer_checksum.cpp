/*
 * Seals and checks a CRC-32 that covers the block entry table and then the footer JSON text, with
 * the result stored inside that same JSON. Both directions find every `"footer_crc32":"`
 * occurrence and compute the CRC over a copy whose digits there are all replaced by the
 * placeholder, so the stored value never feeds into itself. Sealing writes the eight hex digits
 * into each occurrence. Verification requires every occurrence to parse and agree before it
 * compares against the recomputed value.
 */
#include "format/footer_checksum.h"

#include <vector>

#include "format/checksum.h"
#include "format/text_format.h"

namespace vesk {

namespace {

// `"footer_crc32":"` as JSON writes a member: a key cannot contain an unescaped quote, so the
// text occurs only where the member is.
std::string member_prefix() { return "\"" + std::string(kFooterChecksumMember) + "\":\""; }

// Positions of the digits of every occurrence of the member.
std::vector<size_t> digit_positions(std::string_view json) {
  const std::string prefix = member_prefix();
  std::vector<size_t> out;
  // Searching again from at + 1 moves past the current match and finds each later occurrence.
  for (size_t at = json.find(prefix); at != std::string_view::npos; at = json.find(prefix, at + 1))
    out.push_back(at + prefix.size());
  return out;
}

// Works on a copy; an occurrence too close to the end to hold eight characters is left untouched.
uint32_t checksum_with_placeholders(ByteSpan entries, std::string_view json, const std::vector<size_t>& digits) {
  std::string zeroed(json);
  for (size_t p : digits)
    if (p + kFooterChecksumPlaceholder.size() <= zeroed.size())
      zeroed.replace(p, kFooterChecksumPlaceholder.size(), kFooterChecksumPlaceholder);
  // Chained CRC: entries first, seeded with 0, then the zeroed JSON continues from that value, so
  // swapping the order would change the result.
  uint32_t crc = libdeflate_crc32(0, entries.data(), entries.size());
  return libdeflate_crc32(crc, zeroed.data(), zeroed.size());
}

std::string hex8(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  // Fills from the right one nibble at a time, keeping leading zeros: 0x1a2b gives "00001a2b".
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 15];
  return out;
}

bool parse_hex8(std::string_view text, uint32_t& out) {
  // Needs eight digits followed by the closing quote; uppercase digits fail, so "0000ABCD\"" is
  // rejected.
  if (text.size() < 9 || text[8] != '"') return false;
  out = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    // Accumulates most significant digit first: "0000001f" gives 31.
    out = (out << 4) | d;
  }
  return true;
}

}  // namespace

void seal_footer_checksum(ByteSpan entries, std::string& json) {
  const std::vector<size_t> digits = digit_positions(json);
  // Without the member the JSON is left exactly as it was.
  if (digits.empty()) return;
  const std::string value = hex8(checksum_with_placeholders(entries, json, digits));
  // The value has the placeholder's length, so each replacement keeps the later recorded positions
  // valid.
  for (size_t p : digits) json.replace(p, value.size(), value);
}

Status verify_footer_checksum(ByteSpan entries, std::string_view json, bool& present) {
  const std::vector<size_t> digits = digit_positions(json);
  present = !digits.empty();
  // No member means nothing to check: an OK status, with `present` false.
  if (!present) return {};
  uint32_t stored = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    uint32_t v = 0;
    if (!parse_hex8(json.substr(digits[i]), v))
      return fail(CoreError::invalid_file("footer checksum member is not eight lowercase hexadecimal digits"));
    // Every occurrence must carry the same digits as the first.
    if (i > 0 && v != stored)
      return fail(
          CoreError::invalid_file("footer checksum members disagree: " + hex_u32(stored) + " and " + hex_u32(v)));
    stored = v;
  }
  // Uses the same placeholder positions as sealing, so an unchanged footer reproduces the sealed
  // value.
  const uint32_t computed = checksum_with_placeholders(entries, json, digits);
  if (computed != stored)
    return fail(CoreError::invalid_file("footer checksum mismatch: stored " + hex_u32(stored) + ", computed " +
                                        hex_u32(computed) + " (the block table or the column tree is damaged)"));
  return {};
}

}  // namespace vesk
