// VeskBatchReader: one record batch per .vesk file, one memory-mapped file at a time.
#include "batch_reader.h"

#include <arrow/api.h>

#include "arrow/restore.h"
#include "arrow_exchange.h"
#include "module_api.h"

namespace vpy {

namespace {

PyTypeObject* g_reader = nullptr;

struct ReaderState {
  std::vector<std::string> paths;
  size_t position = 0;
  std::optional<std::vector<std::string>> columns;
  std::optional<vesk::Predicate> predicate;
  std::shared_ptr<arrow::Schema> schema;
  bool busy = false;
};

struct ReaderObject {
  PyObject_HEAD ReaderState* state;
  PyObject* py_schema;
};

ReaderObject* as_reader(PyObject* o) { return reinterpret_cast<ReaderObject*>(o); }

// A decoded file as a batch of the reader's schema. A step that decoded no rows (a predicate
// that excludes every block, a projection that names no column of this file) yields a
// zero-row batch of the schema; otherwise every field of the schema must be a column of the
// file with the same type, taken in schema order (further columns are left out).
vesk::Result<std::shared_ptr<arrow::RecordBatch>> conform(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                          const std::shared_ptr<arrow::Schema>& schema,
                                                          const std::string& path) {
  if (batch->schema()->Equals(*schema, /*check_metadata=*/false)) return batch;
  if (batch->num_rows() == 0) {
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) return std::unexpected(vesk::CoreError::arrow(empty.status()));
    return *empty;
  }
  arrow::ArrayVector columns;
  for (const auto& field : schema->fields()) {
    const int i = batch->schema()->GetFieldIndex(field->name());
    const auto mismatch = [&](const std::string& what) {
      return std::unexpected(vesk::CoreError::invalid_file(path + " does not match the reader's schema: " + what));
    };
    if (i < 0) {
      // A repeated name: the first column of that name.
      const auto all = batch->schema()->GetAllFieldIndices(field->name());
      if (all.empty()) return mismatch("it has no column '" + field->name() + "'");
      columns.push_back(batch->column(all.front()));
    } else {
      columns.push_back(batch->column(i));
    }
    if (!columns.back()->type()->Equals(*field->type()))
      return mismatch("column '" + field->name() + "' is " + columns.back()->type()->ToString() + ", the schema has " +
                      field->type()->ToString());
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"paths", "columns", "predicate"};
    PyObject* a[3];
    if (!bind("VeskBatchReader", args, kwargs, names, 1, a)) return nullptr;
    auto state = std::make_unique<ReaderState>();
    if (!to_str_list(a[0], "paths", state->paths)) return nullptr;
    if (a[1] && a[1] != Py_None) {
      state->columns.emplace();
      if (!to_str_list(a[1], "columns", *state->columns)) return nullptr;
    }
    if (!predicate_argument(a[2], state->predicate)) return nullptr;
    if (state->paths.empty()) return raise_core(vesk::CoreError::invalid_file("no files to iterate"));
    auto first = without_gil([&] { return vesk::read_vesk_schema(state->paths[0]); });
    if (!first) return raise_core(first.error());
    state->schema = *first;
    // Files of one stream may hold nulls in different columns: a field is nullable when it is in
    // any file (footers only; a file that cannot be read fails when its turn comes).
    for (size_t i = 1; i < state->paths.size(); ++i)
      if (auto other = vesk::read_vesk_schema(state->paths[i]))
        state->schema = vesk::union_nullability(state->schema, **other);
    if (state->columns) {
      std::vector<std::shared_ptr<arrow::Field>> selected;
      for (const auto& field : state->schema->fields())
        for (const auto& name : *state->columns)
          if (field->name() == name) {
            selected.push_back(field);
            break;
          }
      if (!selected.empty()) state->schema = arrow::schema(std::move(selected));
    }
    Ref py_schema = Ref::steal(export_schema(state->schema));
    if (!py_schema) return nullptr;
    auto* obj = alloc_instance<ReaderObject>(type);
    if (!obj) return nullptr;
    obj->state = state.release();
    obj->py_schema = py_schema.release();
    return reinterpret_cast<PyObject*>(obj);
  });
}

void reader_dealloc(PyObject* self) {
  delete as_reader(self)->state;
  Py_XDECREF(as_reader(self)->py_schema);
  free_instance(self);
}

