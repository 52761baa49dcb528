// Table maintenance for the package's table layer: snapshots and scans at any retained
// version, the history of commits, staging and committing compactions, and vacuum. Records
// cross as the log's own JSON text, which the Python side parses.
#include "arrow_exchange.h"
#include "native_api.h"

#include <arrow/api.h>

#include <algorithm>

#include "arrow/dtype_arrow.h"
#include "format/json_util.h"
#include "table/fs.h"
#include "table/maintenance.h"
#include "table/scan.h"

namespace vnative {

// None or a missing argument leaves `out` untouched. Entries are written into `out`, overwriting
// any key already there. A non-str key or value raises through to_str under the name "metadata",
// and the entries read before it stay in `out`.
bool to_metadata(PyObject* o, std::map<std::string, std::string>& out) {
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    vpy::raise_argument("metadata", "expected a dict of str to str");
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k, v;
    if (!vpy::to_str(key, "metadata", k) || !vpy::to_str(value, "metadata", v)) return false;
    out[k] = v;
  }
  return true;
}

// Appends to `out` without clearing it. On a bad element the manifests before it remain appended
// and ValueError names `name`.
bool to_manifests(const std::string& text, const char* name, std::vector<vesk::table::FileManifest>& out) {
  auto parsed = vesk::json::parse_strict(text);
  if (!parsed || !parsed->is_array()) {
    vpy::raise_value(std::string(name) + ": expected a JSON array of manifests");
    return false;
  }
  for (const auto& m : *parsed) {
    auto manifest = vesk::table::file_manifest_from_json(m);
    if (!manifest) {
      vpy::raise_value(std::string(name) + ": " + manifest.error());
      return false;
    }
    out.push_back(std::move(*manifest));
  }
  return true;
}

