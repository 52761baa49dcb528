// Schema changes: identity assignment, promotion stamping and the checks a new schema must
// pass against its parent before it is committed. The committing operations are
// VeskTable::evolve_schema and VeskTable::evolve_schema_with_options (log.h).
#pragma once

#include "format/error.h"
#include "table/log.h"
#include "table/schema.h"
#include "table/vesk_table.h"

namespace vesk::table {

// The schema a change would commit on top of `snapshot`, or the SchemaEvolution rejection.
// `log_is_empty` tells a fresh table (whose first schema always becomes schema 0) from a log
// that has entries but no schema yet. Nothing is read or written.
Result<TableSchema> prepare_schema_change(const TableSnapshot& snapshot, bool log_is_empty, TableSchema schema,
                                          const EvolveOptions& options);

}  // namespace vesk::table
