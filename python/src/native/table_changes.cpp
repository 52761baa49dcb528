// Row-level changes for the package's table layer: reading one data file of a version under a
// given schema, and the optimistic commit that replaces rewritten files. The planning (which
// files, which rows) is Python's; records cross as the log's own JSON text.
#include "arrow_exchange.h"
#include "native_api.h"

#include <algorithm>

#include "format/json_util.h"
#include "table/rewrite.h"
#include "table/scan.h"

namespace vnative {

namespace {

using vesk::table::VeskTable;

// Parses `text` as strict JSON and converts it with `from_json`. Either failure raises ValueError
// whose message starts with `what`, so the caller can tell which argument was bad. `out` is
// assigned only on success.
template <class T>
bool parse_record(const std::string& text, const char* what,
                  std::expected<T, std::string> (*from_json)(const vesk::json::Json&), T& out) {
  auto parsed = vesk::json::parse_strict(text);
  if (!parsed) return vpy::raise_value(std::string(what) + ": " + parsed.error()), false;
  auto record = from_json(*parsed);
  if (!record) return vpy::raise_value(std::string(what) + ": " + record.error()), false;
  out = std::move(*record);
  return true;
}

PyObject* fn_read_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "manifest_json", "schemas_json", "target_schema_id", "columns"};
    PyObject* a[5];
    // Four of the five arguments are required; `columns` may be left out or passed as None.
    if (!vpy::bind("table_read_file", args, kwargs, names, 4, a)) return nullptr;
    std::string root, manifest_text, schemas_text;
    if (!vpy::to_str(a[0], "root", root) || !vpy::to_str(a[1], "manifest_json", manifest_text) ||
        !vpy::to_str(a[2], "schemas_json", schemas_text))
      return nullptr;
    // PyLong_AsUnsignedLong returns the all-ones value on error, so that value counts as an error
    // only when an exception is also set. A negative or non-int `target_schema_id` raises here.
    const unsigned long target_id = PyLong_AsUnsignedLong(a[3]);
    if (target_id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    std::optional<std::vector<std::string>> columns;
    if (a[4] && a[4] != Py_None) {
      columns.emplace();
      if (!vpy::to_str_list(a[4], "columns", *columns)) return nullptr;
    }
    vesk::table::FileManifest manifest;
    if (!parse_record(manifest_text, "manifest_json", vesk::table::file_manifest_from_json, manifest)) return nullptr;
    auto parsed = vesk::json::parse_strict(schemas_text);
    // Both unparsable text and valid JSON that is not an array end in the same ValueError.
    if (!parsed || !parsed->is_array()) return vpy::raise_value("schemas_json: expected a JSON array of schemas");
    std::map<uint32_t, vesk::table::TableSchema> schemas;
    for (const auto& s : *parsed) {
      auto schema = vesk::table::table_schema_from_json(s);
      if (!schema) return vpy::raise_value("schemas_json: " + schema.error());
      // If two entries share a schema_id, the later one wins.
      schemas.insert_or_assign(schema->schema_id, std::move(*schema));
    }
    auto it = schemas.find(static_cast<uint32_t>(target_id));
    if (it == schemas.end()) return vpy::raise_value("schemas_json holds no schema " + std::to_string(target_id));
    // Works on a copy, so projecting the fields leaves the full schema in `schemas` for the scan
    // to map older files through.
    vesk::table::TableSchema target = it->second;
    // Fields are picked in the order the names are given. A name given twice yields its field
    // twice, and any unknown name raises before anything is read.
    if (columns) {
      std::vector<vesk::table::SchemaField> picked;
      for (const auto& name : *columns) {
        // The last field of a name is the one the name maps to, as in scans.
        auto f = std::find_if(target.fields.rbegin(), target.fields.rend(),
                              [&](const vesk::table::SchemaField& x) { return x.name == name; });
        if (f == target.fields.rend()) return vpy::raise_value("no column '" + name + "' in the table's schema");
        picked.push_back(*f);
      }
      target.fields = std::move(picked);
    }
    // A scan over a list holding just this one manifest, so its first step should be this file's
    // table.
    vesk::table::VeskScan scan(std::move(target), root, {std::move(manifest)}, std::move(schemas));
    // Only this single step runs without the GIL; the scan is not advanced again.
    auto step = vpy::without_gil([&] { return scan.next(); });
    if (!step) return vpy::raise_core(step.error());
    // A scan built from one manifest that ends at once signals an internal inconsistency, so this
    // raises AssertionError rather than returning an empty table.
    if (!*step) return vpy::raise_assertion("table_read_file: a scan of one file yielded nothing");
    return vpy::export_table(**step);
  });
}

