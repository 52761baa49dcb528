// veskcompress._native: private entry points of the package's own layers. Not part of the
// public module's surface; names here may change between versions.
#include "native_api.h"

#include <vector>

namespace vnative {

bool BufferView::acquire(PyObject* o, const char* name) {
  if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) {
    vpy::prefix_type_error(name);
    return false;
  }
  held_ = true;
  return true;
}

PyObject* to_py_bytes(const vesk::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace vnative

namespace {

std::vector<PyMethodDef> all_functions() {
  std::vector<PyMethodDef> out;
  for (PyMethodDef* table : {vnative::kWriterFunctions, vnative::kFooterFunctions, vnative::kReaderFunctions,
                             vnative::kTableFunctions, vnative::kTableChangeFunctions, vnative::kFormatFunctions}) {
    for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) out.push_back(*def);
  }
  out.push_back({nullptr, nullptr, 0, nullptr});
  return out;
}

std::vector<PyMethodDef>& functions() {
  static std::vector<PyMethodDef> table = all_functions();
  return table;
}

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Private entry points of the veskcompress package.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// CPython finds the module by this name, reserved-looking as it is.
PyMODINIT_FUNC PyInit__native(void) {  // NOLINT(bugprone-reserved-identifier)
  kModule.m_methods = functions().data();
  PyObject* module = PyModule_Create(&kModule);
  if (module && !vnative::init_table_types(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
