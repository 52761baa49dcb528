// The extension module _veskcompress. The full surface arrives area by area; this file holds
// the module frame.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <cstdlib>

#include "arrow_util.h"

namespace {

constexpr const char* kVersion = "0.6.5";

void release_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) {
    PyErr_Clear();
    return;
  }
  if (schema->release != nullptr) schema->release(schema);
  std::free(schema);
}

void release_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array == nullptr) {
    PyErr_Clear();
    return;
  }
  if (array->release != nullptr) array->release(array);
  std::free(array);
}

// _row_index(n) -> (schema capsule, array capsule): an Int64 array built by the core,
// handed over through the Arrow C data interface.
PyObject* row_index(PyObject* /*self*/, PyObject* arg) {
  long long n = PyLong_AsLongLong(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  auto array = vesk::make_row_index(n);
  if (!array) {
    PyErr_SetString(PyExc_RuntimeError, array.error().display().c_str());
    return nullptr;
  }
  auto* c_schema = static_cast<ArrowSchema*>(std::calloc(1, sizeof(ArrowSchema)));
  auto* c_array = static_cast<ArrowArray*>(std::calloc(1, sizeof(ArrowArray)));
  if (c_schema == nullptr || c_array == nullptr) {
    std::free(c_schema);
    std::free(c_array);
    return PyErr_NoMemory();
  }
  arrow::Status st = arrow::ExportArray(**array, c_array, c_schema);
  if (!st.ok()) {
    std::free(c_schema);
    std::free(c_array);
    PyErr_SetString(PyExc_RuntimeError, vesk::CoreError::arrow(st).display().c_str());
    return nullptr;
  }
  PyObject* schema_capsule = PyCapsule_New(c_schema, "arrow_schema", release_schema_capsule);
  if (schema_capsule == nullptr) {
    c_schema->release(c_schema);
    std::free(c_schema);
    c_array->release(c_array);
    std::free(c_array);
    return nullptr;
  }
  PyObject* array_capsule = PyCapsule_New(c_array, "arrow_array", release_array_capsule);
  if (array_capsule == nullptr) {
    Py_DECREF(schema_capsule);
    c_array->release(c_array);
    std::free(c_array);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(schema_capsule);
    Py_DECREF(array_capsule);
    return nullptr;
  }
  PyTuple_SetItem(pair, 0, schema_capsule);
  PyTuple_SetItem(pair, 1, array_capsule);
  return pair;
}

PyMethodDef kMethods[] = {
    {"_row_index", row_index, METH_O,
     "_row_index(n, /)\n--\n\nInt64 array 0..n-1 as (schema, array) Arrow C data capsules."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_veskcompress", "Adaptive columnar compression for Apache Arrow data.", 0, kMethods,
    kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__veskcompress(void) { return PyModuleDef_Init(&kModule); }
