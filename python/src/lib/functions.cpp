// The module functions that need no compression pipeline: inspect, col, read_vesk, write_vesk
// and merge_vesk_buffers. The pipeline functions live in pipeline_functions.cpp.
#include "buffers.h"
#include "module_api.h"
#include "predicates.h"

#include "container/footer_checks.h"
#include "container/merge.h"
#include "format/atlas.h"

namespace vpy {

// Declared outside the anonymous namespace with external linkage, so kModuleFunctions below can
// take their addresses.
PyObject* fn_compress(PyObject*, PyObject*, PyObject*);
PyObject* fn_decompress(PyObject*, PyObject*, PyObject*);
PyObject* fn_decompress_file(PyObject*, PyObject*, PyObject*);
PyObject* fn_read_vesk_schema(PyObject*, PyObject*, PyObject*);

namespace {

// Walks each descriptor tree depth-first and returns true as soon as any node at any depth has a
// non-empty dictionary. An empty list yields false.
bool has_dictionary(const std::vector<vesk::ColumnDescriptor>& nodes) {
  for (const auto& d : nodes)
    if (!d.dictionary.empty() || has_dictionary(d.children)) return true;
  return false;
}

// Accepts a VeskBuffer, a bytes object, or any other sequence of ints from 0 to 255, such as a
// list or bytearray. Once the argument is found not to be a buffer or bytes, each conversion
// failure clears any pending Python error and raises the same TypeError.
PyObject* fn_inspect(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"buf"};
    PyObject* a[1];
    if (!bind("inspect", args, kwargs, names, 1, a)) return nullptr;
    PyObject* buf = a[0];
    if (is_buffer(buf)) {
      // inspect_bytes reads a local copy; the FileInfo it returns keeps no reference to these
      // bytes.
      vesk::Bytes copy = buffer_bytes(buf);
      return inspect_bytes(copy);
    }
    auto refuse = [] { return raise_type("expected VeskBuffer or bytes"); };
    // A str is a sequence too, so it is refused before the generic sequence path would take it
    // apart item by item.
    if (PyUnicode_Check(buf) || !PySequence_Check(buf)) return refuse();
    if (PyBytes_Check(buf)) {
      char* data = nullptr;
      Py_ssize_t len = 0;
      if (PyBytes_AsStringAndSize(buf, &data, &len) < 0) return nullptr;
      vesk::Bytes copy(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len);
      return inspect_bytes(copy);
    }
    // A sequence whose length cannot be read gets the uniform TypeError instead of the original
    // exception.
    const Py_ssize_t n = PySequence_Size(buf);
    if (n < 0) {
      PyErr_Clear();
      return refuse();
    }
    vesk::Bytes bytes;
    bytes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(buf, i));
      if (!item || !PyLong_Check(item.get())) {
        PyErr_Clear();
        return refuse();
      }
      // An int too large for long makes PyLong_AsLong return -1 with OverflowError set, which the
      // range check below catches and clears. So 2**70, -1 and 256 are refused, while 0 and 255
      // are kept.
      long v = PyLong_AsLong(item.get());
      if (v < 0 || v > 255) {
        PyErr_Clear();
        return refuse();
      }
      bytes.push_back(static_cast<uint8_t>(v));
    }
    return inspect_bytes(bytes);
  });
}

PyObject* fn_col(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"name"};
    PyObject* a[1];
    if (!bind("col", args, kwargs, names, 1, a)) return nullptr;
    std::string name;
    if (!to_str(a[0], "name", name)) return nullptr;
    // Any string is accepted here, including one that names no column; nothing is checked against
    // a file at this point.
    return new_column(std::move(name));
  });
}

PyObject* fn_read_vesk(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"path"};
    PyObject* a[1];
    if (!bind("read_vesk", args, kwargs, names, 1, a)) return nullptr;
    std::string path;
    if (!to_str(a[0], "path", path)) return nullptr;
    vesk::Bytes bytes;
    // Same path as VeskBuffer.load: an OS error or a non-regular file raises and yields null.
    if (!read_file(path, bytes)) return nullptr;
    return new_buffer(std::move(bytes));
  });
}

