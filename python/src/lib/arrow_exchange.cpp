/*
 * Moves record batches between Python Arrow objects and the C++ Arrow library through the Arrow C
 * Data Interface. Import starts at import_table: a pyarrow Table is first combined and reduced to
 * its first batch, then the batch comes in either through the `__arrow_c_array__` capsule protocol
 * (from_c_array) or column by column through pyarrow's `_export_to_c` (from_pyarrow_batch).
 * normalise_strings then casts columns to the types the container stores. Export goes the other
 * way: a one-batch C stream that pyarrow imports and reads, optionally wrapped in a Table, or a
 * bare C schema. Every failure leaves a Python exception set, and at the boundary wrap_ffi_error
 * re-raises it as RuntimeError.
 */
#include "arrow_exchange.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/api.h>

#include <cstdlib>
#include <cstring>

#include "arrow/arrow_util.h"

namespace vpy {

namespace {

// Returns a new reference, or an empty Ref with the import error pending.
Ref import_pyarrow() { return Ref::steal(PyImport_ImportModule("pyarrow")); }

// Replaces the pending exception by RuntimeError "Arrow FFI: {type}: {text}".
void wrap_ffi_error() {
  // PyErr_Fetch hands over ownership of the three references, which are released below.
  // Normalising makes value an exception instance whose str is its message.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string name = "Exception", text;
  // If reading `__name__` or str() fails, the name stays "Exception" or the text stays empty. The
  // errors those calls raised are discarded by the PyErr_Clear below.
  if (type) {
    Ref n = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    if (n) {
      if (const char* s = PyUnicode_AsUTF8AndSize(n.get(), nullptr)) name = s;
    }
  }
  if (value) {
    Ref t = Ref::steal(PyObject_Str(value));
    if (t) {
      if (const char* s = PyUnicode_AsUTF8AndSize(t.get(), nullptr)) text = s;
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  // For example, a pending ValueError "bad" becomes RuntimeError "Arrow FFI: ValueError: bad".
  PyErr_SetString(PyExc_RuntimeError, ("Arrow FFI: " + name + ": " + text).c_str());
}

// Raises pyarrow.ArrowException with the Arrow library's message.
void raise_arrow_exception(const std::string& message) {
  // If pyarrow or the class cannot be fetched, that lookup error stays pending instead. Callers
  // pass it through wrap_ffi_error either way.
  Ref pa = import_pyarrow();
  Ref cls = pa ? Ref::steal(PyObject_GetAttrString(pa.get(), "ArrowException")) : Ref();
  if (!cls) return;
  PyErr_SetString(cls.get(), message.c_str());
}

// Takes a capsule's structure over: copies it out and marks the original released.
template <class CStruct>
bool take_capsule(PyObject* capsule, const char* expected, const char* which, CStruct* out) {
  // The exact check refuses subclasses of PyCapsule.
  if (!PyCapsule_CheckExact(capsule)) {
    raise_type(std::string("Expected ") + which + " to be a PyCapsule.");
    return false;
  }
  const char* name = PyCapsule_GetName(capsule);
  // A null name means either a lookup error or a capsule without a name, and PyErr_Occurred tells
  // the two apart.
  if (name == nullptr) {
    if (PyErr_Occurred()) return false;
    raise_value(std::string("Expected ") + which + " PyCapsule to have name set.");
    return false;
  }
  if (std::strcmp(name, expected) != 0) {
    raise_value(std::string("Expected name '") + expected + "' in PyCapsule, instead got '" + name + "'");
    return false;
  }
  auto* src = static_cast<CStruct*>(PyCapsule_GetPointer(capsule, name));
  if (src == nullptr) return false;
  // This is a bitwise move: clearing release in the capsule's struct marks it as moved under the C
  // Data Interface. The capsule's destructor then leaves the data alone, and the caller now owns
  // `out` and must release it.
  std::memcpy(out, src, sizeof(CStruct));
  src->release = nullptr;
  return true;
}

std::shared_ptr<arrow::RecordBatch> from_c_array(PyObject* obj) {
  // The protocol returns a (schema capsule, array capsule) tuple, and extra items are ignored.
  Ref pair = Ref::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
  if (!pair) return nullptr;
  if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) < 2) {
    raise_type("Expected __arrow_c_array__ to return a tuple.");
    return nullptr;
  }
  ArrowSchema c_schema{};
  ArrowArray c_array{};
  if (!take_capsule(PyTuple_GetItem(pair.get(), 0), "arrow_schema", "schema", &c_schema)) return nullptr;
  if (!take_capsule(PyTuple_GetItem(pair.get(), 1), "arrow_array", "array", &c_array)) {
    // The schema has already been taken over, so it is released here when the array cannot be.
    if (c_schema.release) c_schema.release(&c_schema);
    return nullptr;
  }
  auto release_both = [&] {
    if (c_array.release) c_array.release(&c_array);
    if (c_schema.release) c_schema.release(&c_schema);
  };
  // "+s" is the C Data Interface format of a struct. A record batch arrives as a struct array
  // whose children are its columns.
  if (c_schema.format == nullptr || std::strcmp(c_schema.format, "+s") != 0) {
    release_both();
    raise_type("Expected Struct type from __arrow_c_array.");
    return nullptr;
  }
  // The check is against zero, so an unknown count (-1) is refused too.
  if (c_array.null_count != 0) {
    release_both();
    raise_value("a record batch offered as a struct array must not have null rows");
    return nullptr;
  }
  // ImportRecordBatch releases both structures whatever happens.
  auto batch = arrow::ImportRecordBatch(&c_array, &c_schema);
  if (!batch.ok()) {
    raise_arrow_exception(batch.status().ToString());
    return nullptr;
  }
  return *batch;
}

bool import_schema_of(PyObject* obj, std::shared_ptr<arrow::Schema>& out) {
  ArrowSchema c_schema{};
  // The capsule protocol is preferred. Otherwise pyarrow's `_export_to_c` fills the local struct
  // at the address passed as an integer.
  if (PyObject_HasAttrString(obj, "__arrow_c_schema__")) {
    Ref capsule = Ref::steal(PyObject_CallMethod(obj, "__arrow_c_schema__", nullptr));
    if (!capsule || !take_capsule(capsule.get(), "arrow_schema", "schema", &c_schema)) return false;
  } else {
    Ref addr = Ref::steal(PyLong_FromVoidPtr(&c_schema));
    Ref r = Ref::steal(PyObject_CallMethod(obj, "_export_to_c", "O", addr.get()));
    if (!r) return false;
  }
  // ImportSchema takes the structure over from c_schema.
  auto schema = arrow::ImportSchema(&c_schema);
  if (!schema.ok()) {
    raise_arrow_exception(schema.status().ToString());
    return false;
  }
  out = *schema;
  return true;
}

bool import_array_of(PyObject* obj, std::shared_ptr<arrow::Array>& out) {
  ArrowSchema c_schema{};
  ArrowArray c_array{};
  if (PyObject_HasAttrString(obj, "__arrow_c_array__")) {
    Ref pair = Ref::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) < 2) {
      raise_type("Expected __arrow_c_array__ to return a tuple.");
      return false;
    }
    if (!take_capsule(PyTuple_GetItem(pair.get(), 0), "arrow_schema", "schema", &c_schema)) return false;
    if (!take_capsule(PyTuple_GetItem(pair.get(), 1), "arrow_array", "array", &c_array)) {
      if (c_schema.release) c_schema.release(&c_schema);
      return false;
    }
  } else {
    // `_export_to_c` is given the array address first, then the schema address.
    Ref a = Ref::steal(PyLong_FromVoidPtr(&c_array));
    Ref s = Ref::steal(PyLong_FromVoidPtr(&c_schema));
    Ref r = Ref::steal(PyObject_CallMethod(obj, "_export_to_c", "OO", a.get(), s.get()));
    if (!r) return false;
  }
  // ImportArray takes both structures over.
  auto array = arrow::ImportArray(&c_array, &c_schema);
  if (!array.ok()) {
    raise_arrow_exception(array.status().ToString());
    return false;
  }
  out = *array;
  return true;
}

