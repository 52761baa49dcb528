// Versioned tables: thin wrappers over the table layer. Schema objects are immutable values
// holding their own copy of the core record; nothing here caches table state.
#include "tables.h"

#include <arrow/api.h>

#include <cstdio>

#include "arrow_exchange.h"
#include "buffers.h"
#include "format/json_util.h"
#include "table/log.h"
#include "table/scan.h"
#include "table/schema.h"

namespace vpy {

namespace {

using vesk::table::DefaultValue;

// Type objects of this file's five classes, created once by make() through the accessors at the
// end. new_field, table_scan, table_open and the type checks read them directly, so the matching
// accessor must have run before those are called.
PyTypeObject* g_field = nullptr;
PyTypeObject* g_schema = nullptr;
PyTypeObject* g_options = nullptr;
PyTypeObject* g_scan = nullptr;
PyTypeObject* g_table = nullptr;

// Owns a heap SchemaField, made by field_new or new_field and deleted in field_dealloc. No setter
// changes it after creation, so every with_* method builds a new object instead.
struct FieldObject {
  PyObject_HEAD vesk::table::SchemaField* field;
};

// Owns a heap TableSchema, made by new_schema and deleted in schema_dealloc. No method changes it
// after creation.
struct SchemaObject {
  PyObject_HEAD vesk::table::TableSchema* schema;
};

// Keeps its single flag inline, so the class needs no dealloc of its own.
struct OptionsObject {
  PyObject_HEAD bool allow_null_tightening;
};

// The scan is heap-owned. table_scan is the only creator. scan_next deletes it at the end of the
// file list, and scan_dealloc deletes whatever is left.
struct ScanObject {
  PyObject_HEAD
      // Null once the scan has ended.
      vesk::table::VeskScan* scan;
  // Set under the GIL for the length of a step, which runs without it: another thread's step
  // is refused here, before it could reach a scan that this step is about to release.
  bool stepping;
};

// Only the path is kept. Each table method reopens the table from it, so no table state outlives a
// call.
struct TableObject {
  PyObject_HEAD std::string* root;
};

// These casts do no type check. Callers pass self, or an argument that check_instance has already
// accepted.
vesk::table::SchemaField& field_of(PyObject* o) { return *reinterpret_cast<FieldObject*>(o)->field; }
vesk::table::TableSchema& schema_of(PyObject* o) { return *reinterpret_cast<SchemaObject*>(o)->schema; }

// Reprs use lower-case words, so a repr reads nullable=false and not Python's False.
const char* bool_word(bool b) { return b ? "true" : "false"; }

// Downcast of an argument to one of this module's classes.
bool check_instance(PyObject* o, PyTypeObject* type, const char* name, const char* class_name) {
  // PyObject_TypeCheck also accepts subtypes. These specs lack Py_TPFLAGS_BASETYPE, though, so in
  // practice only direct instances pass.
  if (PyObject_TypeCheck(o, type)) return true;
  // For example, passing 5 as fields gives: argument 'fields': 'int' object cannot be converted to
  // 'SchemaField'.
  raise_argument(name, "'" + type_name(o) + "' object cannot be converted to '" + class_name + "'");
  return false;
}

// Integers through __index__; a non-integer is a TypeError naming the parameter, a value out
// of range an OverflowError.
bool to_u64(PyObject* o, const char* name, uint64_t& out) {
  // PyNumber_Index accepts int and objects with __index__. A float or str fails with TypeError,
  // which prefix_type_error relabels with the parameter name.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    prefix_type_error(name);
    return false;
  }
  // PyLong_AsUnsignedLongLong raises OverflowError for negatives and for values above 2**64-1.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned is also the legal value 2**64-1, so only a pending exception marks a
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_u32(PyObject* o, const char* name, uint32_t& out) {
  uint64_t v = 0;
  if (!to_u64(o, name, v)) return false;
  // to_u64 accepts values up to 2**64-1. For example, 4294967296 (2**32) passes there but fails
  // this check.
  if (v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool to_i64(PyObject* o, const char* name, int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    prefix_type_error(name);
    return false;
  }
  // PyLong_AsLongLong raises OverflowError outside the int64 range. That error is left as it is,
  // with no parameter prefix.
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is a valid result, so the pending-exception check tells it apart from a failure.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f64(PyObject* o, const char* name, double& out) {
  // PyFloat_AsDouble takes floats and objects convertible to float, including ints. Its -1.0 error
  // return is ambiguous in the same way as the integer sentinels.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = v;
  return true;
}

// An empty optional becomes None, and otherwise a str.
PyObject* optional_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_to_py(*s);
}

// The method tables below store keyword-taking functions as PyCFunction.
template <class F>
PyCFunction kw(F f) {
  // Functions declared METH_VARARGS | METH_KEYWORDS take three arguments, but PyMethodDef stores a
  // two-argument PyCFunction. Passing through a generic function pointer avoids a direct cast
  // between incompatible function types. CPython calls the stored pointer with three arguments
  // because of the flags.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// --- SchemaField ----------------------------------------------------------------------------

PyObject* new_field(const vesk::table::SchemaField& field) {
  // This allocates from g_field, so schema_field_type() must have run first.
  auto* obj = alloc_instance<FieldObject>(g_field);
  if (!obj) return nullptr;
  // The object gets its own copy, so it never aliases a schema's vector or the caller's value.
  obj->field = new vesk::table::SchemaField(field);
  return reinterpret_cast<PyObject*>(obj);
}

// The text starts with the closing quote of the bad name. "unknown dtype '" + name + this reads,
// for example: unknown dtype 'u8'. Valid values: ...
const char kDtypeError[] =
    "'. Valid values: uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32, float64, boolean, date32, "
    "date64, timestamp_second, timestamp_millis, timestamp_micros, timestamp_nanos, decimal128, utf8, large_utf8, "
    "binary, large_binary";

// The name is read as the body of a JSON string, as the log stores it, then matched exactly.
std::optional<vesk::DType> dtype_from_argument(const std::string& text) {
  auto parsed = vesk::json::parse_strict("\"" + text + "\"");
  if (!parsed || !parsed->is_string()) return std::nullopt;
  // The decoded text must equal one of the log's dtype names exactly, with no case folding.
  auto t = vesk::table::dtype_from_json_name(parsed->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

PyObject* field_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Only the first three names are required. nullable may be omitted or passed by keyword.
    static const char* const names[] = {"field_id", "name", "dtype", "nullable"};
    PyObject* a[4];
    if (!bind("SchemaField", args, kwargs, names, 3, a)) return nullptr;
    vesk::table::SchemaField field;
    std::string dtype_name;
    // An out-of-range field_id raises OverflowError, for example -1 or 2**32.
    if (!to_u32(a[0], "field_id", field.field_id)) return nullptr;
    if (!to_str(a[1], "name", field.name)) return nullptr;
    if (!to_str(a[2], "dtype", dtype_name)) return nullptr;
    // a[3] is null when nullable was not given. field.nullable then keeps the value set by
    // SchemaField's default constructor.
    if (a[3] && !to_bool(a[3], "nullable", field.nullable)) return nullptr;
    // The dtype name is checked only after every argument has the right type. A TypeError on any
    // argument therefore wins over an unknown dtype.
    auto dtype = dtype_from_argument(dtype_name);
    if (!dtype) return raise_value("unknown dtype '" + dtype_name + kDtypeError);
    field.dtype = *dtype;
    // The instance comes from the type passed to tp_new, not from g_field.
    auto* obj = alloc_instance<FieldObject>(type);
    if (!obj) return nullptr;
    obj->field = new vesk::table::SchemaField(std::move(field));
    return reinterpret_cast<PyObject*>(obj);
  });
}

void field_dealloc(PyObject* self) {
  // The owned field is deleted before the instance memory goes back to the type's allocator.
  delete reinterpret_cast<FieldObject*>(self)->field;
  free_instance(self);
}

PyObject* field_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& f = field_of(self);
    // The name is inserted unquoted. For example, field 1 named id gives SchemaField(field_id=1,
    // name=id, dtype=uint64, nullable=false).
    const std::string text = "SchemaField(field_id=" + std::to_string(f.field_id) + ", name=" + f.name +
                             ", dtype=" + std::string(vesk::dtype_text_name(f.dtype)) +
                             ", nullable=" + bool_word(f.nullable) + ")";
    return str_to_py(text);
  });
}