PyObject* fn_write_vesk(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"buf", "path"};
    PyObject* a[2];
    if (!bind("write_vesk", args, kwargs, names, 2, a)) return nullptr;
    // Only a VeskBuffer is accepted here; raw bytes are refused with a message naming the
    // argument.
    if (!is_buffer(a[0]))
      return raise_argument("buf", "'" + type_name(a[0]) + "' object cannot be converted to 'VeskBuffer'");
    std::string path;
    if (!to_str(a[1], "path", path)) return nullptr;
    if (!write_file(path, buffer_bytes(a[0]))) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* fn_merge(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"buffers"};
    PyObject* a[1];
    if (!bind("merge_vesk_buffers", args, kwargs, names, 1, a)) return nullptr;
    PyObject* seq = a[0];
    // A str would pass PySequence_Check, so it is refused first.
    if (PyUnicode_Check(seq)) return raise_argument("buffers", "Can't extract `str` to `Vec`");
    if (!PySequence_Check(seq))
      return raise_argument("buffers", "'" + type_name(seq) + "' object cannot be converted to 'Sequence'");
    const Py_ssize_t count = PySequence_Size(seq);
    // A sequence whose length cannot be read keeps its exception, prefixed with the argument name
    // by prefix_type_error.
    if (count < 0) {
      prefix_type_error("buffers");
      return nullptr;
    }
    // Each Ref keeps its item alive, so the vectors reached through buffer_bytes stay valid while
    // blocks are copied out of them.
    std::vector<Ref> inputs;
    for (Py_ssize_t i = 0; i < count; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(seq, i));
      if (!item) return nullptr;
      if (!is_buffer(item.get()))
        return raise_argument("buffers", "'" + type_name(item.get()) + "' object cannot be converted to 'VeskBuffer'");
      inputs.push_back(std::move(item));
    }
    if (inputs.empty()) return raise_value("no buffers to merge");
    // A single input is copied into a new buffer as it is: its footer is not parsed and nothing is
    // checked.
    if (inputs.size() == 1) return new_buffer(buffer_bytes(inputs[0].get()));

    vesk::Bytes out;
    std::vector<vesk::BlockEntry> entries;
    std::vector<vesk::ColumnDescriptor> schema;
    std::vector<vesk::MergedInput> merged_inputs;
    bool schema_taken = false;
    // Index of the buffer that supplied `schema`, used only in the mismatch message.
    size_t schema_from = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
      const vesk::Bytes& bytes = buffer_bytes(inputs[k].get());
      auto footer = vesk::read_footer(bytes);
      if (!footer) return raise_core(footer.error());
      // Each input's dictionary columns index their own dictionary: joining the leaves would
      // point rows of later inputs at the first input's values.
      if (has_dictionary(footer->columns))
        return raise_core(vesk::CoreError::invalid_file(
            "merge_vesk_buffers: buffer " + std::to_string(k) +
            " holds dictionary-encoded columns, whose dictionaries cannot be joined without decoding"));
      // Pairs each footer with the index of its first block in the merged entry list. For example,
      // inputs with 3 and 5 blocks are recorded at 0 and 3.
      merged_inputs.push_back({*footer, entries.size()});
      // Buffers without a column tree still give their blocks. The first non-empty tree becomes
      // the merged schema, and every later non-empty tree must match it.
      if (!schema_taken && !footer->columns.empty()) {
        schema = footer->columns;
        schema_taken = true;
        schema_from = k;
      } else if (!footer->columns.empty()) {
        // Blocks are found by column id under the first tree: any other tree would put values
        // under the wrong columns or types.
        if (auto diff = vesk::column_tree_difference(schema, footer->columns))
          return raise_core(vesk::CoreError::invalid_file("merge_vesk_buffers: buffer " + std::to_string(k) +
                                                          " has another column tree than buffer " +
                                                          std::to_string(schema_from) + ": " + *diff));
      }
      // The footer is taken to span the entry table, the trailer and the JSON text of the column
      // tree. So 4 entries occupy 4 * kBlockEntrySize + kTrailerSize + schema_len bytes at the end
      // of the buffer.
      uint64_t schema_len = 0;
      if (!footer->columns.empty()) {
        auto json = vesk::descriptors_to_json(footer->columns);
        if (!json) return raise_core(json.error());
        schema_len = json->size();
      }
      const uint64_t table_len = vesk::kBlockEntrySize * footer->entries.size() + vesk::kTrailerSize + schema_len;
      // Unsigned throughout: offsets are stored as u64 and may be anything in a damaged file.
      const uint64_t footer_start = table_len <= bytes.size() ? bytes.size() - table_len : 0;
      // A block runs from its offset to the next greater offset among all entries, or to
      // footer_start when none is greater. With offsets 0, 400 and 150 and the footer at 900, the
      // blocks span 0–150, 400–900 and 150–400. Entries with equal offsets get the same extent and
      // are each copied.
      for (size_t i = 0; i < footer->entries.size(); ++i) {
        const uint64_t start = footer->entries[i].offset;
        uint64_t end = footer_start;
        for (const auto& other : footer->entries)
          if (other.offset > start && other.offset < end) end = other.offset;
        // A block must lie inside its own buffer, before the footer; anything else cannot be copied.
        if (table_len > bytes.size() || end < start || end > bytes.size())
          return raise_core(vesk::CoreError::invalid_file("merge_vesk_buffers: block " + std::to_string(i) +
                                                          " of buffer " + std::to_string(k) + " at offset " +
                                                          std::to_string(start) + " does not lie inside its buffer"));
        vesk::BlockEntry e = footer->entries[i];
        // Rebased to where the block lands in `out`: inputs in order, and each input's blocks in
        // entry order.
        e.offset = out.size();
        out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(start),
                   bytes.begin() + static_cast<ptrdiff_t>(end));
        entries.push_back(e);
      }
    }
    // Validity leaves renumbered under the merged tree (nothing changes without nulls).
    if (auto st = vesk::merge_members(merged_inputs, schema, entries, out); !st) return raise_core(st.error());
    // Written after all block bytes and member renumbering, so the footer ends the merged buffer.
    auto footer_bytes = vesk::write_footer(entries, schema);
    if (!footer_bytes) return raise_core(footer_bytes.error());
    out.insert(out.end(), footer_bytes->begin(), footer_bytes->end());
    return new_buffer(std::move(out));
  });
}