std::shared_ptr<arrow::RecordBatch> from_pyarrow_batch(PyObject* obj, PyObject* pa) {
  Ref cls = Ref::steal(PyObject_GetAttrString(pa, "RecordBatch"));
  if (!cls) return nullptr;
  // PyObject_IsInstance returns -1 on error, with an exception set.
  int is_batch = PyObject_IsInstance(obj, cls.get());
  if (is_batch < 0) return nullptr;
  if (!is_batch) {
    // This builds "module.name" for the error message. Missing attributes give empty parts, and
    // their errors are cleared so the TypeError below is the one left pending.
    auto qualified = [](PyObject* type) {
      Ref mod = Ref::steal(PyObject_GetAttrString(type, "__module__"));
      Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
      std::string m = mod ? PyUnicode_AsUTF8AndSize(mod.get(), nullptr) ?: "" : "";
      std::string n = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) ?: "" : "";
      PyErr_Clear();
      return m + "." + n;
    };
    raise_type("Expected instance of " + qualified(cls.get()) + ", got " +
               qualified(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    return nullptr;
  }
  Ref py_schema = Ref::steal(PyObject_GetAttrString(obj, "schema"));
  if (!py_schema) return nullptr;
  std::shared_ptr<arrow::Schema> schema;
  if (!import_schema_of(py_schema.get(), schema)) return nullptr;
  Ref columns = Ref::steal(PyObject_GetAttrString(obj, "columns"));
  if (!columns) return nullptr;
  // PySequence_Fast accepts any iterable, which lets the size and item calls below work on it.
  Ref seq = Ref::steal(PySequence_Fast(columns.get(), "columns must be a sequence"));
  if (!seq) return nullptr;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  const Py_ssize_t n = PySequence_Size(seq.get());
  int64_t rows = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq.get(), i));
    if (!item) return nullptr;
    std::shared_ptr<arrow::Array> array;
    if (!import_array_of(item.get(), array)) return nullptr;
    // The row count is taken from the last column, and a batch with no columns gets 0 rows.
    rows = array->length();
    arrays.push_back(std::move(array));
  }
  // Only the column count is checked against the schema here.
  if (static_cast<int>(arrays.size()) != schema->num_fields()) {
    raise_arrow_exception("record batch columns do not match its schema");
    return nullptr;
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(arrays));
}

