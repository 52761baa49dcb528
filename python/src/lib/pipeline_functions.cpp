// Module functions that run the compression pipelines: compress, decompress, decompress_file
// and read_vesk_schema.
#include "arrow_exchange.h"
#include "buffers.h"
#include "module_api.h"
#include "predicates.h"

namespace vpy {

namespace {
PyObject* not_yet() {
  PyErr_SetString(PyExc_NotImplementedError, "the compression pipeline is not built into this module yet");
  return nullptr;
}
}  // namespace

PyObject* decompress_to_table(vesk::ByteSpan, PyObject*, const std::string&) { return not_yet(); }
PyObject* fn_compress(PyObject*, PyObject*, PyObject*) { return not_yet(); }
PyObject* fn_decompress(PyObject*, PyObject*, PyObject*) { return not_yet(); }
PyObject* fn_decompress_file(PyObject*, PyObject*, PyObject*) { return not_yet(); }
PyObject* fn_read_vesk_schema(PyObject*, PyObject*, PyObject*) { return not_yet(); }

}  // namespace vpy