namespace {

using vesk::table::LogEntry;
using vesk::table::VeskTable;

// Serializing a record the code built itself should not fail, so a failure is raised as
// AssertionError.
PyObject* raise_json(const std::string& what) { return vpy::raise_assertion("table record to JSON: " + what); }

// Returns a new reference: None for an empty optional, otherwise an int.
PyObject* optional_u64(const std::optional<uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// PyNumber_Index accepts anything with __index__ and refuses floats and strings with a TypeError,
// which gets the argument's name as a prefix. A negative or oversized value raises OverflowError
// from PyLong_AsUnsignedLongLong. None or a missing argument leaves `out` empty.
bool optional_u64_arg(PyObject* o, const char* name, std::optional<uint64_t>& out) {
  if (o == nullptr || o == Py_None) return true;
  vpy::Ref index = vpy::Ref::steal(PyNumber_Index(o));
  if (!index) {
    vpy::prefix_type_error(name);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// The table at `root` and its log; nullptr with an exception set on failure.
struct OpenedLog {
  // Held in an optional because it is filled by either VeskTable::open or VeskTable::at, depending
  // on the caller.
  std::optional<VeskTable> table;
  std::vector<LogEntry> log;
};
// Returns false with an exception set. `create` picks VeskTable::open, used by the writing entry
// points, over VeskTable::at, which the readers use.
bool open_log(PyObject* root_arg, OpenedLog& out, bool create) {
  std::string root;
  if (!vpy::to_str(root_arg, "root", root)) return false;
  if (create) {
    auto t = VeskTable::open(root);
    if (!t) return vpy::raise_core(t.error()), false;
    out.table.emplace(std::move(*t));
  } else {
    // Reading never creates directories: a path that is not a table reads as an empty log.
    auto t = VeskTable::at(root);
    out.table.emplace(std::move(t));
  }
  // For the `at` branch this read is the only call that can fail.
  auto log = out.table->read_log();
  if (!log) return vpy::raise_core(log.error()), false;
  out.log = std::move(*log);
  return true;
}

// The entry index a (version, as_of_ms) request names: the latest when neither is given. An
// empty optional with no exception means "no such time"; a missing version raises ValueError.
bool resolve_index(const std::vector<LogEntry>& log, const std::optional<uint64_t>& version,
                   const std::optional<uint64_t>& as_of_ms, std::optional<size_t>& out) {
  // An empty log gives no index with no error, unless a version was asked for. So a snapshot of a
  // non-table reports null versions instead of raising.
  if (log.empty()) {
    if (version) {
      vpy::raise_value("table has no version " + std::to_string(*version) + ": its log is empty");
      return false;
    }
    return true;
  }
  if (version) {
    // find_version maps a version number to its position, since versions need not start at 0. With
    // versions 5 to 9, asking for 3 raises ValueError naming that range.
    out = vesk::table::find_version(log, *version);
    if (!out) {
      vpy::raise_value("table has no version " + std::to_string(*version) + "; its versions run from " +
                       std::to_string(log.front().version) + " to " + std::to_string(log.back().version));
      return false;
    }
    return true;
  }
  if (as_of_ms) {
    // `version` takes precedence over `as_of_ms` when both are given. An empty result (a time
    // before the first commit) passes through as "no index".
    out = vesk::table::entry_as_of(log, *as_of_ms);
    return true;
  }
  // The latest entry is the last in the log.
  out = log.size() - 1;
  return true;
}

// Builds one JSON object, serializes it compactly and returns it as a Python str for the Python
// side to parse.
PyObject* fn_snapshot(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "version", "as_of_ms"};
    PyObject* a[3];
    if (!vpy::bind("table_snapshot", args, kwargs, names, 1, a)) return nullptr;
    std::optional<uint64_t> version, as_of;
    // Both numbers are checked before the table is touched, so a bad argument never reads the log.
    if (!optional_u64_arg(a[1], "version", version) || !optional_u64_arg(a[2], "as_of_ms", as_of)) return nullptr;
    OpenedLog opened;
    if (!open_log(a[0], opened, false)) return nullptr;
    const auto& log = opened.log;
    std::optional<size_t> index;
    if (!resolve_index(log, version, as_of, index)) return nullptr;

    vesk::json::Json out = vesk::json::Json::object();
    // latest_version comes from the whole log, even when an older version or time was asked for.
    out["latest_version"] = log.empty() ? vesk::json::Json() : vesk::json::Json(log.back().version);
    out["version"] = index ? vesk::json::Json(log[*index].version) : vesk::json::Json();
    vesk::table::TableSnapshot snap;
    std::map<std::string, uint64_t> added;
    if (index) {
      // replay rebuilds the live state up to and including the chosen version.
      snap = vesk::table::replay(log, log[*index].version);
      // added_versions maps each data path to the version that added it.
      added = vesk::table::added_versions(log, *index);
      // The timestamps are indexed like the log, so the chosen entry's position picks its time.
      out["timestamp_ms"] = vesk::table::effective_timestamps(log)[*index];
    } else {
      // With no index `snap` stays default-constructed, so the fields below describe an empty
      // snapshot with timestamp 0.
      out["timestamp_ms"] = 0;
    }
    out["total_rows"] = snap.total_rows;
    const auto current = snap.current_schema_id();
    out["current_schema_id"] = current ? vesk::json::Json(*current) : vesk::json::Json();
    vesk::json::Json schemas = vesk::json::Json::array();
    for (const auto& [id, schema] : snap.schemas) schemas.push_back(vesk::table::to_json(schema));
    out["schemas"] = std::move(schemas);
    out["meta"] = snap.meta ? vesk::table::to_json(*snap.meta) : vesk::json::Json();
    vesk::json::Json files = vesk::json::Json::array();
    // Files come out in the iteration order of `snap.manifests`. A path missing from `added` gets
    // a null added_version.
    for (const auto& [path, manifest] : snap.manifests) {
      vesk::json::Json f = vesk::table::to_json(manifest);
      auto it = added.find(path);
      f["added_version"] = it == added.end() ? vesk::json::Json() : vesk::json::Json(it->second);
      files.push_back(std::move(f));
    }
    out["files"] = std::move(files);
    // Serialization can fail, and that failure surfaces as AssertionError through raise_json.
    auto text = vesk::json::serialize_compact(out);
    if (!text) return raise_json(text.error());
    return vpy::str_to_py(*text);
  });
}

// Returns a list with one 9-tuple per history record, in the order history() yields them.
PyObject* fn_history(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root"};
    PyObject* a[1];
    if (!vpy::bind("table_history", args, kwargs, names, 1, a)) return nullptr;
    OpenedLog opened;
    if (!open_log(a[0], opened, false)) return nullptr;
    const auto records = vesk::table::history(opened.log);
    // Pre-sized list whose slots are filled by PyList_SetItem. If a later step fails, the Ref
    // frees the list, along with any slots filled so far.
    vpy::Ref list = vpy::Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      vpy::Ref meta = vpy::Ref::steal(PyDict_New());
      if (!meta) return nullptr;
      for (const auto& [k, v] : *r.metadata) {
        vpy::Ref value = vpy::Ref::steal(vpy::str_to_py(v));
        // Keys go in through PyDict_SetItemString, so each is taken as a C string.
        if (!value || PyDict_SetItemString(meta.get(), k.c_str(), value.get()) < 0) return nullptr;
      }
      const std::string op(vesk::table::operation_name(r.operation));
      // K is unsigned long long, s# a string with an explicit length, and L signed long long, so a
      // negative row_count_delta survives. O adds a reference to `meta`, whose Ref then drops its
      // own.
      PyObject* t = Py_BuildValue(
          "(KKs#KKLLKO)", static_cast<unsigned long long>(r.version), static_cast<unsigned long long>(r.timestamp_ms),
          op.data(), static_cast<Py_ssize_t>(op.size()), static_cast<unsigned long long>(r.files_added),
          static_cast<unsigned long long>(r.files_removed), static_cast<long long>(r.row_count_delta),
          static_cast<long long>(r.total_rows), static_cast<unsigned long long>(r.live_files), meta.get());
      if (!t) return nullptr;
      // PyList_SetItem steals `t`, so it is not released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}

// --- scans at a version ---------------------------------------------------------------------

PyTypeObject* g_scan_type = nullptr;

// The scan and its target live on the C++ heap; a plain Python object struct only gets raw memory.
struct ScanObject {
  PyObject_HEAD vesk::table::VeskScan* scan;  // null once ended
  // A copy of the projected target kept for the `schema` getter, because the original is moved
  // into the scan.
  std::optional<vesk::table::TableSchema>* target;
};

ScanObject* as_scan(PyObject* o) { return reinterpret_cast<ScanObject*>(o); }

// Deleting a null scan (an ended iteration) does nothing, so dealloc works in both states.
void scan_dealloc(PyObject* self) {
  delete as_scan(self)->scan;
  delete as_scan(self)->target;
  vpy::free_instance(self);
}

// The object is its own iterator, so iterating it twice continues the same scan rather than
// restarting it.
PyObject* scan_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Returning NULL with no exception set signals the end of iteration to CPython.
PyObject* scan_next(PyObject* self) {
  return vpy::guarded([&]() -> PyObject* {
    ScanObject* obj = as_scan(self);
    // An ended scan keeps reporting exhaustion on every later call.
    if (obj->scan == nullptr) return nullptr;
    // A second step started meanwhile from another thread is refused by the scan itself, so the
    // scan cannot end (and be freed) under this one.
    vesk::table::VeskScan* scan = obj->scan;
    auto step = vpy::without_gil([&] { return scan->next(); });
    if (!step) return vpy::raise_core(step.error());
    // At the end the scan is freed at once rather than at dealloc, and `remaining` then reports 0.
    if (!*step) {
      delete obj->scan;
      obj->scan = nullptr;
      return nullptr;
    }
    return vpy::export_table(**step);
  });
}

// Read-only attribute; 0 once the scan has ended.
PyObject* scan_remaining(PyObject* self, void*) {
  const auto* scan = as_scan(self)->scan;
  return PyLong_FromUnsignedLongLong(scan ? scan->remaining() : 0);
}

// The schema the batches have, from the target's dtypes (a decimal widened from an integer
// comes out with scale 0 instead).
PyObject* scan_schema(PyObject* self, void*) {
  return vpy::guarded([&]() -> PyObject* {
    ScanObject* obj = as_scan(self);
    arrow::FieldVector fields;
    // With no target, or a target that holds no schema, the result is a schema with no fields.
    if (obj->target && *obj->target)
      for (const auto& f : (*obj->target)->fields)
        fields.push_back(arrow::field(f.name, vesk::dtype_to_arrow(f.dtype), f.nullable));
    return vpy::export_schema(arrow::schema(std::move(fields)));
  });
}

// Both attributes are read-only: neither has a setter.
PyGetSetDef scan_getset[] = {
    {"remaining", scan_remaining, nullptr, "Files not yet read.", nullptr},
    {"schema", scan_schema, nullptr, "The pyarrow.Schema of the target, or an empty one without a schema.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// no_constructor as tp_new means instances come only from table_scan, which fills both pointers.
PyType_Slot scan_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vpy::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scan_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(scan_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(scan_next)},
    {Py_tp_getset, scan_getset},
    {Py_tp_doc, const_cast<char*>("One pyarrow.Table per live file of a table version, in path order.")},
    {0, nullptr},
};

// A heap type is built from this spec at module init by init_table_types.
PyType_Spec scan_spec = {"veskcompress._native.TableScan", sizeof(ScanObject), 0, Py_TPFLAGS_DEFAULT, scan_slots};

// Resolves the version, replays the log to it, projects the current schema and returns a TableScan
// that reads the live files lazily, one per step.
PyObject* fn_scan(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "version", "columns"};
    PyObject* a[3];
    if (!vpy::bind("table_scan", args, kwargs, names, 1, a)) return nullptr;
    std::optional<uint64_t> version;
    if (!optional_u64_arg(a[1], "version", version)) return nullptr;
    std::optional<std::vector<std::string>> columns;
    if (a[2] && a[2] != Py_None) {
      columns.emplace();
      if (!vpy::to_str_list(a[2], "columns", *columns)) return nullptr;
    }
    OpenedLog opened;
    if (!open_log(a[0], opened, false)) return nullptr;
    std::optional<size_t> index;
    // Scans take no as_of_ms, so only an explicit version or the latest is possible.
    if (!resolve_index(opened.log, version, std::nullopt, index)) return nullptr;
    vesk::table::TableSnapshot snap;
    // An empty log leaves an empty snapshot, which gives a scan with no files and no target.
    if (index) snap = vesk::table::replay(opened.log, opened.log[*index].version);
    std::optional<vesk::table::TableSchema> target;
    // current_schema() returns a pointer that may be null, and only a present schema is copied.
    if (const auto* s = snap.current_schema()) target = *s;
    if (columns) {
      // Naming columns needs a schema to look them up in, so a version with none raises.
      if (!target) return vpy::raise_value("the table has no schema at this version to select columns from");
      std::vector<vesk::table::SchemaField> picked;
      for (const auto& name : *columns) {
        // The last field of a name is the one the name maps to.
        auto it = std::find_if(target->fields.rbegin(), target->fields.rend(),
                               [&](const vesk::table::SchemaField& f) { return f.name == name; });
        if (it == target->fields.rend()) return vpy::raise_value("no column '" + name + "' in the table's schema");
        picked.push_back(*it);
      }
      // The projected target keeps the callers' order, which is the column order of the yielded
      // tables.
      target->fields = std::move(picked);
    }
    std::vector<vesk::table::FileManifest> files;
    files.reserve(snap.manifests.size());
    // Taken in the iteration order of `snap.manifests`, the path order the type's docstring
    // promises.
    for (const auto& [path, m] : snap.manifests) files.push_back(m);
    auto* obj = vpy::alloc_instance<ScanObject>(g_scan_type);
    if (!obj) return nullptr;
    // The copy is made before `target` is moved into the scan below.
    obj->target = new std::optional<vesk::table::TableSchema>(target);
    obj->scan =
        new vesk::table::VeskScan(std::move(target), opened.table->root(), std::move(files), std::move(snap.schemas));
    return reinterpret_cast<PyObject*>(obj);
  });
}