// The type a column is stored as. Types current writers produce that the container has no code
// for are mapped at any depth to the ones it has: string and binary views to Utf8 and Binary,
// dictionary-encoded columns (pandas categoricals) to their value type; the values stay the same.
std::shared_ptr<arrow::DataType> storable_type(const std::shared_ptr<arrow::DataType>& type) {
  // WithType keeps each child's name, nullability and metadata and recurses into its type. For
  // example, list<dictionary<string_view>> becomes list<utf8>.
  auto child = [](const std::shared_ptr<arrow::Field>& f) { return f->WithType(storable_type(f->type())); };
  switch (type->id()) {
    case arrow::Type::STRING_VIEW:
      return arrow::utf8();
    case arrow::Type::BINARY_VIEW:
      return arrow::binary();
    case arrow::Type::DICTIONARY:
      return storable_type(static_cast<const arrow::DictionaryType&>(*type).value_type());
    case arrow::Type::LIST:
      return arrow::list(child(static_cast<const arrow::ListType&>(*type).value_field()));
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(child(static_cast<const arrow::LargeListType&>(*type).value_field()));
    case arrow::Type::STRUCT: {
      arrow::FieldVector fields;
      for (const auto& f : type->fields()) fields.push_back(child(f));
      return arrow::struct_(fields);
    }
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      // The map keeps its keys_sorted flag, and only the key and item types are mapped.
      return std::make_shared<arrow::MapType>(child(map.key_field()), child(map.item_field()), map.keys_sorted());
    }
    default:
      return type;
  }
}

