// The reader: a container back into one Arrow record batch, with block-level predicate
// pushdown, column projection, memory-mapped files and schema-only reads.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/predicate.h"
#include "format/atlas.h"

namespace vesk {

// Everything a read may be asked for, in one place.
struct ReadOptions {
  // Tested against every block's stored bounds before anything is decoded: when no block can
  // hold a matching row, the read returns the empty result; otherwise every requested column
  // is decoded in full (rows are never filtered here). Not consulted by a projected read of a
  // container with a column tree, which returns the named columns whatever their blocks hold.
  const Predicate* predicate = nullptr;
  // The top-level columns to read, by name, returned in container order (names that match
  // nothing are ignored); none for every column. Ignored by a container without column tree.
  std::optional<std::vector<std::string>> columns = std::nullopt;
  // Names the column of a container without column tree and of an empty result.
  std::string column_name = "value";
};

// A container held in memory (or mapped by the caller) as a record batch.
Result<std::shared_ptr<arrow::RecordBatch>> read_container(ByteSpan bytes, const ReadOptions& options = {});

// A .vesk file read through a read-only mapping: only the footer and the blocks the read decodes
// are paged in.
Result<std::shared_ptr<arrow::RecordBatch>> read_container_file(const std::string& path,
                                                                const ReadOptions& options = {});

// One UInt64 column named `column_name`, not nullable, no rows.
Result<std::shared_ptr<arrow::RecordBatch>> empty_result(const std::string& column_name);

// Decodes the leaves of the given top-level descriptors and assembles them, in order.
Result<std::shared_ptr<arrow::RecordBatch>> decode_columns(ByteSpan bytes, const Footer& footer,
                                                           const std::vector<ColumnDescriptor>& descriptors);

// The field a descriptor describes, without decoding.
std::shared_ptr<arrow::Field> field_for(const ColumnDescriptor& descriptor);

// The schema of a .vesk file from its footer alone.
Result<std::shared_ptr<arrow::Schema>> read_vesk_schema(const std::string& path);

// The schema a footer describes (what read_vesk_schema reports), for footers read by other means.
std::shared_ptr<arrow::Schema> footer_schema(const Footer& footer);

}  // namespace vesk
