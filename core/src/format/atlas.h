// The container footer ("Atlas"): the block entry table, the column tree as JSON and the
// 16-byte trailer ending in the magic number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/byte_io.h"
#include "format/column_extras.h"
#include "format/dtype.h"
#include "format/error.h"

namespace vesk {

constexpr uint32_t kVeskMagic = 0x56534B32;
constexpr size_t kBlockEntrySize = 61;
constexpr size_t kTrailerSize = 16;
// Bit of the strategy mask that records the writer's u64_only flag.
constexpr uint16_t kU64OnlyFlag = 0x0100;

struct BlockEntry {
  uint64_t offset = 0;
  u128 z_min = 0;
  u128 z_max = 0;
  uint64_t reserved = 0;
  Strategy strategy = Strategy::BitSlab;
  bool u64_only = false;
  uint32_t row_count = 0;
  uint16_t column_id = 0;
  uint32_t checksum = 0;
  DType dtype = DType::UInt64;

  uint16_t strategy_mask() const {
    return static_cast<uint16_t>(strategy_id(strategy) | (u64_only ? kU64OnlyFlag : 0));
  }
  bool operator==(const BlockEntry&) const = default;
};

struct ColumnDescriptor {
  std::string name;
  DType dtype = DType::UInt64;
  std::vector<ColumnDescriptor> children;
  uint16_t column_id = 0;
  std::optional<uint32_t> field_id;
  // Members beyond the five above (validity, exact types, metadata); empty writes none.
  ColumnExtras extras;
  // The values of a dictionary column (the member "dictionary", one descriptor whose leaves
  // no other descriptor lists); the node itself holds the indices.
  std::vector<ColumnDescriptor> dictionary;

  bool operator==(const ColumnDescriptor&) const = default;
};

struct Footer {
  std::vector<BlockEntry> entries;
  std::vector<ColumnDescriptor> columns;
  // Whether the footer carried a checksum (verified by parse_footer).
  bool checksummed = false;
};

// Entry table, schema JSON (omitted for no descriptors) and trailer, to append after the blocks.
Result<Bytes> write_footer(const std::vector<BlockEntry>& entries, const std::vector<ColumnDescriptor>& descriptors);
// Reads only the footer at the end of a container; checks neither block offsets nor checksums.
Result<Footer> parse_footer(ByteSpan container);

// The first difference between two column trees in names, dtype tags, shape or leaf column ids
// (field ids and the order of top-level columns aside: a writer puts cross-grouped columns
// last), described for a message; nothing when they agree. Top-level columns are paired by
// name, repeated names in order of occurrence.
std::optional<std::string> column_tree_difference(const std::vector<ColumnDescriptor>& reference,
                                                  const std::vector<ColumnDescriptor>& other);

// The column tree as compact JSON, and back (used by the footer and by callers that store it).
Result<std::string> descriptors_to_json(const std::vector<ColumnDescriptor>& descriptors);
Result<std::vector<ColumnDescriptor>> descriptors_from_json(std::string_view text);

}  // namespace vesk
