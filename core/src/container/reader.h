// The reader: a container back into one Arrow record batch, with block-level predicate
// pushdown, column projection, memory-mapped files and schema-only reads.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "format/atlas.h"

namespace vesk {

struct Predicate;

struct GreaterThan {
  std::string column;
  i128 value = 0;
};
struct LessThan {
  std::string column;
  i128 value = 0;
};
struct Equal {
  std::string column;
  i128 value = 0;
};
struct Between {
  std::string column;
  i128 lo = 0;
  i128 hi = 0;
};
struct EqualStr {
  std::string column;
  std::string value;
};
struct InStr {
  std::string column;
  std::vector<std::string> values;
};
// And and Or own their operands; copying a predicate copies the whole tree.
struct And {
  And(Predicate left, Predicate right);
  And(const And& other);
  And& operator=(const And& other);
  And(And&&) noexcept = default;
  And& operator=(And&&) noexcept = default;
  ~And();
  std::unique_ptr<Predicate> left, right;
};
struct Or {
  Or(Predicate left, Predicate right);
  Or(const Or& other);
  Or& operator=(const Or& other);
  Or(Or&&) noexcept = default;
  Or& operator=(Or&&) noexcept = default;
  ~Or();
  std::unique_ptr<Predicate> left, right;
};

// A predicate tree. "No predicate" is a null `const Predicate*`.
struct Predicate {
  using Node = std::variant<GreaterThan, LessThan, Equal, Between, EqualStr, InStr, And, Or>;
  Node node;

  template <class T>
    requires std::is_constructible_v<Node, T&&>
  Predicate(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit from any variant
};

// Whether a block whose values lie in [z_min, z_max] can hold a row the predicate accepts.
// Column names are not consulted. True for no predicate. The bounds are read through the
// block's dtype_tag: unsigned integers, Boolean and strings as signed 128-bit numbers; signed
// integers, dates, timestamps and decimals as two's complement values of their width; floats
// as the floats they encode, compared exactly with the predicate's integers. Bounds that
// straddle the sign, or hold a NaN, may match anything. Without a dtype: as UInt64.
bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max);
bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max, DType dtype);
bool block_may_match(const Predicate* predicate, const BlockEntry& entry);

// One UInt64 column named `column_name`, not nullable, no rows.
Result<std::shared_ptr<arrow::RecordBatch>> empty_result(const std::string& column_name);

// The whole container as a record batch. When the predicate excludes every block nothing is
// decoded and the empty result is returned; otherwise every column is decoded in full.
// `column_name` names the column of a container without column tree and of an empty result.
Result<std::shared_ptr<arrow::RecordBatch>> decompress_container(ByteSpan bytes, const Predicate* predicate,
                                                                 const std::string& column_name);

// Decodes the leaves of the given top-level descriptors and assembles them, in order.
Result<std::shared_ptr<arrow::RecordBatch>> decode_columns(ByteSpan bytes, const Footer& footer,
                                                           const std::vector<ColumnDescriptor>& descriptors);

// The field a descriptor describes, without decoding.
std::shared_ptr<arrow::Field> field_for(const ColumnDescriptor& descriptor);

// The top-level columns named in `columns`, in container order; the predicate only applies to
// containers without column tree.
Result<std::shared_ptr<arrow::RecordBatch>> decompress_projected(ByteSpan bytes, const Predicate* predicate,
                                                                 const std::vector<std::string>& columns,
                                                                 const std::string& column_name);

// A .vesk file read through a read-only mapping; `columns` projects when given.
Result<std::shared_ptr<arrow::RecordBatch>> decompress_file(const std::string& path, const Predicate* predicate,
                                                            const std::optional<std::vector<std::string>>& columns);

// The schema of a .vesk file from its footer alone.
Result<std::shared_ptr<arrow::Schema>> read_vesk_schema(const std::string& path);

// The schema a footer describes (what read_vesk_schema reports), for footers read by other means.
std::shared_ptr<arrow::Schema> footer_schema(const Footer& footer);

}  // namespace vesk