// The getters below read the owned field and have no setters, so these attributes are read-only.
PyObject* field_id_get(PyObject* self, void*) { return PyLong_FromUnsignedLong(field_of(self).field_id); }
PyObject* field_name_get(PyObject* self, void*) { return str_to_py(field_of(self).name); }
PyObject* field_dtype_get(PyObject* self, void*) {
  return guarded([&] { return str_to_py(std::string(vesk::dtype_text_name(field_of(self).dtype))); });
}
PyObject* field_nullable_get(PyObject* self, void*) { return PyBool_FromLong(field_of(self).nullable); }
PyObject* field_doc_get(PyObject* self, void*) { return optional_str(field_of(self).doc); }

// The DefaultValue variant is mapped to a Python object by its kind. Bool, Int, UInt, Float and
// String give bool, int, int, float and str, and a missing default gives None.
PyObject* field_default_get(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& d = field_of(self).default_value;
    if (!d) Py_RETURN_NONE;
    switch (d->kind()) {
      case DefaultValue::Kind::Bool:
        return PyBool_FromLong(std::get<bool>(d->value));
      case DefaultValue::Kind::Int:
        return PyLong_FromLongLong(std::get<int64_t>(d->value));
      case DefaultValue::Kind::UInt:
        return PyLong_FromUnsignedLongLong(std::get<uint64_t>(d->value));
      case DefaultValue::Kind::Float:
        return PyFloat_FromDouble(std::get<double>(d->value));
      case DefaultValue::Kind::String:
        return str_to_py(std::get<std::string>(d->value));
    }
    // Any kind not listed in the switch also gives None.
    Py_RETURN_NONE;
  });
}

// The shared frame of the with_* methods: bind one argument, convert it, change a copy.
template <class Convert>
PyObject* field_with(PyObject* self, PyObject* args, PyObject* kwargs, const char* func, const char* param,
                     Convert convert) {
  // Copy-on-write frame for all with_* methods. The field is copied, convert changes only the
  // copy, and a new SchemaField object is returned, so self is never changed.
  return guarded([&]() -> PyObject* {
    const char* const names[] = {param};
    PyObject* a[1];
    // There is one required parameter, taken by position or by its name, for example with_doc("x")
    // or with_doc(doc="x").
    if (!bind(func, args, kwargs, names, 1, a)) return nullptr;
    vesk::table::SchemaField copy = field_of(self);
    // If the conversion fails, the copy is discarded and the exception that convert set is
    // returned.
    if (!convert(a[0], copy)) return nullptr;
    return new_field(copy);
  });
}

