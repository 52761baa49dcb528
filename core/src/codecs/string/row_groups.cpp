// Row groups (layout 15): a large column cut into consecutive groups, each a complete string
// block of its own (possibly grouped again), compressed and decoded in parallel. A column stored
// as one block of row groups can also be decoded a window of groups at a time.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <optional>

#include "codecs/string/layouts.h"

namespace vesk::string_compressor {

Result<Bytes> encode_grouped(Strings strings, size_t rows_per_group,
                             const std::function<Result<Bytes>(Strings)>& compress_group) {
  const size_t n = strings.size();
  const size_t groups = (n + rows_per_group - 1) / rows_per_group;
  std::vector<std::optional<Result<Bytes>>> blocks(groups);
  tbb::parallel_for(size_t(0), groups, [&](size_t g) {
    const size_t start = g * rows_per_group;
    blocks[g] = compress_group(strings.subspan(start, std::min(rows_per_group, n - start)));
  });
  BlockSink w = BlockSink::writing();
  w.header(StringLayout::Grouped, n);
  w.u32(static_cast<uint32_t>(groups));
  for (size_t g = 0; g < groups; ++g) {
    if (!*blocks[g]) return fail(blocks[g]->error());
    w.u32(static_cast<uint32_t>(std::min(rows_per_group, n - g * rows_per_group)));
    w.u32(static_cast<uint32_t>((*blocks[g])->size()));
  }
  for (auto& b : blocks) w.bytes(ByteSpan(**b));
  return std::move(w).finish();
}

namespace {

// The row count n of a string block's header, when the block has one.
std::optional<uint32_t> header_rows(ByteSpan block) {
  if (block.size() < kHeaderSize || block[kTagOffset] != tag_byte(BlockTag::String)) return std::nullopt;
  return load_le<uint32_t>(block.data() + kRowsAt);
}

// The row groups of a grouped block and the most strings each may yield.
struct RowGroups {
  std::vector<ByteSpan> blocks;
  std::vector<uint64_t> bounds;
};

Result<RowGroups> read_row_groups(ByteReader& r, uint32_t n, int depth) {
  if (depth >= kMaxGroupDepth) return fail(CoreError::invalid_file("grouped string blocks nested too deeply"));
  VESK_ASSIGN_OR_RETURN(const uint32_t groups, r.u32());
  std::vector<uint32_t> lengths;
  lengths.reserve(std::min<size_t>(groups, r.remaining() / 8));
  for (uint32_t g = 0; g < groups; ++g) {
    VESK_RETURN_IF_ERROR(r.skip(4));  // the group's row count is informational
    VESK_ASSIGN_OR_RETURN(const uint32_t len, r.u32());
    lengths.push_back(len);
  }
  RowGroups out;
  out.blocks.reserve(lengths.size());
  for (uint32_t len : lengths) {
    if (len > r.remaining()) return fail(CoreError::buffer_overflow(uint64_t(r.position()) + len, r.size()));
    VESK_ASSIGN_OR_RETURN(ByteSpan b, r.bytes(len));
    out.blocks.push_back(b);
  }
  // The groups are decoded in parallel, so the block's row count is shared out before any of
  // them starts: each group may yield what its own header says, and together no more than n.
  out.bounds.assign(out.blocks.size(), 0);
  uint64_t announced = 0;
  for (size_t g = 0; g < out.blocks.size(); ++g) {
    out.bounds[g] = header_rows(out.blocks[g]).value_or(0);
    announced += out.bounds[g];
  }
  if (announced > n) return fail(rows_exceed_bound(announced, n));
  return out;
}

// Decodes the groups `window` at a time (in parallel within a window) and hands each window's
// parts to `sink` in row order, with the share of the groups' bytes decoded so far; the first
// failing group in row order reports, whatever the window.
Status decode_row_groups(const RowGroups& groups, bool to_arrow, int depth, size_t window, const PartsSink& sink) {
  const size_t count = groups.blocks.size();
  uint64_t total = 0, consumed = 0;
  for (ByteSpan b : groups.blocks) total += b.size();
  for (size_t first = 0; first < count; first += window) {
    const size_t last = std::min(count, first + window);
    std::vector<std::optional<Result<StringParts>>> decoded(last - first);
    tbb::parallel_for(first, last, [&](size_t g) {
      decoded[g - first] = decode_parts(groups.blocks[g], to_arrow, std::nullopt, groups.bounds[g], depth + 1);
    });
    StringParts parts;
    for (size_t g = first; g < last; ++g) {
      auto& d = decoded[g - first];
      if (!*d) return fail(d->error());
      for (StringValues& v : **d) parts.push_back(std::move(v));
      d.reset();
      consumed += groups.blocks[g].size();
    }
    VESK_RETURN_IF_ERROR(sink(parts, total == 0 ? 1.0 : static_cast<double>(consumed) / static_cast<double>(total)));
  }
  return {};
}

}  // namespace

Result<StringParts> read_grouped(ByteReader& r, uint32_t n, const LayoutRead& read) {
  VESK_ASSIGN_OR_RETURN(RowGroups row_groups, read_row_groups(r, n, read.depth));
  // Every group at once, handed on unjoined: the caller writes them once into wherever they end up.
  StringParts out;
  VESK_RETURN_IF_ERROR(decode_row_groups(row_groups, read.to_arrow, read.depth,
                                         std::max<size_t>(1, row_groups.blocks.size()),
                                         [&](StringParts& parts, double) -> Status {
                                           out = std::move(parts);
                                           return {};
                                         }));
  return out;
}

Status stream_parts(ByteSpan block, bool for_arrow, std::optional<uint16_t> column, uint64_t max_rows,
                    const PartsSink& sink) {
  const bool grouped = block.size() >= kHeaderSize && block[kTagOffset] == tag_byte(BlockTag::String) &&
                       block[kLayoutAt] == layout_byte(StringLayout::Grouped);
  const uint32_t n = grouped ? load_le<uint32_t>(block.data() + kRowsAt) : 0;
  if (!grouped || n == 0 || n > max_rows) {
    // One decode, with the same checks and messages as decode_parts.
    VESK_ASSIGN_OR_RETURN(StringParts parts, decode_parts(block, for_arrow, column, max_rows));
    return sink(parts, 1.0);
  }
  ByteReader r(block);
  VESK_RETURN_IF_ERROR(r.skip(kHeaderSize));
  VESK_ASSIGN_OR_RETURN(RowGroups row_groups, read_row_groups(r, n, 0));
  // Two groups per worker at a time keeps every worker busy while a window is being copied out.
  const size_t window = std::max<size_t>(2, 2 * static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  return decode_row_groups(row_groups, for_arrow, 0, window, sink);
}

}  // namespace vesk::string_compressor
