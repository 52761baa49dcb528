// A versioned table: a directory of immutable data files and an append-only log of JSON
// entries, one per version. The table object holds only its root path; every operation reads
// the log afresh.
//
// Writers never overwrite each other: a version is claimed by creating its log entry
// exclusively, and a writer that loses the race reads the log again, checks its change against
// the new state and takes the next version. Data files are on stable storage before the entry
// naming them appears, and an entry appears whole or not at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/byte_io.h"
#include "format/error.h"
#include "table/log.h"
#include "table/schema.h"

namespace vesk::table {

class VeskTable {
 public:
  // Creates the root, _vesk_log/ and data/ when missing; the log is not read.
  static Result<VeskTable> open(std::string root);
  // The table at `root`, creating nothing: a missing directory reads as an empty log.
  static VeskTable at(std::string root) { return VeskTable(std::move(root)); }

  const std::string& root() const { return root_; }
  std::string log_dir() const;
  std::string data_dir() const;

  // Every log entry in file-name order; an absent log directory is an empty log.
  Result<std::vector<LogEntry>> read_log() const;
  // Publishes one entry under its version's file name. An existing entry of that version is
  // never replaced: that is an Io error (EEXIST).
  Status write_log_entry(const LogEntry& entry) const;
  // The snapshot at the version of the last entry (0 when the log is empty).
  Result<TableSnapshot> snapshot() const;

  // Writes the container as a new data file and commits an "append" ("create" at version 0)
  // entry for it; returns the version. Concurrent writers each get their own version. The
  // container must decode (checksums included) and fit the current schema: every field
  // present by name, of the field's dtype or one that promotes to it, without nulls under a
  // non-nullable field, and no column the schema lacks (SchemaEvolution otherwise).
  Result<uint64_t> append(ByteSpan container) const;
  Result<std::optional<uint64_t>> current_version() const;
  // The root joined with each live file's relative path, in byte order of those paths.
  Result<std::vector<std::string>> live_files() const;
  Result<std::optional<TableSchema>> current_schema() const;
  // Column name -> field_id of the current schema; a later field of the same name wins.
  Result<std::map<std::string, uint32_t>> field_ids_for_current_schema() const;

  // Schema changes (evolution.cpp). Both validate against the parent schema before writing.
  Result<uint64_t> evolve_schema(TableSchema schema) const;
  Result<uint64_t> evolve_schema_with_options(TableSchema schema, EvolveOptions options) const;

 private:
  explicit VeskTable(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace vesk::table
