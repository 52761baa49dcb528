// Module functions that run the compression pipelines: compress, decompress, decompress_file
// and read_vesk_schema.
#include "arrow_exchange.h"
#include "buffers.h"
#include "module_api.h"
#include "predicates.h"

#include <arrow/api.h>

#include "container/reader.h"
#include "container/writer.h"

namespace vpy {

namespace {

// Rebuilds the Python-side tree as a core predicate, recursing through both children of And and
// Or; e.g. (col("a") > 1) & (col("b") < 5) becomes And(GreaterThan{a, 1}, LessThan{b, 5}).
vesk::Predicate to_core(const PredicateValue& v) {
  using K = PredicateValue::Kind;
  switch (v.kind) {
    case K::GreaterThan:
      return vesk::GreaterThan{v.column, v.value};
    case K::LessThan:
      return vesk::LessThan{v.column, v.value};
    case K::Equal:
      return vesk::Equal{v.column, v.value};
    case K::Between:
      return vesk::Between{v.column, v.value, v.hi};
    case K::EqualStr:
      return vesk::EqualStr{v.column, v.text};
    case K::InStr:
      return vesk::InStr{v.column, v.texts};
    case K::And:
      return vesk::And(to_core(*v.left), to_core(*v.right));
    case K::Or:
      return vesk::Or(to_core(*v.left), to_core(*v.right));
    case K::None:
      break;
  }
  // Never built from Python; a predicate that accepts every block stands in for it.
  return vesk::EqualStr{v.column, {}};
}

}  // namespace

// Leaves out untouched when no predicate is given, so callers start from an empty optional; a
// Predicate of kind None also leaves it empty.
bool predicate_argument(PyObject* o, std::optional<vesk::Predicate>& out) {
  if (o == nullptr || o == Py_None) return true;
  if (!is_predicate(o)) {
    raise_argument("predicate", "'" + type_name(o) + "' object cannot be converted to 'Predicate'");
    return false;
  }
  if (predicate_value(o).kind != PredicateValue::Kind::None) out.emplace(to_core(predicate_value(o)));
  return true;
}

namespace {
// The read options take a nullable pointer; it stays valid because each caller's optional outlives
// the read it is passed to.
const vesk::Predicate* ptr(const std::optional<vesk::Predicate>& p) { return p ? &*p : nullptr; }
}  // namespace

// Converts and checks the predicate while holding the GIL, releases the GIL only for the read, and
// holds it again while building the pyarrow table.
PyObject* decompress_to_table(vesk::ByteSpan bytes, PyObject* predicate, const std::string& column_name) {
  std::optional<vesk::Predicate> pred;
  if (!predicate_argument(predicate, pred)) return nullptr;
  auto batch =
      without_gil([&] { return vesk::read_container(bytes, {.predicate = ptr(pred), .column_name = column_name}); });
  if (!batch) return raise_core(batch.error());
  return export_table(*batch);
}

PyObject* fn_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Only table is required; the other three may also come by keyword, and a None given for any
    // of them fails the type check rather than selecting the default.
    static const char* const names[] = {"table", "strategy", "profile", "u64_only"};
    PyObject* a[4];
    if (!bind("compress", args, kwargs, names, 1, a)) return nullptr;
    std::string strategy_name = "auto", profile_name = "speed";
    bool u64_only = false;
    if (a[1] && !to_str(a[1], "strategy", strategy_name)) return nullptr;
    if (a[2] && !to_str(a[2], "profile", profile_name)) return nullptr;
    if (a[3] && !to_bool(a[3], "u64_only", u64_only)) return nullptr;
    // import_table fills this with the schema as the caller gave it, and compress_batch receives
    // it beside the imported batch.
    std::shared_ptr<arrow::Schema> as_given;
    std::shared_ptr<arrow::RecordBatch> batch = import_table(a[0], &as_given);
    if (!batch) return nullptr;
    // Names are checked after the table has been imported, so a wrong table is reported before an
    // unknown strategy or profile name.
    auto strategy = vesk::strategy_from_request_name(strategy_name);
    if (!strategy) return raise_value("unknown strategy '" + strategy_name + "'. Use: auto|rle|delta|dict|bitslab|lz4");
    auto profile = vesk::profile_from_request_name(profile_name);
    if (!profile) return raise_value("unknown profile '" + profile_name + "'. Use: speed|balanced|archive|brotli");
    vesk::WriterConfig config;
    config.strategy = *strategy;
    config.profile = *profile;
    config.u64_only = u64_only;
    // The GIL is released only while compressing; the config and batch are locals that outlive the
    // call.
    auto bytes = without_gil([&] { return vesk::compress_batch(config, *batch, as_given.get()); });
    if (!bytes) return raise_core(bytes.error());
    return new_buffer(std::move(*bytes));
  });
}

