/*
 * Checks that span several footer entries rather than one decoded block. check_shared_offsets
 * sorts the requested entries by offset so that entries sharing a block become neighbours, then
 * allows a shared offset only at a cross-column group and only for distinct column ids.
 * verify_checksums hashes each distinct checksummed offset once, in parallel, bounding each block
 * by the next start of any entry or by footer_start, and then compares every requested entry in
 * index order.
 */
#include "container/block_checks.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "container/leaves.h"
#include "format/checksum.h"
#include "format/text_format.h"

namespace vesk {

Status check_shared_offsets(ByteSpan bytes, const std::vector<BlockEntry>& entries, std::vector<size_t> indices) {
  // Sorting by (offset, column_id, index) makes each set of entries at one offset contiguous, and
  // equal column ids within it adjacent. Comparing neighbours therefore finds every pair: three
  // entries at one offset give the pairs (1st, 2nd) and (2nd, 3rd).
  std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
    return std::tie(entries[a].offset, entries[a].column_id, a) < std::tie(entries[b].offset, entries[b].column_id, b);
  });
  for (size_t k = 1; k < indices.size(); ++k) {
    const size_t i = indices[k - 1], j = indices[k];
    const uint64_t o = entries[i].offset;
    if (entries[j].offset != o) continue;
    // The message always names the smaller index first, whatever the sort order.
    const std::string pair = "blocks " + std::to_string(std::min(i, j)) + " and " + std::to_string(std::max(i, j));
    if (!is_cross_group_at(bytes, o))
      return fail(CoreError::invalid_file(pair + " share offset " + std::to_string(o) +
                                          ", which only the members of a cross-column group block may do"));
    if (entries[i].column_id == entries[j].column_id)
      return fail(CoreError::invalid_file(pair + " both record column_id " + std::to_string(entries[i].column_id) +
                                          " of the cross-column group block at offset " + std::to_string(o)));
  }
  return {};
}

uint64_t footer_start(ByteSpan bytes) {
  if (bytes.size() < kTrailerSize) return bytes.size();
  // The footer length is the 32-bit value 8 bytes before the end. For a 1000-byte container
  // declaring 200, the footer starts at 800. A declared length larger than the container falls
  // back to its end.
  const uint64_t footer_len = load_le<uint32_t>(bytes.data() + bytes.size() - 8);
  return footer_len <= bytes.size() ? bytes.size() - footer_len : bytes.size();
}

Status verify_checksums(ByteSpan bytes, const std::vector<BlockEntry>& entries, std::vector<size_t> indices) {
  std::sort(indices.begin(), indices.end());
  // Duplicate indices are dropped, and so are duplicate offsets below, so a group block recorded
  // by several members is hashed only once.
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::vector<uint64_t> wanted;
  for (size_t i : indices)
    if (entries[i].checksum != 0) wanted.push_back(entries[i].offset);
  if (wanted.empty()) return {};
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<uint64_t> starts;
  starts.reserve(entries.size());
  // Starts come from every entry, not only the requested ones, so a block ends wherever any other
  // block begins.
  for (const BlockEntry& e : entries) starts.push_back(e.offset);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  const uint64_t end_of_blocks = footer_start(bytes);

  std::vector<uint32_t> computed(wanted.size());
  tbb::parallel_for(size_t(0), wanted.size(), [&](size_t k) {
    const uint64_t o = wanted[k];
    if (o >= bytes.size()) return;  // reported by the decoder already
    auto next = std::upper_bound(starts.begin(), starts.end(), o);
    // With starts {0, 100, 250} and the footer at 900, offset 100 is hashed over [100, 250). The
    // last block runs to the footer.
    uint64_t end = next != starts.end() ? std::min(*next, end_of_blocks) : end_of_blocks;
    if (end <= o) end = bytes.size();  // a block inside the footer (forged): up to the end
    computed[k] = crc32(bytes.subspan(static_cast<size_t>(o), static_cast<size_t>(end - o)));
  });
  for (size_t i : indices) {
    const BlockEntry& e = entries[i];
    if (e.checksum == 0) continue;
    // The offset is always present in wanted, because every entry with a nonzero checksum
    // contributed its offset there.
    const size_t k = static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), e.offset) - wanted.begin());
    if (computed[k] != e.checksum)
      return fail(CoreError::invalid_file("block " + std::to_string(i) + " of column_id " +
                                          std::to_string(e.column_id) + " fails its checksum: stored " +
                                          hex_u32(e.checksum) + ", computed " + hex_u32(computed[k])));
  }
  return {};
}

}  // namespace vesk