// Only the nullable flag of the copy changes. Its default value and doc carry over.
PyObject* field_with_nullable(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_nullable", "nullable",
                    [](PyObject* o, vesk::table::SchemaField& f) { return to_bool(o, "nullable", f.nullable); });
}

// Setting any default replaces an earlier one of any kind. For example,
// with_str_default("a").with_int_default(0) leaves only the Int default 0.
PyObject* field_with_int_default(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_int_default", "value", [](PyObject* o, vesk::table::SchemaField& f) {
    int64_t v = 0;
    if (!to_i64(o, "value", v)) return false;
    f.default_value = DefaultValue::of_int(v);
    return true;
  });
}

// The value goes through to_u64, so negatives raise OverflowError instead of being stored.
PyObject* field_with_uint_default(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_uint_default", "value", [](PyObject* o, vesk::table::SchemaField& f) {
    uint64_t v = 0;
    if (!to_u64(o, "value", v)) return false;
    f.default_value = DefaultValue::of_uint(v);
    return true;
  });
}

// Ints are accepted too, and become float defaults; for example, 3 is stored as 3.0.
PyObject* field_with_float_default(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_float_default", "value", [](PyObject* o, vesk::table::SchemaField& f) {
    double v = 0;
    if (!to_f64(o, "value", v)) return false;
    f.default_value = DefaultValue::of_float(v);
    return true;
  });
}

// The value goes through to_bool, which is not shown here, so this adds no type rule of its own.
PyObject* field_with_bool_default(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_bool_default", "value", [](PyObject* o, vesk::table::SchemaField& f) {
    bool v = false;
    if (!to_bool(o, "value", v)) return false;
    f.default_value = DefaultValue::of_bool(v);
    return true;
  });
}

// The string is moved into the default, so the variant holds its own copy.
PyObject* field_with_str_default(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_str_default", "value", [](PyObject* o, vesk::table::SchemaField& f) {
    std::string v;
    if (!to_str(o, "value", v)) return false;
    f.default_value = DefaultValue::of_string(std::move(v));
    return true;
  });
}

// The doc is replaced. There is no way to clear it back to None through this method.
PyObject* field_with_doc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return field_with(self, args, kwargs, "with_doc", "doc", [](PyObject* o, vesk::table::SchemaField& f) {
    std::string v;
    if (!to_str(o, "doc", v)) return false;
    f.doc = std::move(v);
    return true;
  });
}

// Every entry takes keywords, so each function goes through kw(). The "--" line in each docstring
// lets inspect read the signature.
PyMethodDef field_methods[] = {
    {"with_nullable", kw(field_with_nullable), METH_VARARGS | METH_KEYWORDS,
     "with_nullable($self, nullable)\n--\n\nReturn a copy of this field with nullability set."},
    {"with_int_default", kw(field_with_int_default), METH_VARARGS | METH_KEYWORDS,
     "with_int_default($self, value)\n--\n\nReturn a copy of this field with a literal integer default."},
    {"with_uint_default", kw(field_with_uint_default), METH_VARARGS | METH_KEYWORDS,
     "with_uint_default($self, value)\n--\n\nReturn a copy of this field with a literal unsigned-integer default."},
    {"with_float_default", kw(field_with_float_default), METH_VARARGS | METH_KEYWORDS,
     "with_float_default($self, value)\n--\n\nReturn a copy of this field with a literal float default."},
    {"with_bool_default", kw(field_with_bool_default), METH_VARARGS | METH_KEYWORDS,
     "with_bool_default($self, value)\n--\n\nReturn a copy of this field with a literal boolean default."},
    {"with_str_default", kw(field_with_str_default), METH_VARARGS | METH_KEYWORDS,
     "with_str_default($self, value)\n--\n\nReturn a copy of this field with a literal string default."},
    {"with_doc", kw(field_with_doc), METH_VARARGS | METH_KEYWORDS,
     "with_doc($self, doc)\n--\n\nReturn a copy of this field with a documentation string."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so assigning any of these attributes raises AttributeError.
PyGetSetDef field_getset[] = {
    {"field_id", field_id_get, nullptr, "Stable logical identifier for this column.", nullptr},
    {"name", field_name_get, nullptr, "Current user-facing column name.", nullptr},
    {"dtype", field_dtype_get, nullptr, "Logical dtype at the current schema version (e.g. ``\"uint64\"``).", nullptr},
    {"nullable", field_nullable_get, nullptr, "Whether NULLs are permitted in this column.", nullptr},
    {"default_value", field_default_get, nullptr, "Optional literal default value, or ``None``.", nullptr},
    {"doc", field_doc_get, nullptr, "Optional documentation string, or ``None``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line, followed by "--", is CPython's text-signature form and becomes
// __text_signature__.
const char field_doc[] =
    "SchemaField(field_id, name, dtype, nullable=True)\n--\n\n"
    "A single field in a ``TableSchema``.\n\n"
    "The ``field_id`` is the immutable logical identifier of the column: the name can change and\n"
    "numeric types can be promoted under the schema-evolution compatibility rules, but the\n"
    "field_id stays stable for the table's lifetime.\n\n"
    "Example:\n"
    "    ```python\n"
    "    id_field = vc.SchemaField(1, \"id\", \"uint64\", nullable=False)\n"
    "    price = vc.SchemaField(2, \"price\", \"int64\").with_int_default(0).with_doc(\"Cents\")\n"
    "    ```\n";

// No tp_init slot is given. All argument handling happens in tp_new, so the instance is complete
// when it is created.
PyType_Slot field_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(field_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(field_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(field_repr)},
    {Py_tp_methods, field_methods},
    {Py_tp_getset, field_getset},
    {Py_tp_doc, const_cast<char*>(field_doc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type.
PyType_Spec field_spec = {"veskcompress.SchemaField", sizeof(FieldObject), 0, Py_TPFLAGS_DEFAULT, field_slots};

// --- TableSchema ----------------------------------------------------------------------------

PyObject* new_schema(PyTypeObject* type, vesk::table::TableSchema schema) {
  // The schema is moved into the new heap object, so callers hand over a value they no longer
  // need.
  auto* obj = alloc_instance<SchemaObject>(type);
  if (!obj) return nullptr;
  obj->schema = new vesk::table::TableSchema(std::move(schema));
  return reinterpret_cast<PyObject*>(obj);
}

// Builds a schema whose fields list is copied from the given sequence of SchemaField objects.
PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"fields"};
    PyObject* a[1];
    if (!bind("TableSchema", args, kwargs, names, 1, a)) return nullptr;
    PyObject* seq = a[0];
    // A str is itself a sequence, so it is refused before the sequence check. Iterating it would
    // give characters, not fields.
    if (PyUnicode_Check(seq)) return raise_argument("fields", "Can't extract `str` to `Vec`");
    if (!PySequence_Check(seq))
      return raise_argument("fields", "'" + type_name(seq) + "' object cannot be converted to 'Sequence'");
    // PySequence_Size returns -1 with an exception set, for example from a failing __len__.
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) {
      prefix_type_error("fields");
      return nullptr;
    }
    vesk::table::TableSchema schema;
    // Each field is copied into the schema in sequence order, which becomes the user-visible
    // column order.
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem returns a new reference. Ref releases it on each pass, including the
      // early returns.
      Ref item = Ref::steal(PySequence_GetItem(seq, i));
      if (!item) {
        prefix_type_error("fields");
        return nullptr;
      }
      if (!check_instance(item.get(), g_field, "fields", "SchemaField")) return nullptr;
      // Only fields is filled here. schema_id, parent_schema_id and change_summary keep the values
      // from TableSchema's default constructor.
      schema.fields.push_back(field_of(item.get()));
    }
    return new_schema(type, std::move(schema));
  });
}

void schema_dealloc(PyObject* self) {
  delete reinterpret_cast<SchemaObject*>(self)->schema;
  free_instance(self);
}

PyObject* schema_repr(PyObject* self) {
  // The reference is taken outside guarded. It stays valid because self keeps the schema alive
  // during the call.
  const auto& s = schema_of(self);
  return guarded([&] {
    return str_to_py("TableSchema(schema_id=" + std::to_string(s.schema_id) +
                     ", fields=" + std::to_string(s.fields.size()) + ")");
  });
}

// schema_id is converted with PyLong_FromUnsignedLong.
PyObject* schema_id_get(PyObject* self, void*) { return PyLong_FromUnsignedLong(schema_of(self).schema_id); }
// A first schema has no parent, and that case returns None.
PyObject* schema_parent_get(PyObject* self, void*) {
  const auto& p = schema_of(self).parent_schema_id;
  if (!p) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*p);
}
PyObject* schema_summary_get(PyObject* self, void*) { return optional_str(schema_of(self).change_summary); }