// The same cast through void(*)() as the method tables in buffers.cpp, so keyword functions fit
// the PyCFunction slot.
#define VESK_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

}  // namespace

// Not static, so the module definition can point at it. It ends with the all-null sentinel. Each
// docstring begins with "name(...)\n--\n\n", the form from which CPython takes the text signature.
PyMethodDef kModuleFunctions[] = {
    {"compress", VESK_KW(fn_compress), METH_VARARGS | METH_KEYWORDS,
     "compress(table, strategy=\"auto\", profile=\"speed\", u64_only=False)\n--\n\n"
     "Compress a PyArrow Table or RecordBatch into a :class:`VeskBuffer`.\n\n"
     "The best strategy (RLE, Delta-Delta, Dictionary, BitSlab or LZ4) is chosen for each\n"
     "1024-row segment by the Pivar adaptive classifier.\n\n"
     "Args:\n"
     "    table: A ``pyarrow.Table``, a ``pyarrow.RecordBatch``, or any object offering\n"
     "        ``__arrow_c_stream__`` (for example a Polars DataFrame).\n"
     "    strategy: ``\"auto\"`` (default), ``\"rle\"``, ``\"delta\"``, ``\"dict\"``, ``\"bitslab\"`` or ``\"lz4\"``.\n"
     "    profile: ``\"speed\"`` (default), ``\"balanced\"``, ``\"archive\"`` or ``\"brotli\"``.\n"
     "    u64_only: Record the u64-only flag in every numeric block entry.\n\n"
     "Returns:\n"
     "    VeskBuffer: the compressed bytes with Atlas footer.\n\n"
     "Example:\n"
     "    ```python\n"
     "    table = pa.table({\"id\": range(1_000_000)})\n"
     "    buf = vc.compress(table)\n"
     "    print(buf)  # VeskBuffer(312451 bytes)\n"
     "    ```\n"},
    {"decompress", VESK_KW(fn_decompress), METH_VARARGS | METH_KEYWORDS,
     "decompress(buf, predicate=None, column_name=\"value\")\n--\n\n"
     "Decompress a :class:`VeskBuffer` or raw bytes into a PyArrow Table.\n\n"
     "Args:\n"
     "    buf: A ``VeskBuffer`` or ``bytes``.\n"
     "    predicate: Optional :class:`Predicate` for pushdown filtering.\n"
     "    column_name: Output column name for containers that name no columns (default ``\"value\"``).\n\n"
     "Returns:\n"
     "    pyarrow.Table\n\n"
     "Example:\n"
     "    ```python\n"
     "    table = vc.decompress(buf, predicate=vc.col(\"id\") > 500_000)\n"
     "    ```\n"},
    {"inspect", VESK_KW(fn_inspect), METH_VARARGS | METH_KEYWORDS,
     "inspect(buf)\n--\n\n"
     "Inspect the Atlas footer of a :class:`VeskBuffer` or raw bytes.\n\n"
     "Returns:\n"
     "    FileInfo: ``size_bytes``, ``num_blocks`` and a list of :class:`BlockInfo` objects\n"
     "    (offset, z_min, z_max, strategy).\n\n"
     "Example:\n"
     "    ```python\n"
     "    info = vc.inspect(buf)\n"
     "    for block in info.blocks:\n"
     "        print(block.offset, block.strategy, block.z_min, block.z_max)\n"
     "    ```\n"},
    {"col", VESK_KW(fn_col), METH_VARARGS | METH_KEYWORDS,
     "col(name)\n--\n\n"
     "Return a :class:`Column` expression for building predicates.\n\n"
     "Example:\n"
     "    ```python\n"
     "    pred = vc.col(\"user_id\") > 1_000_000\n"
     "    pred = (vc.col(\"revenue\") >= 0) & (vc.col(\"revenue\") <= 99_999)\n"
     "    ```\n"},
    {"read_vesk", VESK_KW(fn_read_vesk), METH_VARARGS | METH_KEYWORDS,
     "read_vesk(path)\n--\n\n"
     "Read a ``.vesk`` file from disk and return a :class:`VeskBuffer`.\n\n"
     "Equivalent to ``VeskBuffer.load(path)``.\n"},
    {"write_vesk", VESK_KW(fn_write_vesk), METH_VARARGS | METH_KEYWORDS,
     "write_vesk(buf, path)\n--\n\n"
     "Write a :class:`VeskBuffer` to a ``.vesk`` file on disk.\n\n"
     "Equivalent to ``buf.save(path)``.\n"},
    {"merge_vesk_buffers", VESK_KW(fn_merge), METH_VARARGS | METH_KEYWORDS,
     "merge_vesk_buffers(buffers)\n--\n\n"
     "Merge multiple :class:`VeskBuffer` objects into a single buffer.\n\n"
     "For chunked compression: each chunk is compressed independently, then the block bytes and\n"
     "footer metadata are stitched into one valid ``.vesk`` buffer without decoding anything.\n\n"
     "Args:\n"
     "    buffers: A list of ``VeskBuffer`` objects.\n\n"
     "Returns:\n"
     "    VeskBuffer: a single buffer containing all blocks from all inputs.\n"},
    {"decompress_file", VESK_KW(fn_decompress_file), METH_VARARGS | METH_KEYWORDS,
     "decompress_file(path, predicate=None, columns=None)\n--\n\n"
     "Decompress a ``.vesk`` file directly from disk using memory-mapped I/O.\n\n"
     "More memory-efficient than ``read_vesk`` followed by ``decompress``: only the pages of the\n"
     "blocks actually decompressed are brought in.\n\n"
     "Args:\n"
     "    path: Path of the ``.vesk`` file.\n"
     "    predicate: Optional :class:`Predicate` for pushdown filtering.\n"
     "    columns: Optional list of column names to project.\n\n"
     "Returns:\n"
     "    pyarrow.Table\n"},
    {"read_vesk_schema", VESK_KW(fn_read_vesk_schema), METH_VARARGS | METH_KEYWORDS,
     "read_vesk_schema(path)\n--\n\n"
     "Read the Arrow schema from a ``.vesk`` file without decompressing any data.\n\n"
     "Args:\n"
     "    path: Path of the ``.vesk`` file.\n\n"
     "Returns:\n"
     "    pyarrow.Schema\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vpy