// --- compaction -----------------------------------------------------------------------------

PyObject* fn_stage_file(PyObject*, PyObject* args, PyObject* kwargs) {
  // All three arguments are required.
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "data", "name"};
    PyObject* a[3];
    if (!vpy::bind("table_stage_file", args, kwargs, names, 3, a)) return nullptr;
    std::string name;
    if (!vpy::to_str(a[2], "name", name)) return nullptr;
    BufferView view;
    // The buffer is pinned before the table is opened and stays pinned until return, so the bytes
    // remain valid while staging runs without the GIL.
    if (!view.acquire(a[1], "data")) return nullptr;
    OpenedLog opened;
    // Opened with `create`, so staging into a path that is not yet a table goes through
    // VeskTable::open.
    if (!open_log(a[0], opened, true)) return nullptr;
    const vesk::ByteSpan bytes = view.bytes();
    // Returns (path, hold, row_count, file_size_bytes); `hold` is the temporary name that
    // table_release_staged later takes.
    auto staged = vpy::without_gil([&] { return vesk::table::stage_data_file(*opened.table, bytes, name); });
    if (!staged) return vpy::raise_commit(staged.error());
    return Py_BuildValue("(s#s#KK)", staged->path.data(), static_cast<Py_ssize_t>(staged->path.size()),
                         staged->hold.data(), static_cast<Py_ssize_t>(staged->hold.size()),
                         static_cast<unsigned long long>(staged->row_count),
                         static_cast<unsigned long long>(staged->file_size_bytes));
  });
}