// Each call builds a new list of new SchemaField copies. Changing the list does not affect the
// schema.
PyObject* schema_fields_get(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& fields = schema_of(self).fields;
    // PyList_New leaves the slots empty until they are filled below.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < fields.size(); ++i) {
      PyObject* f = new_field(fields[i]);
      // On failure, Ref drops the partly filled list. List deallocation skips the empty slots.
      if (!f) return nullptr;
      // PyList_SetItem steals f, so no Py_DECREF follows.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list.release();
  });
}

// Returns None for an unknown id. An id outside uint32 raises OverflowError first.
PyObject* schema_field_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"field_id"};
    PyObject* a[1];
    if (!bind("field_by_id", args, kwargs, names, 1, a)) return nullptr;
    uint32_t id = 0;
    if (!to_u32(a[0], "field_id", id)) return nullptr;
    // The pointer refers into this schema's own vector. new_field copies the field before
    // returning, so no Python object keeps that pointer.
    const auto* f = schema_of(self).field_by_id(id);
    if (!f) Py_RETURN_NONE;
    return new_field(*f);
  });
}

// The match is done by the core's field_by_name on the current display name, and a miss returns
// None.
PyObject* schema_field_by_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"name"};
    PyObject* a[1];
    if (!bind("field_by_name", args, kwargs, names, 1, a)) return nullptr;
    std::string name;
    if (!to_str(a[0], "name", name)) return nullptr;
    const auto* f = schema_of(self).field_by_name(name);
    if (!f) Py_RETURN_NONE;
    return new_field(*f);
  });
}

// Both lookups take keywords, so both go through kw().
PyMethodDef schema_methods[] = {
    {"field_by_id", kw(schema_field_by_id), METH_VARARGS | METH_KEYWORDS,
     "field_by_id($self, field_id)\n--\n\nLook up a field by its stable ``field_id``. Returns ``None`` if not found."},
    {"field_by_name", kw(schema_field_by_name), METH_VARARGS | METH_KEYWORDS,
     "field_by_name($self, name)\n--\n\nLook up a field by its current display name. Returns ``None`` if not found."},
    {nullptr, nullptr, 0, nullptr},
};