PyObject* reader_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// One file as a pyarrow.RecordBatch; nullptr without an exception at the end.
PyObject* step(PyObject* self) {
  ReaderState& st = *as_reader(self)->state;
  // Reachable from a second thread while the first decodes without the GIL: a refusal, not an
  // assertion.
  if (st.busy) return raise_core(vesk::CoreError::internal("VeskBatchReader is already busy with another step"));
  if (st.position >= st.paths.size()) return nullptr;
  struct BusyMark {
    bool& flag;
    explicit BusyMark(bool& f) : flag(f) { flag = true; }
    ~BusyMark() { flag = false; }
  } mark(st.busy);
  const std::string path = st.paths[st.position++];
  // The busy mark, set under the GIL, keeps other threads out of this state meanwhile.
  auto batch = without_gil([&]() -> vesk::Result<std::shared_ptr<arrow::RecordBatch>> {
    auto decoded =
        vesk::read_container_file(path, {.predicate = st.predicate ? &*st.predicate : nullptr, .columns = st.columns});
    if (!decoded) return decoded;
    // A file without nulls where others have them reads under the stream's nullable fields.
    return conform(vesk::relax_to(*decoded, st.schema), st.schema, path);
  });
  PyObject* out;
  if (!batch) {
    raise_core(batch.error(), "External error: ");
    out = nullptr;
  } else {
    out = export_record_batch(*batch);
  }
  return out;
}

PyObject* reader_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    PyObject* batch = step(self);
    // tp_iternext: nullptr without an exception means StopIteration.
    return batch;
  });
}

PyObject* collect(PyObject* self) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  while (true) {
    Ref batch = Ref::steal(step(self));
    if (!batch) {
      if (PyErr_Occurred()) return nullptr;
      return list.release();
    }
    if (PyList_Append(list.get(), batch.get()) < 0) return nullptr;
  }
}

PyObject* reader_as_batch_list(PyObject* self, PyObject*) {
  return guarded([&] { return collect(self); });
}

PyObject* reader_to_reader(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref pa = Ref::steal(PyImport_ImportModule("pyarrow"));
    if (!pa) return nullptr;
    Ref cls = Ref::steal(PyObject_GetAttrString(pa.get(), "RecordBatchReader"));
    if (!cls) return nullptr;
    Ref batches = Ref::steal(collect(self));
    if (!batches) return nullptr;
    return PyObject_CallMethod(cls.get(), "from_batches", "OO", as_reader(self)->py_schema, batches.get());
  });
}

PyObject* reader_schema(PyObject* self, void*) {
  Py_INCREF(as_reader(self)->py_schema);
  return as_reader(self)->py_schema;
}

PyObject* reader_remaining(PyObject* self, void*) {
  const ReaderState& st = *as_reader(self)->state;
  return PyLong_FromSize_t(st.paths.size() > st.position ? st.paths.size() - st.position : 0);
}

PyMethodDef reader_methods[] = {
    {"to_reader", reader_to_reader, METH_NOARGS,
     "to_reader($self)\n--\n\n"
     "Convert to a ``pyarrow.RecordBatchReader``.\n\n"
     "Every remaining file is decoded now; the returned reader holds the batches in memory and this\n"
     "reader is exhausted afterwards.\n"},
    {"as_batch_list", reader_as_batch_list, METH_NOARGS,
     "as_batch_list($self)\n--\n\nCollect all remaining batches as a list of pyarrow.RecordBatch."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"schema", reader_schema, nullptr, "The Arrow schema of batches produced by this reader.", nullptr},
    {"remaining", reader_remaining, nullptr, "Number of files remaining.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char reader_doc[] =
    "VeskBatchReader(paths, columns=None, predicate=None)\n--\n\n"
    "A streaming batch reader over one or more ``.vesk`` files.\n\n"
    "Yields one ``pyarrow.RecordBatch`` per file. Only one file is memory-mapped at a time, so peak\n"
    "memory stays bounded by one decoded file.\n\n"
    "Example:\n"
    "    ```python\n"
    "    reader = vc.VeskBatchReader([\"part-0.vesk\", \"part-1.vesk\"], columns=[\"id\"])\n"
    "    for batch in reader:\n"
    "        print(batch.num_rows)\n"
    "    ```\n";

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(reader_next)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_doc, const_cast<char*>(reader_doc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {"veskcompress.VeskBatchReader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, reader_slots};

}  // namespace

PyTypeObject* batch_reader_type() {
  if (!g_reader) g_reader = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&reader_spec));
  return g_reader;
}

}  // namespace vpy
