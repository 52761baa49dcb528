/*
 * Checks a proposed table schema against the log and commits it as a SchemaChange entry.
 * prepare_schema_change assigns the schema id and parent, records widened dtypes, then rejects
 * duplicate field ids, non-finite float defaults, new required fields without defaults,
 * unpermitted dtype changes, and unproven nullable-to-required tightening.
 * evolve_schema_with_options reads and replays the log, runs those checks against the latest
 * state, and publishes the schema with updated metadata. When publication loses the version it
 * starts over from a fresh read.
 */
#include "table/evolution.h"

#include <cmath>
#include <set>

namespace vesk::table {

namespace {

std::string quoted_field(const SchemaField& f) {
  // Message label, e.g. "field_id 3 ('price')".
  return "field_id " + std::to_string(f.field_id) + " ('" + f.name + "')";
}

CoreError rejected(std::string message) { return CoreError::schema_evolution(std::move(message)); }

// Proves from the manifests that no live file holds a null for field `f`.
Status prove_no_nulls(const TableSnapshot& snapshot, const SchemaField& f) {
  const std::string id = std::to_string(f.field_id);
  for (const auto& [path, manifest] : snapshot.manifests) {
    // A file with no schema_id, or one naming a schema absent from the snapshot, fails the proof.
    const TableSchema* stamped = manifest.schema_id ? snapshot.schema(*manifest.schema_id) : nullptr;
    if (stamped == nullptr)
      return fail(rejected("null-tightening proof failed: file '" + path +
                           "' has no stamped schema_id, so we cannot reason about its null counts for field_id " + id));
    // The field is looked up in the file's own schema, so stats are found under the name it had
    // when written.
    const SchemaField* h = stamped->field_by_id(f.field_id);
    if (h == nullptr) {
      // Rows of such a file are filled with the default, which is never null.
      if (f.default_value) continue;
      return fail(rejected("null-tightening proof failed: file '" + path + "' was written before field_id " + id +
                           " ('" + f.name + "') existed and the field has no non-null default to fill with"));
    }
    const ColumnStats* stats = stats_for_field(manifest, f.field_id, h->name);
    if (stats == nullptr)
      return fail(rejected("null-tightening proof failed: file '" + path + "' has no column_stats for '" + h->name +
                           "' (field_id " + id +
                           "); populate the manifest via VeskTable::append_with_manifest or re-derive stats before "
                           "retrying"));
    // Any null recorded in any live file rejects the change.
    if (stats->null_count > 0) {
      const std::string n = std::to_string(stats->null_count);
      return fail(rejected("null-tightening proof failed: file '" + path + "' reports null_count=" + n + " for '" +
                           h->name + "' (field_id " + id + "); tightening would drop or misread " + n + " rows"));
    }
  }
  // Passing means every manifest was checked; with no manifests the proof holds trivially.
  return {};
}

}  // namespace

Result<TableSchema> prepare_schema_change(const TableSnapshot& snapshot, bool log_is_empty, TableSchema s,
                                          const EvolveOptions& options) {
  // Identity: a new schema always gets an id above every recorded one.
  if (auto highest = snapshot.highest_schema_id()) {
    // Ids at or below the highest are bumped: highest 4 and a requested 2 give 5, while a
    // requested 7 is kept.
    if (s.schema_id <= *highest) {
      // Guards the + 1 below from wrapping to 0.
      if (*highest == UINT32_MAX)
        return fail(rejected("schema_id " + std::to_string(*highest) +
                             " is the highest possible; no later schema_id can be assigned"));
      s.schema_id = *highest + 1;
    }
    // A caller-given parent is kept; otherwise the newest schema becomes the parent.
    if (!s.parent_schema_id) s.parent_schema_id = highest;
  } else if (log_is_empty) {
    // The very first schema of an empty log is always id 0 with no parent.
    s.schema_id = 0;
    s.parent_schema_id.reset();
  }

  // A parent id not found in the snapshot gives nullptr, and the parent checks below are then
  // skipped.
  const TableSchema* parent = s.parent_schema_id ? snapshot.schema(*s.parent_schema_id) : nullptr;

  // Record where each widened field came from.
  if (parent != nullptr) {
    for (auto& f : s.fields) {
      const SchemaField* g = parent->field_by_id(f.field_id);
      // Records the origin only for a permitted change, and leaves a promoted_from the caller
      // already set.
      if (g != nullptr && g->dtype != f.dtype && is_permitted_promotion(g->dtype, f.dtype) && !f.promoted_from)
        f.promoted_from = PromotedFrom{parent->schema_id, g->dtype};
    }
  }

  std::set<uint32_t> seen;
  // Duplicate ids are rejected even when no parent exists.
  for (const auto& f : s.fields)
    if (!seen.insert(f.field_id).second)
      return fail(rejected("field_id " + std::to_string(f.field_id) + " appears more than once in new schema"));

  // The log writes a non-finite float as null, which no longer reads back as a default: such an
  // entry would make the whole table unreadable.
  for (const auto& f : s.fields) {
    if (f.default_value && f.default_value->kind() == DefaultValue::Kind::Float &&
        !std::isfinite(std::get<double>(f.default_value->value)))
      return fail(rejected(quoted_field(f) + ": literal default " + f.default_value->display() +
                           " is not a finite number and cannot be recorded in the log"));
  }

  // Without a parent only the id, duplicate and default checks apply.
  if (parent == nullptr) return s;

  for (const auto& f : s.fields) {
    const SchemaField* g = parent->field_by_id(f.field_id);
    if (g == nullptr) {
      // A field new relative to the parent must be nullable or have a default.
      if (f.nullable || f.default_value) continue;
      return fail(
          rejected(quoted_field(f) +
                   ": new non-nullable field requires a literal default so pre-existing files can be read back"));
    }
    if (g->dtype != f.dtype && !is_permitted_promotion(g->dtype, f.dtype))
      return fail(rejected(quoted_field(f) + ": dtype change " + std::string(dtype_variant_name(g->dtype)) +
                           " \u2192 " + std::string(dtype_variant_name(f.dtype)) +
                           " is not a permitted promotion; narrowing and cross-family changes require a rewrite (see "
                           "Phase 2 mutations)"));
    if (g->nullable && !f.nullable) {
      if (!options.allow_null_tightening)
        return fail(rejected(quoted_field(f) +
                             ": nullable\u2192non-nullable tightening requires EvolveOptions::with_null_tightening() "
                             "plus manifest-derived null_count proof"));
      // The null proof runs only after the caller opted in through the options.
      VESK_RETURN_IF_ERROR(prove_no_nulls(snapshot, f));
    }
  }
  return s;
}

Result<uint64_t> VeskTable::evolve_schema(TableSchema schema) const {
  // Default options, so null tightening is refused.
  return evolve_schema_with_options(std::move(schema), EvolveOptions{});
}

// By value as declared for callers; each retry hands prepare_schema_change its own copy.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Result<uint64_t> VeskTable::evolve_schema_with_options(TableSchema schema, EvolveOptions options) const {
  // A writer that loses its version to another commit starts over: the checks must hold
  // against the schema that actually precedes this entry.
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::vector<LogEntry> log, read_log());
    VESK_ASSIGN_OR_RETURN(uint64_t version, log_detail::next_version(log));
    // Replays up to the last entry's version, or 0 for an empty log.
    const TableSnapshot snap = replay(log, log.empty() ? 0 : log.back().version);
    // Passes a copy, so each retry starts again from the caller's schema rather than one changed
    // by an earlier attempt.
    VESK_ASSIGN_OR_RETURN(TableSchema committed, prepare_schema_change(snap, log.empty(), schema, options));

    // Without recorded metadata a fresh one is created; either way it now points at the committed
    // schema id.
    TableMeta meta = snap.meta ? *snap.meta : new_table_meta();
    meta.current_schema_id = committed.schema_id;

    LogEntry entry;
    entry.version = version;
    entry.timestamp_ms = log_detail::now_ms();
    entry.operation = Operation::SchemaChange;
    // The entry carries the schema first, then the metadata naming it.
    entry.actions.emplace_back(std::move(committed));
    entry.actions.emplace_back(std::move(meta));
    VESK_ASSIGN_OR_RETURN(bool published, log_detail::try_publish(*this, entry));
    // An unpublished entry means another commit took the version, so the loop reads the log again
    // and redoes every check.
    if (published) return version;
  }
}

}  // namespace vesk::table