// All entries are read-only.
PyGetSetDef schema_getset[] = {
    {"schema_id", schema_id_get, nullptr, "Monotonically increasing schema version identifier.", nullptr},
    {"parent_schema_id", schema_parent_get, nullptr,
     "Parent schema id in the evolution chain (``None`` for the first schema).", nullptr},
    {"fields", schema_fields_get, nullptr, "Fields in user-visible column order.", nullptr},
    {"change_summary", schema_summary_get, nullptr, "Optional human-readable change summary (``None`` if unset).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring's first line gives the constructor's text signature.
const char schema_doc[] =
    "TableSchema(fields)\n--\n\n"
    "The logical schema of a ``VeskTable`` at a given schema version.\n\n"
    "Example:\n"
    "    ```python\n"
    "    schema = vc.TableSchema([\n"
    "        vc.SchemaField(1, \"id\", \"uint64\", nullable=False),\n"
    "        vc.SchemaField(2, \"val\", \"int64\"),\n"
    "    ])\n"
    "    print(schema.field_by_name(\"val\").field_id)  # 2\n"
    "    ```\n";

// As with SchemaField, construction is done entirely in tp_new.
PyType_Slot schema_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(schema_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(schema_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(schema_repr)},
    {Py_tp_methods, schema_methods},
    {Py_tp_getset, schema_getset},
    {Py_tp_doc, const_cast<char*>(schema_doc)},
    {0, nullptr},
};

// The type is not subclassable from Python.
PyType_Spec schema_spec = {"veskcompress.TableSchema", sizeof(SchemaObject), 0, Py_TPFLAGS_DEFAULT, schema_slots};

// --- EvolveOptions --------------------------------------------------------------------------

PyObject* new_options(PyTypeObject* type, bool allow) {
  // The instance memory holds the flag directly, so nothing is allocated on the heap.
  auto* obj = alloc_instance<OptionsObject>(type);
  if (!obj) return nullptr;
  obj->allow_null_tightening = allow;
  return reinterpret_cast<PyObject*>(obj);
}

// No argument is required, so EvolveOptions() gives the default.
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"allow_null_tightening"};
    PyObject* a[1];
    if (!bind("EvolveOptions", args, kwargs, names, 0, a)) return nullptr;
    // When allow_null_tightening is omitted it stays false.
    bool allow = false;
    if (a[0] && !to_bool(a[0], "allow_null_tightening", allow)) return nullptr;
    return new_options(type, allow);
  });
}

// Takes the flag from the core's own preset, so this shortcut and
// vesk::table::EvolveOptions::with_null_tightening() cannot disagree. As a METH_STATIC |
// METH_NOARGS function, both of its arguments are null.
PyObject* options_with_null_tightening(PyObject*, PyObject*) {
  return guarded(
      [] { return new_options(g_options, vesk::table::EvolveOptions::with_null_tightening().allow_null_tightening); });
}

// bool_word returns a literal C string, which fits the %s that PyUnicode_FromFormat expects.
PyObject* options_repr(PyObject* self) {
  return PyUnicode_FromFormat("EvolveOptions(allow_null_tightening=%s)",
                              bool_word(reinterpret_cast<OptionsObject*>(self)->allow_null_tightening));
}

// The getter returns a new bool reference from the stored flag.
PyObject* options_allow_get(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<OptionsObject*>(self)->allow_null_tightening);
}

// with_null_tightening is static, so it is called on the class and returns a new instance.
PyMethodDef options_methods[] = {
    {"with_null_tightening", options_with_null_tightening, METH_NOARGS | METH_STATIC,
     "with_null_tightening()\n--\n\nShortcut that sets ``allow_null_tightening=True``."},
    {nullptr, nullptr, 0, nullptr},
};

// The docstring holds a UTF-8 encoded arrow character.
PyGetSetDef options_getset[] = {
    {"allow_null_tightening", options_allow_get, nullptr,
     "Whether nullable\xe2\x86\x92non-nullable tightening is permitted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line gives the constructor's text signature.
const char options_doc[] =
    "EvolveOptions(allow_null_tightening=False)\n--\n\n"
    "Options controlling schema-evolution behaviour.\n\n"
    "Example:\n"
    "    ```python\n"
    "    opts = vc.EvolveOptions()  # defaults\n"
    "    opts = vc.EvolveOptions(allow_null_tightening=True)  # Phase D null tightening (requires manifest-derived "
    "proof)\n"
    "    opts = vc.EvolveOptions.with_null_tightening()  # shortcut\n"
    "    ```\n";

// No Py_tp_dealloc slot is given, because the instance owns no heap memory. The inherited
// deallocation frees it.
PyType_Slot options_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_repr, reinterpret_cast<void*>(options_repr)},
    {Py_tp_methods, options_methods},
    {Py_tp_getset, options_getset},
    {Py_tp_doc, const_cast<char*>(options_doc)},
    {0, nullptr},
};

// The type is not subclassable from Python.
PyType_Spec options_spec = {"veskcompress.EvolveOptions", sizeof(OptionsObject), 0, Py_TPFLAGS_DEFAULT, options_slots};

// --- VeskScan -------------------------------------------------------------------------------

ScanObject* as_scan(PyObject* o) { return reinterpret_cast<ScanObject*>(o); }

// delete on a null pointer does nothing, so a scan that already ended frees cleanly.
void scan_dealloc(PyObject* self) {
  delete as_scan(self)->scan;
  free_instance(self);
}