// Commits a rewrite that Python planned. It returns a 3-tuple (version or None, list of gone
// paths, row-count delta).
PyObject* fn_commit_rewrite(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"root", "removed", "added_json", "metadata"};
    PyObject* a[4];
    // `metadata` is optional. Left out, it reaches to_metadata as null and adds nothing.
    if (!vpy::bind("table_commit_rewrite", args, kwargs, names, 3, a)) return nullptr;
    std::string root, added_text;
    vesk::table::RewriteCommit commit;
    if (!vpy::to_str(a[0], "root", root) || !vpy::to_str_list(a[1], "removed", commit.removed) ||
        !vpy::to_str(a[2], "added_json", added_text))
      return nullptr;
    // Manifests are appended to `commit.added` in the order of the JSON array.
    if (!to_metadata(a[3], commit.metadata) || !to_manifests(added_text, "added_json", commit.added)) return nullptr;
    // Uses VeskTable::open, the path open_log takes for writes, not VeskTable::at.
    auto opened = VeskTable::open(root);
    if (!opened) return vpy::raise_core(opened.error());
    const VeskTable table = std::move(*opened);
    auto outcome = vpy::without_gil([&] { return vesk::table::commit_rewrite(table, commit); });
    // A failed commit goes through raise_commit, not raise_core, unlike the open just above.
    if (!outcome) return vpy::raise_commit(outcome.error());
    // `gone` holds the removed paths that were no longer live when the commit was tried; it stays
    // empty when the commit went through.
    vpy::Ref gone = vpy::Ref::steal(PyList_New(0));
    if (!gone) return nullptr;
    for (const auto& g : outcome->gone) {
      vpy::Ref s = vpy::Ref::steal(vpy::str_to_py(g));
      if (!s || PyList_Append(gone.get(), s.get()) < 0) return nullptr;
    }
    vpy::Ref version =
        outcome->version ? vpy::Ref::steal(PyLong_FromUnsignedLongLong(*outcome->version)) : vpy::Ref::borrow(Py_None);
    vpy::Ref delta = vpy::Ref::steal(PyLong_FromLongLong(outcome->row_count_delta));
    if (!version || !delta) return nullptr;
    // PyTuple_Pack takes its own reference to each item; the three Refs drop theirs when the
    // lambda returns.
    return PyTuple_Pack(3, version.get(), gone.get(), delta.get());
  });
}

// Stores a (self, args, kwargs) function in the two-argument PyCFunction slot by casting through a
// generic function pointer. METH_KEYWORDS in the table makes CPython call it with all three
// arguments.
template <class F>
constexpr PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

// Ends with the sentinel all_functions in module.cpp stops at.
PyMethodDef kTableChangeFunctions[] = {
    {"table_read_file", as_cfunction(fn_read_file), METH_VARARGS | METH_KEYWORDS,
     "table_read_file(root, manifest_json, schemas_json, target_schema_id, columns=None)\n--\n\n"
     "One live data file (its manifest as JSON) as a pyarrow.Table, projected to the schema\n"
     "target_schema_id of schemas_json (a JSON array of the version's schemas), restricted to\n"
     "the named columns when given."},
    {"table_commit_rewrite", as_cfunction(fn_commit_rewrite), METH_VARARGS | METH_KEYWORDS,
     "table_commit_rewrite(root, removed, added_json, metadata=None)\n--\n\n"
     "Commits a \"delete\" entry removing live files and adding staged ones; returns\n"
     "(version, [], row_count_delta) or, when some removed files are no longer live,\n"
     "(None, those files, 0)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
