// The writer's parts, one file per concern: numeric and decimal columns (write_numeric.cpp),
// string columns and cross-column groups (write_strings.cpp), validity leaves and the storable
// form of a batch (write_validity.cpp); writer.cpp dispatches on the column type, flattens nested
// columns and assembles the container.
#pragma once

#include <arrow/api.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/writer.h"
#include "format/atlas.h"
#include "format/column_extras.h"

namespace vesk::writer_detail {

inline constexpr u128 kFullRange = ~u128{0};

// One block as held before the container is assembled; a shadow (empty payload) shares the
// offset of its group's primary.
struct BlockRecord {
  Bytes payload;
  u128 z_min = 0;
  u128 z_max = 0;
  uint32_t row_count = 0;
  uint32_t checksum = 0;
  uint16_t column_id = 0;
  Strategy strategy = Strategy::SimdLz4;
  DType dtype = DType::UInt64;
  bool u64_only = false;
};
using BlockGroup = std::vector<BlockRecord>;

struct ColumnResult {
  ColumnDescriptor descriptor;
  std::vector<BlockGroup> groups;
  // A cache dictionary trained from this column, to be added after the batch succeeds.
  std::optional<Bytes> trained;
  // Validity of the column's nodes that hold nulls; "validity" members index this list until
  // the leaves are numbered.
  std::vector<std::shared_ptr<arrow::Array>> validity;
};

enum class Kind { Boolean, SmallInt, Timestamp, General, Decimal, String, Nested, Refused };

// The kind of an Arrow type, which decides the path that writes it.
Kind kind_of(const arrow::DataType& type);
// The writer's refusal of a type.
CoreError unsupported(const arrow::DataType& type);

// The first error among results collected in order, or nothing.
template <class T>
const CoreError* first_error(const std::vector<Result<T>>& results) {
  for (const auto& r : results)
    if (!r) return &r.error();
  return nullptr;
}

// ---- numeric columns (write_numeric.cpp) ----

// The blocks of a Boolean, small integer, timestamp or general numeric column.
Result<BlockGroup> numeric_blocks(const arrow::Array& array, Kind kind, DType dtype, uint16_t column_id,
                                  const WriterConfig& config);
// The blocks of a Decimal128 column, one per 65536-row chunk.
Result<BlockGroup> decimal_blocks(const arrow::Array& array, uint16_t column_id, const WriterConfig& config);

// ---- string columns and cross-column groups (write_strings.cpp) ----

// `cache`: the snapshot of the dictionary cache when this column may use it, else null.
Result<ColumnResult> string_column(const std::string& name, const arrow::Array& array, uint16_t column_id, DType dtype,
                                   const WriterConfig& config, const std::map<std::string, Bytes>* cache);

struct CrossGroups {
  std::vector<std::vector<int>> groups;  // member batch positions, each in batch order
  std::map<int, std::vector<std::string_view>> strings;
};
// The cross groups among the batch's byte-string columns.
Result<CrossGroups> select_cross_groups(const arrow::RecordBatch& batch);
// One group's block: a primary record for the first member and a shadow for each further one.
Result<ColumnResult> cross_group_column(const arrow::RecordBatch& batch, const std::vector<int>& members,
                                        const CrossGroups& selection, const WriterConfig& config);

// ---- validity leaves and the storable batch (write_validity.cpp) ----

// The batch as the format stores it: flat columns in their storable form (their members and
// validity kept aside), nested columns as they are (flattening converts them node by node).
struct StoredBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<ColumnExtras> extras;                     // per column; flat columns only
  std::vector<std::shared_ptr<arrow::Array>> validity;  // per column; flat columns only
};
// `as_given`: the schema before an import boundary narrowed column types, or null.
Result<StoredBatch> stored_batch(const WriterConfig& config, const arrow::RecordBatch& batch,
                                 const arrow::Schema* as_given);
// Gives a flat column its members and validity.
void attach_extras(ColumnResult& column, StoredBatch& stored, int c);
// Numbers the validity leaves from `next_id` on, in descriptor order, and compresses them;
// equal validity is stored once and shared.
Result<std::vector<BlockGroup>> validity_leaves(const WriterConfig& config, uint32_t next_id,
                                                std::vector<ColumnDescriptor>& descriptors,
                                                std::vector<std::vector<std::shared_ptr<arrow::Array>>>& validity);
KeyValues schema_key_values(const arrow::Schema& schema);

}  // namespace vesk::writer_detail