// The scan is its own iterator, so iter(scan) returns the same object with a new reference.
PyObject* scan_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// One call moves the core scan one live file forward and yields that file as a table. The core
// step runs with the GIL released.
PyObject* scan_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    ScanObject* obj = as_scan(self);
    // This check must come before anything else. While another thread's step runs without the GIL,
    // a second caller lands here and gets the core's internal error instead of using the same
    // scan.
    if (obj->stepping) return raise_core(vesk::CoreError::internal("VeskScan is already busy with another step"));
    // Returning null with no exception set means StopIteration to tp_iternext. Every call after
    // the end stops here.
    if (obj->scan == nullptr) return nullptr;
    // The pointer is copied to a local, so the GIL-free lambda touches no Python object memory.
    vesk::table::VeskScan* scan = obj->scan;
    // This guard clears the flag on every exit, including a core error or a C++ exception. It runs
    // after without_gil has taken the GIL back.
    struct SteppingMark {
      bool& flag;
      explicit SteppingMark(bool& f) : flag(f) { flag = true; }
      ~SteppingMark() { flag = false; }
    } mark(obj->stepping);
    // The step's result has three states: an error, an empty value at the end, or a table.
    auto step = without_gil([&] { return scan->next(); });
    // A core error leaves the scan in place, so a later call tries the same scan again.
    if (!step) return raise_core(step.error());
    if (!*step) {
      // End of the file list: the state is released and every later step stops at once.
      delete obj->scan;
      obj->scan = nullptr;
      return nullptr;
    }
    // export_table converts the core table into the Python object that the iterator yields.
    return export_table(**step);
  });
}

// Once the scan has ended or been released, remaining reports 0.
PyObject* scan_remaining(PyObject* self, void*) {
  const auto* scan = as_scan(self)->scan;
  return PyLong_FromUnsignedLongLong(scan ? scan->remaining() : 0);
}

// The only attribute is read-only.
PyGetSetDef scan_getset[] = {
    {"remaining", scan_remaining, nullptr, "Number of live files remaining (including the current position).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char scan_doc[] =
    "A streaming iterator over the live files of a ``VeskTable``, returned by ``VeskTable.scan``.\n\n"
    "Yields one ``pyarrow.Table`` per live file, projected to the current logical schema.\n\n"
    "Example:\n"
    "    ```python\n"
    "    for table in vt.scan():\n"
    "        print(table.num_rows)\n"
    "    ```\n";

// no_constructor blocks VeskScan(). Instances come only from VeskTable.scan, so scan is never null
// before the first step.
PyType_Slot scan_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scan_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(scan_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(scan_next)},
    {Py_tp_getset, scan_getset},
    {Py_tp_doc, const_cast<char*>(scan_doc)},
    {0, nullptr},
};

// The type is not subclassable from Python.
PyType_Spec scan_spec = {"veskcompress.VeskScan", sizeof(ScanObject), 0, Py_TPFLAGS_DEFAULT, scan_slots};

// --- VeskTable ------------------------------------------------------------------------------

const std::string& root_of(PyObject* o) { return *reinterpret_cast<TableObject*>(o)->root; }

// Every call opens the table afresh: opening only ensures the directories exist, and the
// object keeps nothing but the path.
vesk::Result<vesk::table::VeskTable> open_table(PyObject* self) { return vesk::table::VeskTable::open(root_of(self)); }

// The path is opened once to check it and create what open creates, then only the string is
// stored. Both the constructor and the static open share this function, which callers wrap in
// guarded.
PyObject* open_path(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* func) {
  static const char* const names[] = {"path"};
  PyObject* a[1];
  if (!bind(func, args, kwargs, names, 1, a)) return nullptr;
  std::string path;
  if (!to_str(a[0], "path", path)) return nullptr;
  // An open failure raises before any instance is allocated, so nothing needs cleanup.
  auto table = vesk::table::VeskTable::open(path);
  if (!table) return raise_core(table.error());
  auto* obj = alloc_instance<TableObject>(type);
  if (!obj) return nullptr;
  // The path is stored exactly as given. Only repr normalizes it, through shown_root.
  obj->root = new std::string(std::move(path));
  return reinterpret_cast<PyObject*>(obj);
}

// The constructor keeps only the path; each method reopens the table from it.
PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return open_path(type, args, kwargs, "VeskTable"); });
}

// The static alias always builds a g_table instance, whatever it was called on.
PyObject* table_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return open_path(g_table, args, kwargs, "open"); });
}

// The owned path string is deleted before the memory is freed.
void table_dealloc(PyObject* self) {
  delete reinterpret_cast<TableObject*>(self)->root;
  free_instance(self);
}