// The stored type of a top-level column: as above, and LargeUtf8 / LargeBinary as Utf8 / Binary.
std::shared_ptr<arrow::DataType> normalised_type(const std::shared_ptr<arrow::DataType>& type, bool keep_types) {
  // keep_types skips the nested mapping, but a top-level large string is still narrowed. With
  // keep_types, large_utf8 becomes utf8, while string_view stays as it is.
  auto stored = keep_types ? type : storable_type(type);
  if (stored->id() == arrow::Type::LARGE_STRING) return arrow::utf8();
  if (stored->id() == arrow::Type::LARGE_BINARY) return arrow::binary();
  return stored;
}

std::shared_ptr<arrow::RecordBatch> normalise_strings(std::shared_ptr<arrow::RecordBatch> batch, bool keep_types) {
  const auto& schema = *batch->schema();
  bool any = false;
  // A first pass decides whether any column changes. An unchanged batch is returned as it is,
  // without initialising compute.
  for (const auto& f : schema.fields()) any |= !normalised_type(f->type(), keep_types)->Equals(*f->type());
  if (!any) return batch;
  // arrow::compute::Cast below needs the compute registry set up.
  if (auto st = vesk::ensure_compute_initialized(); !st) {
    PyErr_SetString(PyExc_RuntimeError, ("schema normalization: " + st.error().text()).c_str());
    return nullptr;
  }
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < batch->num_columns(); ++i) {
    auto field = schema.field(i);
    auto column = batch->column(i);
    std::shared_ptr<arrow::DataType> target = normalised_type(field->type(), keep_types);
    // A null target marks a column that keeps its type and is passed through untouched.
    if (target->Equals(*field->type())) target = nullptr;
    if (target) {
      // Arrow's cast from a large type to its 32-bit-offset form fails when the data does not fit
      // 32-bit offsets. That failure surfaces as RuntimeError.
      auto cast = arrow::compute::Cast(*column, target);
      if (!cast.ok()) {
        PyErr_SetString(PyExc_RuntimeError, ("schema normalization: " + cast.status().ToString()).c_str());
        return nullptr;
      }
      column = *cast;
      field = field->WithType(target);
    }
    fields.push_back(std::move(field));
    columns.push_back(std::move(column));
  }
  // Schema-level metadata is carried over onto the rebuilt schema.
  auto new_schema = arrow::schema(std::move(fields), schema.metadata());
  auto rebuilt = arrow::RecordBatch::Make(new_schema, batch->num_rows(), std::move(columns));
  auto valid = rebuilt->Validate();
  if (!valid.ok()) {
    PyErr_SetString(PyExc_RuntimeError, ("schema normalization: " + valid.ToString()).c_str());
    return nullptr;
  }
  return rebuilt;
}

// A one-batch C stream whose ownership passes to pyarrow.
struct StreamHolder {
  // The zero-initialised stream has a null release, so the destructor frees only a stream that was
  // exported and never taken over by pyarrow's import.
  ArrowArrayStream stream{};
  ~StreamHolder() {
    if (stream.release) stream.release(&stream);
  }
};

}  // namespace

std::shared_ptr<arrow::RecordBatch> import_table(PyObject* obj, std::shared_ptr<arrow::Schema>* as_given,
                                                 bool keep_types) {
  Ref pa = import_pyarrow();
  if (!pa) return nullptr;
  Ref table_cls = Ref::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_cls) return nullptr;
  int is_table = PyObject_IsInstance(obj, table_cls.get());
  if (is_table < 0) return nullptr;
  // obj is only borrowed. For a Table it is replaced by the first batch of the combined table.
  Ref current = Ref::borrow(obj);
  if (is_table) {
    // combine_chunks merges each column's chunks, and only the first batch of the result is
    // imported.
    Ref combined = Ref::steal(PyObject_CallMethod(obj, "combine_chunks", nullptr));
    if (!combined) return nullptr;
    Ref batches = Ref::steal(PyObject_CallMethod(combined.get(), "to_batches", nullptr));
    if (!batches) return nullptr;
    Py_ssize_t n = PySequence_Size(batches.get());
    if (n < 0) return nullptr;
    if (n == 0) {
      raise_value("empty Arrow table");
      return nullptr;
    }
    current = Ref::steal(PySequence_GetItem(batches.get(), 0));
    if (!current) return nullptr;
  }
  std::shared_ptr<arrow::RecordBatch> batch;
  // The capsule protocol is preferred over pyarrow's own export.
  if (PyObject_HasAttrString(current.get(), "__arrow_c_array__")) {
    batch = from_c_array(current.get());
  } else {
    batch = from_pyarrow_batch(current.get(), pa.get());
  }
  // Both import paths return null with an exception set, which is re-raised as RuntimeError.
  if (!batch) {
    wrap_ffi_error();
    return nullptr;
  }
  // as_given receives the schema before normalisation.
  if (as_given) *as_given = batch->schema();
  return normalise_strings(std::move(batch), keep_types);
}

