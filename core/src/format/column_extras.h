// What a column-tree node says beyond the five members every reader knows: validity, nullable
// flags, exact Arrow types, metadata. Written as extra JSON members of the node's descriptor,
// which readers that do not know them ignore; docs/format-extensions.md lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/error.h"

namespace vesk {

// Arrow key-value metadata in its own order (keys may repeat).
using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct ColumnExtras {
  // Column id of a Boolean leaf, listed by no descriptor, holding one value per row of this
  // node: 1 for a valid row, 0 for a null.
  std::optional<uint16_t> validity;
  // The field's nullable flag where it differs from what the node implies (nullable exactly
  // when it has a validity leaf; the items of a list of numbers are nullable by default).
  std::optional<bool> nullable;
  // The Arrow type the node was stored through (e.g. "time32[ms]", "large_list"); empty when
  // the stored type is the field's own.
  std::string type;
  // Decimal precision and scale, where they are not 38 and 10.
  std::optional<int32_t> precision;
  std::optional<int32_t> scale;
  // Time zone of a timestamp.
  std::string tz;
  // Name of the item field of a list of numbers (carried by its "__deltas" leaf) when it is
  // not "item".
  std::optional<std::string> item_name;
  // The field's metadata, extension type name and metadata included.
  KeyValues metadata;
  // The batch's schema metadata; only on the first top-level descriptor.
  KeyValues schema_metadata;
  // A dictionary's ordered flag ("type" is "dictionary"; the values are the descriptor's
  // "dictionary" member).
  bool ordered = false;
  // Run-end-encoded columns are stored decoded; the width of their run ends ("int16",
  // "int32", "int64"). The node's other members describe the values.
  std::string run_ends;
  // Union type codes, in child order ("type" is "sparse_union" or "dense_union").
  std::vector<int32_t> type_codes;
  // Names of a map's entries, key and value fields where they are not "entries", "key" and
  // "value" (always all three), and whether its keys are sorted.
  std::vector<std::string> map_names;
  bool keys_sorted = false;
  // The member "footer_crc32" (every top-level descriptor of a container the file API wrote):
  // the footer checksum of format/footer_checksum.h.
  bool footer_checksum = false;

  bool empty() const { return *this == ColumnExtras{}; }
  bool operator==(const ColumnExtras&) const = default;
};

// Adds the members of `extras` to a descriptor object, after the specified ones.
void extras_to_json(const ColumnExtras& extras, nlohmann::ordered_json& object);
// Reads the members from a descriptor object; absent members stay empty, a member of the wrong
// form is an error text naming it.
std::expected<ColumnExtras, std::string> extras_from_json(const nlohmann::ordered_json& object);

// The "type" texts. Parsed forms hold the kind and, for the sized ones, the size or unit.
enum class StoredAs : uint8_t {
  None,
  Float16,
  Time32,
  Time64,
  Duration,
  FixedSizeBinary,
  Decimal32,
  Decimal64,
  Decimal256,
  Null,
  LargeList,
  FixedSizeList,
  // Top-level columns that the Python import narrowed to 32-bit offsets.
  LargeString,
  LargeBinary,
  // Types added in 0.7: see docs/format-extensions.md, extension set 2.
  StringView,
  BinaryView,
  MonthInterval,
  DayTimeInterval,
  MonthDayNanoInterval,
  ListView,
  LargeListView,
  Dictionary,
  SparseUnion,
  DenseUnion,
  EmptyStruct,
  // Items of a list of numbers, on its "__deltas" leaf.
  Int8,
  Int16,
  Int32,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
};
struct StoredType {
  StoredAs kind = StoredAs::None;
  int32_t unit = 0;  // Time32/Time64/Duration: the arrow::TimeUnit value
  int64_t size = 0;  // FixedSizeBinary width, FixedSizeList length
};
std::optional<StoredType> parse_stored_type(const std::string& text);
std::string stored_type_text(const StoredType& type);

}  // namespace vesk