// The directory above the log directory, as path-component logic sees it: trailing
// separators and "." components of the root do not show.
std::string shown_root(const std::string& root) {
  // Trace: "./x/./" keeps "./", drops the empty last component, then ".", and gives "./x".
  // "data/t/" gives "data/t". "/" and "" come back unchanged.
  std::string s = root;
  // The added slash makes the loop begin by removing an empty last component. For example, "abc"
  // becomes "abc/" and then "abc" again.
  if (!s.empty() && s.back() != '/') s += '/';
  // A leading "/" or "./" is kept.
  const size_t before_body = s.starts_with('/') || s.starts_with("./") ? 1 : 0;
  // The loop removes empty and "." components from the end but never cuts into the kept leading
  // prefix.
  while (s.size() > before_body) {
    const size_t slash = s.find_last_of('/');
    // A component starts after the last slash, or at the prefix when no slash lies past it.
    const size_t start = (slash == std::string::npos || slash < before_body) ? before_body : slash + 1;
    const std::string_view component(s.data() + start, s.size() - start);
    if (!component.empty() && component != ".") break;
    // The component is dropped together with the slash before it. For example, "./x/." becomes
    // "./x".
    s.resize(slash == std::string::npos || slash < before_body ? before_body : slash);
  }
  return s;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  // Applies the well-formed UTF-8 byte ranges. C0, C1 and F5 to FF never lead a sequence. After
  // E0, F0, ED and F4 the second byte is narrowed to exclude overlong forms, surrogates and code
  // points above U+10FFFF. For example, C3 A9 gives 2.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string returns 0. This also keeps the reads below
  // inside the string.
  if (i + len > s.size()) return 0;
  // Only the second byte has the narrowed range.
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  // The remaining bytes must be plain continuation bytes, 80 to BF.
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

// Debug quoting of a path: string escapes, invalid UTF-8 bytes as \xNN.
std::string path_debug_text(std::string_view s) {
  // The result is wrapped in double quotes.
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8_sequence(s, i);
    // An invalid byte is written as an upper-case \xNN, and scanning resumes at the next byte. For
    // example, a lone FF byte becomes \xFF.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    // Each ASCII byte goes through the core's string_debug_text, and its surrounding quotes are
    // cut off, so quotes, backslashes and control characters are escaped the same way as there.
    if (n == 1) {
      const std::string quoted = vesk::table::string_debug_text(s.substr(i, 1));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      // Valid multi-byte characters are copied unchanged.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

// For example, the root "t.vesktable/" is shown as VeskTable("t.vesktable").
PyObject* table_repr(PyObject* self) {
  return guarded([&] { return str_to_py("VeskTable(" + path_debug_text(shown_root(root_of(self))) + ")"); });
}

// Adds a VeskBuffer's bytes to the table as a new commit and returns the commit's version.
PyObject* table_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"buf"};
    PyObject* a[1];
    if (!bind("append", args, kwargs, names, 1, a)) return nullptr;
    if (!check_instance(a[0], buffer_type(), "buf", "VeskBuffer")) return nullptr;
    // The bytes are copied out while the GIL is still held, because the GIL-free body below must
    // not touch the buffer object.
    const vesk::Bytes bytes = buffer_bytes(a[0]);
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    // The core append writes files, so it runs with the GIL released and other Python threads keep
    // running.
    auto version = without_gil([&] { return table->append(bytes); });
    // raise_commit turns a name already taken by another writer into TableConflictError.
    if (!version) return raise_commit(version.error());
    return PyLong_FromUnsignedLongLong(*version);
  });
}

// The schema is copied out of the argument, so the TableSchema object stays unchanged. This commit
// runs with the GIL held, unlike append.
PyObject* table_evolve_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"schema"};
    PyObject* a[1];
    if (!bind("evolve_schema", args, kwargs, names, 1, a)) return nullptr;
    if (!check_instance(a[0], g_schema, "schema", "TableSchema")) return nullptr;
    vesk::table::TableSchema schema = schema_of(a[0]);
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    // A failed commit goes through raise_commit, the same as in append.
    auto version = table->evolve_schema(std::move(schema));
    if (!version) return raise_commit(version.error());
    return PyLong_FromUnsignedLongLong(*version);
  });
}

// Both arguments are required, and each is type-checked before the table is opened.
PyObject* table_evolve_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"schema", "opts"};
    PyObject* a[2];
    if (!bind("evolve_schema_with_options", args, kwargs, names, 2, a)) return nullptr;
    if (!check_instance(a[0], g_schema, "schema", "TableSchema")) return nullptr;
    if (!check_instance(a[1], g_options, "opts", "EvolveOptions")) return nullptr;
    vesk::table::TableSchema schema = schema_of(a[0]);
    // Only the flag is carried into the core options value.
    vesk::table::EvolveOptions opts{reinterpret_cast<OptionsObject*>(a[1])->allow_null_tightening};
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    auto version = table->evolve_schema_with_options(std::move(schema), opts);
    if (!version) return raise_commit(version.error());
    return PyLong_FromUnsignedLongLong(*version);
  });
}

// Each scan opens its own table and snapshot. Failures to create the scan raise through
// raise_core.
PyObject* table_scan(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    auto scan = vesk::table::scan(*table);
    if (!scan) return raise_core(scan.error());
    // This allocates from g_scan, so scan_type() must have run first. The zero-filling default
    // allocator starts stepping at false, with no scan assigned yet.
    auto* obj = alloc_instance<ScanObject>(g_scan);
    if (!obj) return nullptr;
    // The core scan is moved to the heap. The object owns it until the end or dealloc.
    obj->scan = new vesk::table::VeskScan(std::move(*scan));
    return reinterpret_cast<PyObject*>(obj);
  });
}

// Returns the live data file paths as Python str.
PyObject* table_live_files(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    auto files = table->live_files();
    if (!files) return raise_core(files.error());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(files->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < files->size(); ++i) {
      const std::string& p = (*files)[i];
      // The "replace" handler turns bytes that are not UTF-8 into U+FFFD, so every entry is a str.
      PyObject* s = PyUnicode_DecodeUTF8(p.data(), static_cast<Py_ssize_t>(p.size()), "replace");
      if (!s) return nullptr;
      // PyList_SetItem steals s.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
  });
}

// The core returns a result holding an optional version. An error raises, an empty log gives None,
// and otherwise the int is returned.
PyObject* table_current_version(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    auto version = table->current_version();
    if (!version) return raise_core(version.error());
    if (!*version) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(**version);
  });
}

