/*
 * Validates a parsed footer against itself before any block is decoded. A Checker walks each
 * column tree depth-first, applying per-node rules and collecting the ids of non-container leaves
 * and of validity leaves. validate_footer then rejects an id used as both, and checks every block
 * entry's dtype against the leaf its column_id names. read_footer chains parsing and validation.
 */
#include "container/footer_checks.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <set>
#include <unordered_map>

#include "arrow/arrow_util.h"
#include "arrow/restore.h"
#include "container/leaves.h"

namespace vesk {

namespace {

bool is_container(DType d) {
  return d == DType::StructContainer || d == DType::ListContainer || d == DType::MapContainer;
}

// Maximum decimal digits by stored width: 9 for 32-bit, 18 for 64-bit and 76 for 256-bit. Anything
// else, including an unparsable or absent stored type, gets 38.
int32_t max_precision(const ColumnExtras& extras) {
  auto stored = parse_stored_type(extras.type);
  switch (stored ? stored->kind : StoredAs::None) {
    case StoredAs::Decimal32:
      return 9;
    case StoredAs::Decimal64:
      return 18;
    case StoredAs::Decimal256:
      return 76;
    default:
      return 38;
  }
}

struct Checker {
  // Maps a data leaf id to the first descriptor seen with it; a second leaf with that id fails in
  // node.
  std::unordered_map<uint16_t, const ColumnDescriptor*> data_leaves;
  // A set, so a validity id named by several nodes is kept once without error.
  std::set<uint16_t> validity;

  // path is the dotted name from the top-level column. top is true only for the footer's own
  // columns.
  Status node(const ColumnDescriptor& d, const std::string& path, bool top) {
    const ColumnExtras& x = d.extras;
    if (x.footer_checksum && !top)
      return fail(CoreError::invalid_file("column '" + path + "' carries the footer checksum below the top level"));
    if (x.validity) {
      if (x.nullable && !*x.nullable)
        return fail(CoreError::invalid_file("column '" + path + "' is declared not nullable but has a validity leaf"));
      validity.insert(*x.validity);
    }
    if (!x.tz.empty() && !arrow_knows_zone(x.tz))
      return fail(
          CoreError::invalid_file("column '" + path + "' has the time zone '" + x.tz + "', which Arrow cannot locate"));
    if (x.precision || x.scale) {
      // A missing precision counts as 38. So a Decimal32 column that records only a scale fails,
      // because 38 exceeds 9.
      const int32_t p = x.precision.value_or(38), limit = max_precision(x);
      if (p < 1 || p > limit)
        return fail(CoreError::invalid_file("column '" + path + "' has decimal precision " + std::to_string(p) +
                                            ", outside 1 to " + std::to_string(limit)));
    }
    // Container nodes are not recorded, so their ids never collide here with a leaf's.
    if (!is_container(d.dtype)) {
      if (!data_leaves.emplace(d.column_id, &d).second)
        return fail(CoreError::invalid_file("column id " + std::to_string(d.column_id) +
                                            " is used by two leaves (the second is '" + path + "')"));
    }
    // Children are checked depth-first with paths such as "a.b". The first error stops the walk.
    for (const ColumnDescriptor& c : d.children) VESK_RETURN_IF_ERROR(node(c, path + "." + c.name, false));
    return {};
  }
};

}  // namespace

Status validate_footer(const Footer& footer) {
  Checker check;
  for (const ColumnDescriptor& d : footer.columns) VESK_RETURN_IF_ERROR(check.node(d, d.name, true));
  // Run after the whole tree is walked, because a validity leaf can be met before or after the
  // data leaf reusing its id.
  for (uint16_t id : check.validity)
    if (check.data_leaves.contains(id))
      return fail(CoreError::invalid_file("validity leaf " + std::to_string(id) + " is also the data leaf '" +
                                          check.data_leaves.at(id)->name + "'"));
  for (size_t i = 0; i < footer.entries.size(); ++i) {
    const BlockEntry& e = footer.entries[i];
    // An entry whose id is neither a data leaf nor a validity leaf passes this loop unchecked.
    if (auto it = check.data_leaves.find(e.column_id); it != check.data_leaves.end()) {
      if (e.dtype != it->second->dtype)
        return fail(CoreError::invalid_file("block " + std::to_string(i) + " of column '" + it->second->name +
                                            "' is typed " + std::string(dtype_text_name(e.dtype)) + ", the column " +
                                            std::string(dtype_text_name(it->second->dtype))));
    } else if (check.validity.contains(e.column_id) && e.dtype != DType::Boolean) {
      return fail(CoreError::invalid_file("block " + std::to_string(i) + " of validity leaf " +
                                          std::to_string(e.column_id) + " is typed " +
                                          std::string(dtype_text_name(e.dtype)) + ", not bool"));
    }
  }
  return {};
}

Result<Footer> read_footer(ByteSpan container) {
  VESK_ASSIGN_OR_RETURN(Footer footer, parse_footer(container));
  VESK_RETURN_IF_ERROR(validate_footer(footer));
  return footer;
}

}  // namespace vesk