// All four arguments are required.
PyObject* fn_release_staged(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "path", "hold", "abandon"};
    PyObject* a[4];
    if (!vpy::bind("table_release_staged", args, kwargs, names, 4, a)) return nullptr;
    std::string root;
    vesk::table::StagedFile file;
    bool abandon = false;
    if (!vpy::to_str(a[0], "root", root) || !vpy::to_str(a[1], "path", file.path) ||
        !vpy::to_str(a[2], "hold", file.hold) || !vpy::to_bool(a[3], "abandon", abandon))
      return nullptr;
    // Only a temporary name of this table's data directory is ever removed here (staging
    // names them below the real data directory).
    const VeskTable table = VeskTable::at(root);
    // Resolves the real data directory, so the prefix test compares against the same form staging
    // used.
    auto data_dir = vesk::table::real_data_dir(root);
    if (!data_dir) return vpy::raise_core(data_dir.error());
    const std::string prefix = *data_dir + "/";
    // An empty hold skips the check. Otherwise it must lie directly under the data directory and
    // carry a temporary name, or ValueError is raised before anything is removed.
    if (!file.hold.empty() && (!file.hold.starts_with(prefix) ||
                               !vesk::table::fs::is_temp_name(std::string_view(file.hold).substr(prefix.size()))))
      return vpy::raise_value("not a staged file's temporary name: " + file.hold);
    // Abandoning deletes the file itself, so first every log entry is searched for the path, both
    // in its added list and in its manifests.
    if (abandon) {
      // Only a file no version has committed may go.
      auto log = table.read_log();
      if (!log) return vpy::raise_core(log.error());
      for (const auto& e : *log) {
        bool named =
            std::find(e.data_files_added.begin(), e.data_files_added.end(), file.path) != e.data_files_added.end();
        for (const auto& m : e.file_manifests) named = named || m.path == file.path;
        if (named) return vpy::raise_value("not a staged file: " + file.path + " is in the log");
      }
      vesk::table::abandon_staged(table, file);
    } else {
      // Without abandon only the temporary name goes and the staged file stays for a commit.
      vesk::table::release_hold(file);
    }
    Py_RETURN_NONE;
  });
}