// Builds a dict from column name to field_id. It is empty when no schema has been declared.
PyObject* table_field_ids(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    auto ids = table->field_ids_for_current_schema();
    if (!ids) return raise_core(ids.error());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, id] : *ids) {
      Ref key = Ref::steal(str_to_py(name));
      Ref value = Ref::steal(PyLong_FromUnsignedLong(id));
      // PyDict_SetItem does not steal, so the Refs drop their own references. On any failure the
      // dict is released as well.
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// The core schema is moved into a new TableSchema object. When no schema has been declared, the
// result is None.
PyObject* table_current_schema(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto table = open_table(self);
    if (!table) return raise_core(table.error());
    auto schema = table->current_schema();
    if (!schema) return raise_core(schema.error());
    if (!*schema) Py_RETURN_NONE;
    return new_schema(g_schema, std::move(**schema));
  });
}

// open is static and returns a new VeskTable. The rest act on the stored path.
PyMethodDef table_methods[] = {
    {"open", kw(table_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen (or create) a VeskTable \xe2\x80\x94 static alias for the constructor."},
    {"append", kw(table_append), METH_VARARGS | METH_KEYWORDS,
     "append($self, buf)\n--\n\n"
     "Append a ``VeskBuffer`` to the table.\n\n"
     "The compressed data is written as a new ``.vesk`` file and a log entry is created for it.\n\n"
     "Returns:\n"
     "    The version of the new log entry.\n"},
    {"evolve_schema", kw(table_evolve_schema), METH_VARARGS | METH_KEYWORDS,
     "evolve_schema($self, schema)\n--\n\n"
     "Evolve the table's logical schema without rewriting data.\n\n"
     "The transition is validated and written as a SchemaChange log entry. Nullability tightening\n"
     "is not permitted here; use ``evolve_schema_with_options`` with manifest proof for that.\n\n"
     "Returns:\n"
     "    The version of the new log entry.\n"},
    {"evolve_schema_with_options", kw(table_evolve_with_options), METH_VARARGS | METH_KEYWORDS,
     "evolve_schema_with_options($self, schema, opts)\n--\n\n"
     "Evolve the table's logical schema with explicit ``EvolveOptions``.\n\n"
     "Returns:\n"
     "    The version of the new log entry.\n"},
    {"scan", table_scan, METH_NOARGS,
     "scan($self)\n--\n\n"
     "Start a schema-evolution-aware streaming scan over all live files.\n\n"
     "Returns:\n"
     "    A ``VeskScan`` yielding one ``pyarrow.Table`` per live file, projected to the current\n"
     "    schema. RuntimeError is raised if no schema has been declared yet.\n"},
    {"live_files", table_live_files, METH_NOARGS,
     "live_files($self)\n--\n\nList absolute paths of all live data files at the latest version."},
    {"current_version", table_current_version, METH_NOARGS,
     "current_version($self)\n--\n\nReturn the version of the latest log entry, or ``None`` if the log is empty."},
    {"field_ids_for_current_schema", table_field_ids, METH_NOARGS,
     "field_ids_for_current_schema($self)\n--\n\n"
     "Return a dict from column names to stable field_id values for the current schema.\n\n"
     "The dict is empty when no schema has been declared.\n"},
    {"current_schema", table_current_schema, METH_NOARGS,
     "current_schema($self)\n--\n\nReturn the current ``TableSchema``, or ``None`` if no schema has been declared."},
    {nullptr, nullptr, 0, nullptr},
};

// The first line gives the constructor's text signature.
const char table_doc[] =
    "VeskTable(path)\n--\n\n"
    "A versioned columnar table backed by a ``.vesktable/`` directory.\n\n"
    "Supports schema-evolution-aware append, scan and time-travel operations via an immutable\n"
    "transaction log.\n\n"
    "Example:\n"
    "    ```python\n"
    "    import pyarrow as pa\n"
    "    import veskcompress as vc\n\n"
    "    vt = vc.VeskTable(\"my_table.vesktable\")\n"
    "    vt.evolve_schema(vc.TableSchema([\n"
    "        vc.SchemaField(1, \"id\", \"uint64\", nullable=False),\n"
    "        vc.SchemaField(2, \"val\", \"int64\"),\n"
    "    ]))\n"
    "    vt.append(vc.compress(pa.table({\"id\": pa.array([1, 2], pa.uint64()), \"val\": [10, 20]})))\n"
    "    for batch in vt.scan():\n"
    "        print(batch)\n"
    "    ```\n";

// There is no getset slot, so a table exposes only methods.
PyType_Slot table_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_new)},   {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr)}, {Py_tp_methods, table_methods},
    {Py_tp_doc, const_cast<char*>(table_doc)},         {0, nullptr},
};

// The type is not subclassable from Python.
PyType_Spec table_spec = {"veskcompress.VeskTable", sizeof(TableObject), 0, Py_TPFLAGS_DEFAULT, table_slots};

// The type is created on the first call and cached in its slot, and later calls return the same
// object. If PyType_FromSpec fails, the slot stays null, nullptr is returned with the exception
// set, and the next call tries again.
PyTypeObject* make(PyTypeObject*& slot, PyType_Spec& spec) {
  if (!slot) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return slot;
}

}  // namespace

// Each accessor returns the cached pointer without adding a reference. The slot keeps the
// reference that PyType_FromSpec returned.
PyTypeObject* schema_field_type() { return make(g_field, field_spec); }
PyTypeObject* table_schema_type() { return make(g_schema, schema_spec); }
PyTypeObject* evolve_options_type() { return make(g_options, options_spec); }
PyTypeObject* scan_type() { return make(g_scan, scan_spec); }
PyTypeObject* table_type() { return make(g_table, table_spec); }

}  // namespace vpy