PyObject* export_record_batch(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto holder = std::make_unique<StreamHolder>();
  auto reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
  // A reader over exactly this one batch is exported as a C stream into the holder.
  arrow::Status st = reader.ok() ? arrow::ExportRecordBatchReader(*reader, &holder->stream) : reader.status();
  if (!st.ok()) {
    raise_arrow_exception(st.ToString());
    // The ArrowException is wrapped at once, giving RuntimeError "Arrow FFI: ArrowException: …".
    wrap_ffi_error();
    return nullptr;
  }
  Ref pa = import_pyarrow();
  Ref reader_cls = pa ? Ref::steal(PyObject_GetAttrString(pa.get(), "RecordBatchReader")) : Ref();
  // `_import_from_c` is given the stream's address as an integer. If the import moves the stream,
  // the holder's destructor finds release null.
  Ref address = Ref::steal(PyLong_FromVoidPtr(&holder->stream));
  Ref py_reader =
      reader_cls ? Ref::steal(PyObject_CallMethod(reader_cls.get(), "_import_from_c", "O", address.get())) : Ref();
  // Reading the next batch returns the single batch the stream holds.
  Ref py_batch = py_reader ? Ref::steal(PyObject_CallMethod(py_reader.get(), "read_next_batch", nullptr)) : Ref();
  if (!py_batch) {
    wrap_ffi_error();
    return nullptr;
  }
  return py_batch.release();
}

PyObject* export_table(const std::shared_ptr<arrow::RecordBatch>& batch) {
  Ref py_batch = Ref::steal(export_record_batch(batch));
  if (!py_batch) return nullptr;
  Ref pa = import_pyarrow();
  if (!pa) return nullptr;
  Ref table_cls = Ref::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_cls) return nullptr;
  Ref list = Ref::steal(PyList_New(1));
  if (!list) return nullptr;
  // PyList_SetItem steals the reference, so ownership is handed over with release.
  PyList_SetItem(list.get(), 0, py_batch.release());
  return PyObject_CallMethod(table_cls.get(), "from_batches", "O", list.get());
}

PyObject* export_schema(const std::shared_ptr<arrow::Schema>& schema) {
  // The struct is zero-filled, so its release is null until ExportSchema sets it, and it lives on
  // the heap so its address can be handed to pyarrow.
  auto* c_schema = static_cast<ArrowSchema*>(std::calloc(1, sizeof(ArrowSchema)));
  if (!c_schema) return PyErr_NoMemory();
  arrow::Status st = arrow::ExportSchema(*schema, c_schema);
  if (!st.ok()) {
    std::free(c_schema);
    raise_arrow_exception(st.ToString());
    wrap_ffi_error();
    return nullptr;
  }
  Ref pa = import_pyarrow();
  Ref schema_cls = pa ? Ref::steal(PyObject_GetAttrString(pa.get(), "Schema")) : Ref();
  Ref address = Ref::steal(PyLong_FromVoidPtr(c_schema));
  Ref result =
      schema_cls ? Ref::steal(PyObject_CallMethod(schema_cls.get(), "_import_from_c", "O", address.get())) : Ref();
  // pyarrow moved the schema out on success; release whatever is left either way.
  if (c_schema->release) c_schema->release(c_schema);
  std::free(c_schema);
  if (!result) {
    wrap_ffi_error();
    return nullptr;
  }
  return result.release();
}

}  // namespace vpy