// Like table_commit_rewrite but for a compaction. It returns a 2-tuple (version or None, inputs
// that were no longer live).
PyObject* fn_commit_compaction(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "inputs", "outputs_json", "metadata"};
    PyObject* a[4];
    if (!vpy::bind("table_commit_compaction", args, kwargs, names, 3, a)) return nullptr;
    vesk::table::CompactionCommit commit;
    std::string outputs_text;
    if (!vpy::to_str_list(a[1], "inputs", commit.inputs) || !vpy::to_str(a[2], "outputs_json", outputs_text))
      return nullptr;
    if (!to_metadata(a[3], commit.metadata) || !to_manifests(outputs_text, "outputs_json", commit.outputs))
      return nullptr;
    OpenedLog opened;
    // Opened with `create`, as for staging.
    if (!open_log(a[0], opened, true)) return nullptr;
    auto outcome = vpy::without_gil([&] { return vesk::table::commit_compaction(*opened.table, commit); });
    if (!outcome) return vpy::raise_commit(outcome.error());
    std::vector<std::string> gone = outcome->gone;
    vpy::Ref gone_list = vpy::Ref::steal(PyList_New(0));
    if (!gone_list) return nullptr;
    for (const auto& g : gone) {
      vpy::Ref s = vpy::Ref::steal(vpy::str_to_py(g));
      if (!s || PyList_Append(gone_list.get(), s.get()) < 0) return nullptr;
    }
    // optional_u64 gives a new reference, None when nothing was committed.
    vpy::Ref v = vpy::Ref::steal(optional_u64(outcome->version));
    if (!v) return nullptr;
    return PyTuple_Pack(2, v.get(), gone_list.get());
  });
}

