// Scans of a versioned table: every live file read in turn and brought up to one target schema
// (renames through field ids, permitted widenings by cast, absent fields filled from literal
// defaults or with nulls). Nothing is rewritten.
#pragma once

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "container/reader.h"
#include "format/error.h"
#include "table/log.h"
#include "table/manifest.h"
#include "table/schema.h"
#include "table/vesk_table.h"

namespace vesk::table {

// Reads the file's column `physical_name` and presents it as `output_name`, cast when the
// dtypes differ.
struct DecodeEntry {
  std::string physical_name;
  std::string output_name;
  DType file_dtype = DType::UInt64;
  DType target_dtype = DType::UInt64;
  bool nullable = true;
  bool operator==(const DecodeEntry&) const = default;
};

// A column the file lacks: the default in every row, or nulls without one.
struct FillEntry {
  std::string output_name;
  DType target_dtype = DType::UInt64;
  std::optional<DefaultValue> default_value;
  bool nullable = true;
  bool operator==(const FillEntry&) const = default;
};

using PlanEntry = std::variant<DecodeEntry, FillEntry>;

// How files stamped with one schema id become batches of the target schema.
struct ProjectionPlan {
  std::vector<PlanEntry> entries;  // one per target field, in target order
  // Distinct physical names the Decode entries read, in first-use order.
  std::vector<std::string> file_physical_columns;
};

// The plan for target `target` and a file stamped with `stamped` (null: no stamped schema, so
// every field is filled). Fails on a dtype change that is no permitted promotion and on a
// non-nullable field without default that the stamped schema lacks.
Result<ProjectionPlan> build_projection_plan(const TableSchema& target, const TableSchema* stamped);

// The Arrow type a decoded column of `target` dtype is cast to. Promoted integers land in a
// decimal of scale 0: the reader's own decimal type keeps ten fractional digits, which would
// not leave room for the full int64 and uint64 range.
std::shared_ptr<arrow::DataType> cast_target_type(DType target);

// A column of `rows` rows holding `value` in every row, typed by `target`; a SchemaEvolution
// error when the default does not suit the dtype or overflows it.
Result<std::shared_ptr<arrow::Array>> fill_with_default(const DefaultValue& value, DType target, int64_t rows);

class VeskScan {
 public:
  using Batch = std::shared_ptr<arrow::RecordBatch>;

  // A scan over `files` (taken in the given order) of the table at `root`. `schemas` is the
  // snapshot's schema table by id; `target` the schema every batch is projected to.
  VeskScan(std::optional<TableSchema> target, std::string root, std::vector<FileManifest> files,
           std::map<uint32_t, TableSchema> schemas);
  // Moving a scan while a step runs on it is a programming error (asserted, by throwing, so
  // the moves are not noexcept).
  VeskScan(VeskScan&& other);             // NOLINT(performance-noexcept-move-constructor)
  VeskScan& operator=(VeskScan&& other);  // NOLINT(performance-noexcept-move-constructor)
  VeskScan(const VeskScan&) = delete;
  VeskScan& operator=(const VeskScan&) = delete;

  // The scan of the table's latest version towards its current schema. Only the log is read.
  static Result<VeskScan> create(const VeskTable& table);

  // Takes the next file: none at the end, otherwise its batch or its error. The position moves
  // past the file before it is read, so the call after an error continues with the next file.
  // A call made while another call on the same scan is still running is refused (Internal).
  Result<std::optional<Batch>> next();

  // Files not yet taken.
  uint64_t remaining() const { return files_.size() - std::min<uint64_t>(position_, files_.size()); }
  uint64_t position() const { return position_; }
  const std::optional<TableSchema>& target() const { return target_; }
  const std::vector<FileManifest>& files() const { return files_; }
  // Block filter handed to the reader with every file; a scan starts without one.
  void set_predicate(std::optional<Predicate> predicate) { predicate_ = std::move(predicate); }

  // The cached plan for a stamped schema id (none: files without one), or null.
  std::shared_ptr<const ProjectionPlan> cached_plan(std::optional<uint32_t> schema_id) const;

 private:
  Result<std::shared_ptr<const ProjectionPlan>> plan_for(const FileManifest& manifest);
  Result<Batch> materialize(const ProjectionPlan& plan, const FileManifest& manifest) const;

  std::optional<TableSchema> target_;
  std::string root_;
  std::vector<FileManifest> files_;
  std::map<uint32_t, TableSchema> schemas_;
  uint64_t position_ = 0;
  std::map<std::optional<uint32_t>, std::shared_ptr<const ProjectionPlan>> plans_;
  std::optional<Predicate> predicate_;
  std::atomic<bool> busy_{false};
};

namespace scan_detail {
// Runs inside every step once the step holds its scan, before the file is taken; empty by
// default. Lets tests keep a step in progress (files are regular and never block a read).
void set_step_hook(std::function<void()> hook);
}  // namespace scan_detail

// Starts a scan of the table (see VeskScan::create).
Result<VeskScan> scan(const VeskTable& table);

}  // namespace vesk::table
