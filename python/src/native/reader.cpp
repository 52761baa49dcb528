// Decoding for the file and dataset layer: containers from any buffer (bytes, a memory map, a
// file read into memory) and schemas from a footer alone. The decode runs without the GIL.
#include "arrow_exchange.h"
#include "native_api.h"

#include <arrow/api.h>

#include "container/footer_checks.h"
#include "container/reader.h"

namespace vnative {

namespace {

PyObject* fn_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"data", "columns"};
    PyObject* a[2];
    if (!vpy::bind("decompress", args, kwargs, names, 1, a)) return nullptr;
    std::optional<std::vector<std::string>> columns;
    if (a[1] && a[1] != Py_None) {
      columns.emplace();
      if (!vpy::to_str_list(a[1], "columns", *columns)) return nullptr;
    }
    BufferView view;
    if (!view.acquire(a[0], "data")) return nullptr;
    // The view pins the buffer (a bytes object cannot change, a memory map cannot be closed
    // while exported), so the bytes stay valid without the GIL.
    const vesk::ByteSpan bytes = view.bytes();
    auto batch = vpy::without_gil([&] { return vesk::read_container(bytes, {.columns = columns}); });
    if (!batch) return vpy::raise_core(batch.error());
    return vpy::export_table(*batch);
  });
}

PyObject* fn_read_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* a[1];
    if (!vpy::bind("read_schema", args, kwargs, names, 1, a)) return nullptr;
    BufferView view;
    if (!view.acquire(a[0], "data")) return nullptr;
    auto footer = vesk::read_footer(view.bytes());
    if (!footer) return vpy::raise_core(footer.error());
    return vpy::export_schema(vesk::footer_schema(*footer));
  });
}

}  // namespace

PyMethodDef kReaderFunctions[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, columns=None)\n--\n\n"
     "A container held in any buffer (bytes, memoryview, mmap) as a pyarrow.Table, projected to the\n"
     "named top-level columns when given. No predicate: callers filter rows themselves."},
    {"read_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_read_schema)),
     METH_VARARGS | METH_KEYWORDS,
     "read_schema(data)\n--\n\n"
     "The pyarrow.Schema described by a container's footer (the container, or a tail holding the\n"
     "whole footer); no block is decoded."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