PyObject* fn_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"buf", "predicate", "column_name"};
    PyObject* a[3];
    if (!bind("decompress", args, kwargs, names, 1, a)) return nullptr;
    std::optional<vesk::Predicate> pred;
    // The predicate is checked before the buffer argument, so a bad predicate is reported even
    // when buf is also wrong.
    if (!predicate_argument(a[1], pred)) return nullptr;
    // Used when the caller passes no column name.
    std::string column_name = "value";
    if (a[2] && !to_str(a[2], "column_name", column_name)) return nullptr;
    vesk::ByteSpan bytes;
    // A VeskBuffer is read through its own bytes; otherwise only bytes objects and their
    // subclasses are accepted.
    if (is_buffer(a[0])) {
      bytes = buffer_bytes(a[0]);
    } else if (PyBytes_Check(a[0])) {
      // Read in place: the bytes object is kept alive by the caller for the whole call.
      char* data = nullptr;
      Py_ssize_t len = 0;
      if (PyBytes_AsStringAndSize(a[0], &data, &len) < 0) return nullptr;
      bytes = vesk::ByteSpan(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    } else {
      return raise_type("expected VeskBuffer or bytes-like object");
    }
    auto batch =
        without_gil([&] { return vesk::read_container(bytes, {.predicate = ptr(pred), .column_name = column_name}); });
    if (!batch) return raise_core(batch.error());
    return export_table(*batch);
  });
}

PyObject* fn_decompress_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"path", "predicate", "columns"};
    PyObject* a[3];
    if (!bind("decompress_file", args, kwargs, names, 1, a)) return nullptr;
    std::string path;
    if (!to_str(a[0], "path", path)) return nullptr;
    std::optional<vesk::Predicate> pred;
    if (!predicate_argument(a[1], pred)) return nullptr;
    // Absent and None both leave the list disengaged, while an empty sequence gives an engaged
    // empty list; the reader receives the difference.
    std::optional<std::vector<std::string>> columns;
    if (a[2] && a[2] != Py_None) {
      columns.emplace();
      // to_str_list rejects a single str, so "a" is never read as the list ['a'].
      if (!to_str_list(a[2], "columns", *columns)) return nullptr;
    }
    auto batch =
        without_gil([&] { return vesk::read_container_file(path, {.predicate = ptr(pred), .columns = columns}); });
    if (!batch) return raise_core(batch.error());
    return export_table(*batch);
  });
}

PyObject* fn_read_vesk_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"path"};
    PyObject* a[1];
    if (!bind("read_vesk_schema", args, kwargs, names, 1, a)) return nullptr;
    std::string path;
    if (!to_str(a[0], "path", path)) return nullptr;
    // The schema is read from the file without the GIL and exported once the GIL is held again.
    auto schema = without_gil([&] { return vesk::read_vesk_schema(path); });
    if (!schema) return raise_core(schema.error());
    return export_schema(*schema);
  });
}

}  // namespace vpy