// --- paths and restore ----------------------------------------------------------------------

PyObject* fn_data_path(PyObject*, PyObject* args, PyObject* kwargs) {
  // Both arguments are required. Resolution and its errors come from resolve_data_path, as the
  // docstring below describes.
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "path"};
    PyObject* a[2];
    if (!vpy::bind("table_data_path", args, kwargs, names, 2, a)) return nullptr;
    std::string root, path;
    if (!vpy::to_str(a[0], "root", root) || !vpy::to_str(a[1], "path", path)) return nullptr;
    auto resolved = vesk::table::resolve_data_path(root, path);
    if (!resolved) return vpy::raise_core(resolved.error());
    return vpy::str_to_py(*resolved);
  });
}

// The buffer stays pinned across the append, which runs without the GIL; it returns the new
// version.
PyObject* fn_append(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "data"};
    PyObject* a[2];
    if (!vpy::bind("table_append", args, kwargs, names, 2, a)) return nullptr;
    BufferView view;
    if (!view.acquire(a[1], "data")) return nullptr;
    OpenedLog opened;
    if (!open_log(a[0], opened, true)) return nullptr;
    const vesk::ByteSpan bytes = view.bytes();
    auto version = vpy::without_gil([&] { return opened.table->append(bytes); });
    if (!version) return vpy::raise_core(version.error());
    return PyLong_FromUnsignedLongLong(*version);
  });
}

PyObject* fn_restore(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "version"};
    PyObject* a[2];
    if (!vpy::bind("table_restore", args, kwargs, names, 2, a)) return nullptr;
    std::optional<uint64_t> version;
    if (!optional_u64_arg(a[1], "version", version)) return nullptr;
    // Passing None is allowed by optional_u64_arg in general, so the required version is checked
    // here.
    if (!version) return vpy::raise_argument("version", "expected an int");
    OpenedLog opened;
    // Opened without creating; a path that is not a table has an empty log, so resolve_index
    // raises.
    if (!open_log(a[0], opened, false)) return nullptr;
    std::optional<size_t> index;
    // Only checks that the version exists, raising ValueError with the version range; the index
    // itself is not used.
    if (!resolve_index(opened.log, version, std::nullopt, index)) return nullptr;
    const uint64_t v = *version;
    // The result is an optional version, None when the latest state already matches.
    auto outcome = vpy::without_gil([&] { return vesk::table::commit_restore(*opened.table, v); });
    if (!outcome) return vpy::raise_core(outcome.error());
    return optional_u64(*outcome);
  });
}

// --- vacuum ---------------------------------------------------------------------------------

PyObject* str_list(const std::vector<std::string>& items) {
  // Returns a new list reference, or nullptr with an exception set; a partly filled list is freed
  // through its Ref.
  vpy::Ref list = vpy::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = vpy::str_to_py(items[i]);
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// root and retention_ms are required positions, but retention_ms may be None, which leaves
// VacuumOptions' default in place.
PyObject* fn_vacuum(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "retention_ms", "dry_run", "now_ms"};
    PyObject* a[4];
    if (!vpy::bind("table_vacuum", args, kwargs, names, 2, a)) return nullptr;
    std::optional<uint64_t> retention, now;
    vesk::table::VacuumOptions options;
    if (!optional_u64_arg(a[1], "retention_ms", retention) || !optional_u64_arg(a[3], "now_ms", now)) return nullptr;
    // dry_run is read only when given; otherwise the option's default stays.
    if (a[2] && !vpy::to_bool(a[2], "dry_run", options.dry_run)) return nullptr;
    if (retention) options.retention_ms = *retention;
    options.now_ms = now;
    std::string root;
    if (!vpy::to_str(a[0], "root", root)) return nullptr;
    // VeskTable::at, so vacuum never creates a table.
    auto report = vpy::without_gil([&] { return vesk::table::vacuum(VeskTable::at(root), options); });
    if (!report) return vpy::raise_core(report.error());
    // Each N hands over the new reference that optional_u64 or str_list returned; bytes and
    // in_flight are plain unsigned counts.
    return Py_BuildValue("{s:N,s:N,s:N,s:N,s:N,s:K,s:K}", "latest_version", optional_u64(report->latest_version),
                         "retained_from", optional_u64(report->retained_from), "expired", str_list(report->expired),
                         "orphans", str_list(report->orphans), "temp_files", str_list(report->temp_files), "bytes",
                         static_cast<unsigned long long>(report->bytes), "in_flight",
                         static_cast<unsigned long long>(report->in_flight));
  });
}

