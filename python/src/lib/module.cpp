// The module frame: creation, registration of classes and functions in their fixed order.
#include "batch_reader.h"
#include "buffers.h"
#include "module_api.h"
#include "predicates.h"
#include "tables.h"
#include "writer.h"

namespace {

const char kModuleDoc[] =
    "VeskCompress \xe2\x80\x94 high-performance adaptive columnar compression.\n\n"
    "Quick start:\n"
    "    ```python\n"
    "    import pyarrow as pa\n"
    "    import veskcompress as vc\n\n"
    "    table = pa.table({\"id\": range(1_000_000), \"val\": [i * 2 for i in range(1_000_000)]})\n"
    "    buf = vc.compress(table)\n"
    "    restored = vc.decompress(buf)\n\n"
    "    # Predicate pushdown: blocks that cannot match are never decompressed\n"
    "    hot = vc.decompress(buf, predicate=vc.col(\"id\") > 500_000)\n\n"
    "    vc.write_vesk(buf, \"data.vesk\")\n"
    "    buf2 = vc.read_vesk(\"data.vesk\")\n\n"
    "    info = vc.inspect(buf)\n"
    "    print(info.num_blocks, info.size_bytes)\n"
    "    ```\n";

// Process-wide, since the module definition keeps no per-module state (its size is 0); it is set
// only after every step succeeds, so a failed execution can run again.
bool initialized = false;

int module_exec(PyObject* module) {
  // A second execution in the same process, such as an import into another interpreter, fails with
  // ImportError instead of registering the shared types twice.
  if (initialized) {
    PyErr_SetString(PyExc_ImportError, "_veskcompress can only be initialized once per process");
    return -1;
  }
  // __all__ has to exist first, because add_to_module appends each registered name to it.
  PyObject* all = PyList_New(0);
  if (!all || PyModule_AddObject(module, "__all__", all) < 0) {
    Py_XDECREF(all);
    return -1;
  }
  // The accessors in the table below return null until their types are created, so the predicate
  // and buffer types are built before the table is read.
  if (!vpy::init_predicate_types() || !vpy::init_buffer_types()) return -1;
  struct Entry {
    const char* name;
    PyTypeObject* type;
  };
  const Entry classes[] = {
      {"Predicate", vpy::predicate_type()},
      {"Column", vpy::column_type()},
      {"BlockInfo", vpy::block_info_type()},
      {"FileInfo", vpy::file_info_type()},
      {"VeskBuffer", vpy::buffer_type()},
      {"VeskBatchReader", vpy::batch_reader_type()},
      {"VeskWriter", vpy::writer_type()},
      {"SchemaField", vpy::schema_field_type()},
      {"TableSchema", vpy::table_schema_type()},
      {"EvolveOptions", vpy::evolve_options_type()},
      {"VeskScan", vpy::scan_type()},
      {"VeskTable", vpy::table_type()},
  };
  for (const auto& c : classes) {
    if (c.type == nullptr) return -1;
    // add_to_module takes over the reference it is given, so this extra one keeps the type's own
    // global reference alive.
    Py_INCREF(reinterpret_cast<PyObject*>(c.type));
    if (!vpy::add_to_module(module, c.name, reinterpret_cast<PyObject*>(c.type))) return -1;
  }
  // Passed as the owner of each function so that its __module__ names this module.
  vpy::Ref module_name = vpy::Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The table ends at an entry with a null name; a null function object makes add_to_module fail.
  for (PyMethodDef* def = vpy::kModuleFunctions; def->ml_name != nullptr; ++def) {
    PyObject* fn = PyCFunction_NewEx(def, nullptr, module_name.get());
    if (!vpy::add_to_module(module, def->ml_name, fn)) return -1;
  }
  if (!vpy::add_to_module(module, "__version__", PyUnicode_FromString("0.6.5"))) return -1;
  initialized = true;
  return 0;
}

// Multi-phase initialization: the interpreter creates the module from kModule, then runs
// module_exec on it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_veskcompress", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// CPython finds the module by this name, reserved-looking as it is.
PyMODINIT_FUNC PyInit__veskcompress(void) {  // NOLINT(bugprone-reserved-identifier)
  return PyModuleDef_Init(&kModule);
}
