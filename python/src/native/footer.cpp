// The footer of a container as plain Python values, for inspection tools and metadata readers.
#include "native_api.h"

#include "container/footer_checks.h"
#include "format/atlas.h"

namespace vnative {

namespace {

// Reads four bytes at pos as a little-endian unsigned value; the caller guarantees pos + 4 <=
// size. For example, the bytes 01 02 00 00 give 0x0201 = 513.
uint32_t u32_at(vesk::ByteSpan b, size_t pos) {
  return static_cast<uint32_t>(b[pos]) | static_cast<uint32_t>(b[pos + 1]) << 8 |
         static_cast<uint32_t>(b[pos + 2]) << 16 | static_cast<uint32_t>(b[pos + 3]) << 24;
}

// (offset, z_min, z_max, strategy id, u64_only, row_count, column_id, checksum, dtype_tag)
PyObject* entry_tuple(const vesk::BlockEntry& e) {
  // In the format string, N hands over the two new bound integers and O adds a reference to
  // Py_True or Py_False. K, k, H and B match the widths of the casts, with H taking column_id
  // directly.
  return Py_BuildValue("(KNNiOkHkB)", static_cast<unsigned long long>(e.offset), vpy::u128_to_py(e.z_min),
                       vpy::u128_to_py(e.z_max), static_cast<int>(vesk::strategy_id(e.strategy)),
                       e.u64_only ? Py_True : Py_False, static_cast<unsigned long>(e.row_count), e.column_id,
                       static_cast<unsigned long>(e.checksum), static_cast<unsigned char>(vesk::dtype_tag(e.dtype)));
}

// The data is any object BufferView accepts. A parse failure is raised as a core error before any
// Python objects are built.
PyObject* fn_read_footer(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* a[1];
    if (!vpy::bind("read_footer", args, kwargs, names, 1, a)) return nullptr;
    BufferView view;
    if (!view.acquire(a[0], "data")) return nullptr;
    vesk::ByteSpan bytes = view.bytes();
    auto footer = vesk::read_footer(bytes);
    if (!footer) return vpy::raise_core(footer.error());
    vpy::Ref entries = vpy::Ref::steal(PyList_New(static_cast<Py_ssize_t>(footer->entries.size())));
    if (!entries) return nullptr;
    for (size_t i = 0; i < footer->entries.size(); ++i) {
      PyObject* t = entry_tuple(footer->entries[i]);
      if (!t) return nullptr;
      // PyList_SetItem steals t, so no release follows; an entry that fails to build stops the
      // loop, and entries frees the list.
      PyList_SetItem(entries.get(), static_cast<Py_ssize_t>(i), t);
    }
    // The column tree's JSON exactly as stored, so that members beyond the descriptor's own
    // fields reach the caller too. A footer that parsed has its parts inside the input.
    const size_t len = bytes.size();
    // Three counters are taken from the last 16 bytes of the input: the schema text length at
    // len-16, the entry count at len-12 and the footer length at len-8.
    const size_t schema_len = u32_at(bytes, len - 16);
    const size_t count = u32_at(bytes, len - 12);
    const size_t footer_len = u32_at(bytes, len - 8);
    vpy::Ref schema;
    // A schema length of zero means the container has no column tree, and the second element is
    // None.
    if (schema_len == 0) {
      schema = vpy::Ref::borrow(Py_None);
    } else {
      // The JSON follows the count fixed-size entries at the start of the footer. For example,
      // with len 1000, footer_len 200 and count 2, it starts at 800 + 2 * kBlockEntrySize.
      const size_t start = len - footer_len + vesk::kBlockEntrySize * count;
      // The "replace" handler turns invalid UTF-8 into U+FFFD instead of raising, so a damaged
      // text still comes back.
      schema = vpy::Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data() + start),
                                                    static_cast<Py_ssize_t>(schema_len), "replace"));
      if (!schema) return nullptr;
    }
    // PyTuple_Pack adds its own references, and the two Refs then release theirs.
    return PyTuple_Pack(2, entries.get(), schema.get());
  });
}

}  // namespace

// The docstring's tuple order matches the Py_BuildValue format in entry_tuple.
PyMethodDef kFooterFunctions[] = {
    {"read_footer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_read_footer)),
     METH_VARARGS | METH_KEYWORDS,
     "read_footer(data)\n--\n\n"
     "The block entries of a container (or of its tail holding the whole footer) as tuples\n"
     "(offset, z_min, z_max, strategy, u64_only, row_count, column_id, checksum, dtype_tag),\n"
     "and its column tree as the stored JSON text (None when it has none)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