template <class F>
constexpr PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

// The type is built once and cached across module initializations.
bool init_table_types(PyObject* module) {
  if (!g_scan_type) g_scan_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&scan_spec));
  if (!g_scan_type) return false;
  PyObject* type = reinterpret_cast<PyObject*>(g_scan_type);
  // PyModule_AddObject steals the reference only on success, so the extra reference is taken first
  // and dropped again on failure.
  Py_INCREF(type);
  if (PyModule_AddObject(module, "TableScan", type) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

// Ends with the sentinel all_functions in module.cpp stops at.
PyMethodDef kTableFunctions[] = {
    {"table_snapshot", as_cfunction(fn_snapshot), METH_VARARGS | METH_KEYWORDS,
     "table_snapshot(root, version=None, as_of_ms=None)\n--\n\n"
     "The table at a version (the latest by default, or the newest committed at or before\n"
     "as_of_ms) as JSON text: version, timestamp_ms, latest_version, total_rows,\n"
     "current_schema_id, schemas, meta, and files (manifests with their added_version).\n"
     "version is null when as_of_ms is before the first commit or the log is empty."},
    {"table_history", as_cfunction(fn_history), METH_VARARGS | METH_KEYWORDS,
     "table_history(root)\n--\n\n"
     "One tuple per log entry: (version, timestamp_ms, operation, files_added, files_removed,\n"
     "row_count_delta, total_rows, live_files, metadata)."},
    {"table_scan", as_cfunction(fn_scan), METH_VARARGS | METH_KEYWORDS,
     "table_scan(root, version=None, columns=None)\n--\n\n"
     "A TableScan over the live files of a version, projected to that version's schema\n"
     "(restricted to the named columns, in their order, when given)."},
    {"table_stage_file", as_cfunction(fn_stage_file), METH_VARARGS | METH_KEYWORDS,
     "table_stage_file(root, data, name)\n--\n\n"
     "Writes a data file for a later commit; returns (path, hold, row_count, file_size_bytes)."},
    {"table_release_staged", as_cfunction(fn_release_staged), METH_VARARGS | METH_KEYWORDS,
     "table_release_staged(root, path, hold, abandon)\n--\n\n"
     "Drops a staged file's temporary name; with abandon, the file too."},
    {"table_commit_compaction", as_cfunction(fn_commit_compaction), METH_VARARGS | METH_KEYWORDS,
     "table_commit_compaction(root, inputs, outputs_json, metadata=None)\n--\n\n"
     "Commits a \"compact\" entry replacing live inputs by staged outputs; returns\n"
     "(version, []) or, when inputs are no longer live, (None, those inputs)."},
    {"table_data_path", as_cfunction(fn_data_path), METH_VARARGS | METH_KEYWORDS,
     "table_data_path(root, path)\n--\n\n"
     "The file a log path names, for opening it: its canonical path inside the table's real\n"
     "data directory. A path leaving data/ (as text or through a symbolic link) raises\n"
     "RuntimeError; a missing file raises FileNotFoundError naming it."},
    {"table_append", as_cfunction(fn_append), METH_VARARGS | METH_KEYWORDS,
     "table_append(root, data)\n--\n\n"
     "VeskTable(root).append for container bytes held in any buffer; returns the version."},
    {"table_restore", as_cfunction(fn_restore), METH_VARARGS | METH_KEYWORDS,
     "table_restore(root, version)\n--\n\n"
     "Commits a version whose live files and schema are those of `version`; returns the new\n"
     "version, or None when the latest version already is that state."},
    {"table_vacuum", as_cfunction(fn_vacuum), METH_VARARGS | METH_KEYWORDS,
     "table_vacuum(root, retention_ms, dry_run=False, now_ms=None)\n--\n\n"
     "Deletes (or lists) files no retained version needs and temporary files of writers that\n"
     "are gone; returns a dict."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
