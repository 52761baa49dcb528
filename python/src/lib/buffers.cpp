/*
 * Defines three Python types over container bytes. VeskBuffer owns a heap vector of compressed
 * bytes and offers length, copying, decompression, footer inspection and save/load. FileInfo holds
 * the block entries that inspect_bytes reads from a footer. BlockInfo is a value snapshot of one
 * entry, built anew each time FileInfo.blocks is read. The type objects live in module-level
 * pointers that init_buffer_types fills; new_buffer, inspect_bytes and the blocks getter pass
 * those pointers to alloc_instance, so that call must come first. Whole-file I/O uses POSIX calls
 * with the GIL released and returns errno, which is turned into a Python exception only after the
 * GIL is back.
 */
#include "buffers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "container/footer_checks.h"
#include "module_api.h"

namespace vpy {

namespace {

// Null until init_buffer_types succeeds; the accessors further down return them as they are, so
// they can hand back null before that.
PyTypeObject* g_buffer = nullptr;
PyTypeObject* g_file_info = nullptr;
PyTypeObject* g_block_info = nullptr;

// Plain values copied from one BlockEntry and owning nothing, so block_dealloc only releases the
// instance.
struct BlockInfoObject {
  PyObject_HEAD uint64_t offset;
  vesk::u128 z_min;
  vesk::u128 z_max;
  vesk::Strategy strategy;
};

// `entries` is a heap vector owned by this object: inspect_bytes allocates it and file_dealloc
// deletes it. `size_bytes` is the length of the whole inspected byte span, not only the footer.
struct FileInfoObject {
  PyObject_HEAD uint64_t size_bytes;
  std::vector<vesk::BlockEntry>* entries;
};

// --- VeskBuffer ---------------------------------------------------------------------------------

void buffer_dealloc(PyObject* self) {
  // The vector allocated in new_buffer belongs to this object, so it is freed together with it.
  delete reinterpret_cast<BufferObject*>(self)->bytes;
  free_instance(self);
}

PyObject* buffer_repr(PyObject* self) {
  // %zu matches the size_t returned by size().
  return PyUnicode_FromFormat("VeskBuffer(%zu bytes)", reinterpret_cast<BufferObject*>(self)->bytes->size());
}

Py_ssize_t buffer_len(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<BufferObject*>(self)->bytes->size());
}

// Copies the whole vector; the returned bytes object does not share memory with the buffer.
PyObject* buffer_to_bytes(PyObject* self, PyObject*) {
  const auto& b = *reinterpret_cast<BufferObject*>(self)->bytes;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* buffer_decompress(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"predicate", "column_name"};
    PyObject* a[2];
    // No argument is required: an absent predicate reaches decompress_to_table as a null a[0], and
    // an absent column_name keeps the default "value".
    if (!bind("decompress", args, kwargs, names, 0, a)) return nullptr;
    std::string column_name = "value";
    if (a[1] && !to_str(a[1], "column_name", column_name)) return nullptr;
    // Held while decompress_to_table reads this object's vector by reference.
    Ref keep = Ref::borrow(self);
    return decompress_to_table(*reinterpret_cast<BufferObject*>(self)->bytes, a[0], column_name);
  });
}

PyObject* buffer_inspect(PyObject* self, PyObject*) {
  return guarded([&] { return inspect_bytes(*reinterpret_cast<BufferObject*>(self)->bytes); });
}

PyObject* buffer_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"path"};
    PyObject* a[1];
    if (!bind("save", args, kwargs, names, 1, a)) return nullptr;
    std::string path;
    if (!to_str(a[0], "path", path)) return nullptr;
    // write_file has already set the Python exception when it returns false.
    if (!write_file(path, *reinterpret_cast<BufferObject*>(self)->bytes)) return nullptr;
    Py_RETURN_NONE;
  });
}

// Registered with METH_STATIC, so there is no instance and the first parameter goes unused.
PyObject* buffer_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"path"};
    PyObject* a[1];
    if (!bind("load", args, kwargs, names, 1, a)) return nullptr;
    std::string path;
    if (!to_str(a[0], "path", path)) return nullptr;
    vesk::Bytes bytes;
    if (!read_file(path, bytes)) return nullptr;
    return new_buffer(std::move(bytes));
  });
}

// Keyword-taking functions are cast through void(*)() to PyCFunction; the METH_KEYWORDS flag tells
// Python their real three-argument signature. The table ends with the all-null sentinel.
PyMethodDef buffer_methods[] = {
    {"to_bytes", buffer_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nGet the raw compressed bytes (copies into a Python ``bytes`` object)."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, predicate=None, column_name=\"value\")\n--\n\n"
     "Decompress to a PyArrow ``Table``.\n\n"
     "Args:\n"
     "    predicate: Optional filter. Blocks whose ``[z_min, z_max]`` range cannot satisfy it are\n"
     "        skipped entirely.\n"
     "    column_name: Name of the output column for containers that name no columns.\n\n"
     "Returns:\n    pyarrow.Table\n"},
    {"inspect", buffer_inspect, METH_NOARGS,
     "inspect($self)\n--\n\nInspect the Atlas metadata footer.\n\nReturns:\n    FileInfo with block-level metadata.\n"},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_save)), METH_VARARGS | METH_KEYWORDS,
     "save($self, path)\n--\n\nSave the compressed buffer to a ``.vesk`` file."},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_load)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "load(path)\n--\n\nLoad a ``.vesk`` file from disk."},
    {nullptr, nullptr, 0, nullptr},
};

const char buffer_doc[] =
    "A compressed VeskCompress buffer.\n\n"
    "Returned by ``vc.compress()``. Supports:\n"
    "  - ``len()``: size in bytes\n"
    "  - ``bytes()``: raw bytes\n"
    "  - ``decompress()``: back to a PyArrow Table\n"
    "  - ``inspect()``: Atlas footer metadata\n"
    "  - ``save(path)``: write to a ``.vesk`` file\n"
    "  - ``load(path)``: class method to load from file\n";

// Instances come only from new_buffer, because tp_new refuses construction. Both the sequence and
// the mapping length slots point to buffer_len, so len() works through either protocol.
PyType_Slot buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(buffer_repr)},
    {Py_sq_length, reinterpret_cast<void*>(buffer_len)},
    {Py_mp_length, reinterpret_cast<void*>(buffer_len)},
    {Py_tp_methods, buffer_methods},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_doc, const_cast<char*>(buffer_doc)},
    {0, nullptr},
};

// Only Py_TPFLAGS_DEFAULT is set, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass the
// type.
PyType_Spec buffer_spec = {"veskcompress.VeskBuffer", sizeof(BufferObject), 0, Py_TPFLAGS_DEFAULT, buffer_slots};

// --- BlockInfo ----------------------------------------------------------------------------------

BlockInfoObject* as_block(PyObject* o) { return reinterpret_cast<BlockInfoObject*>(o); }

void block_dealloc(PyObject* self) { free_instance(self); }

PyObject* block_repr(PyObject* self) {
  auto* b = as_block(self);
  // Built as a std::string because PyUnicode_FromFormat has no conversion for the 128-bit z
  // bounds; u128_to_string renders them as text first.
  std::string text = "BlockInfo(offset=" + std::to_string(b->offset) + ", z_min=" + vesk::u128_to_string(b->z_min) +
                     ", z_max=" + vesk::u128_to_string(b->z_max) + ", strategy='" +
                     std::string(vesk::strategy_variant_name(b->strategy)) + "')";
  return str_to_py(text);
}

PyObject* block_offset(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_block(self)->offset); }
PyObject* block_z_min(PyObject* self, void*) { return u128_to_py(as_block(self)->z_min); }
PyObject* block_z_max(PyObject* self, void*) { return u128_to_py(as_block(self)->z_max); }
PyObject* block_strategy(PyObject* self, void*) {
  std::string_view name = vesk::strategy_variant_name(as_block(self)->strategy);
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyGetSetDef block_getset[] = {
    {"offset", block_offset, nullptr, "Byte offset of this block within the .vesk buffer.", nullptr},
    {"z_min", block_z_min, nullptr, "Minimum Z-Order coordinate (or column min value).", nullptr},
    {"z_max", block_z_max, nullptr, "Maximum Z-Order coordinate (or column max value).", nullptr},
    {"strategy", block_strategy, nullptr, "Compression strategy name used for this block.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot block_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(block_repr)},
    {Py_tp_getset, block_getset},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_doc, const_cast<char*>("Metadata for a single compressed block from the Atlas footer.")},
    {0, nullptr},
};

PyType_Spec block_spec = {"veskcompress.BlockInfo", sizeof(BlockInfoObject), 0, Py_TPFLAGS_DEFAULT, block_slots};

// --- FileInfo -----------------------------------------------------------------------------------

FileInfoObject* as_file(PyObject* o) { return reinterpret_cast<FileInfoObject*>(o); }

// Frees the entries vector taken over from the footer in inspect_bytes.
void file_dealloc(PyObject* self) {
  delete as_file(self)->entries;
  free_instance(self);
}

PyObject* file_repr(PyObject* self) {
  auto* f = as_file(self);
  return PyUnicode_FromFormat("FileInfo(size_bytes=%llu, num_blocks=%llu)",
                              static_cast<unsigned long long>(f->size_bytes),
                              static_cast<unsigned long long>(f->entries->size()));
}

PyObject* file_size(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_file(self)->size_bytes); }
PyObject* file_num_blocks(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_file(self)->entries->size()); }
// Each access builds a new list of new BlockInfo objects, copied from the entries. PyList_SetItem
// steals the reference, so there is no decref per item. If an allocation fails midway, the Ref
// drops the partly filled list, whose unfilled slots are still null.
PyObject* file_blocks(PyObject* self, void*) {
  const auto& entries = *as_file(self)->entries;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto* b = alloc_instance<BlockInfoObject>(g_block_info);
    if (!b) return nullptr;
    b->offset = entries[i].offset;
    b->z_min = entries[i].z_min;
    b->z_max = entries[i].z_max;
    b->strategy = entries[i].strategy;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(b));
  }
  return list.release();
}

PyGetSetDef file_getset[] = {
    {"size_bytes", file_size, nullptr, "Total size of the .vesk buffer in bytes.", nullptr},
    {"num_blocks", file_num_blocks, nullptr, "Number of compressed blocks.", nullptr},
    {"blocks", file_blocks, nullptr, "Per-block metadata.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot file_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(file_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(file_repr)},
    {Py_tp_getset, file_getset},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_doc,
     const_cast<char*>("Full inspection result for a .vesk buffer \xe2\x80\x94 returned by ``vc.inspect()``.")},
    {0, nullptr},
};

PyType_Spec file_spec = {"veskcompress.FileInfo", sizeof(FileInfoObject), 0, Py_TPFLAGS_DEFAULT, file_slots};

}  // namespace

// These return null until init_buffer_types has succeeded.
PyTypeObject* buffer_type() { return g_buffer; }
PyTypeObject* file_info_type() { return g_file_info; }
PyTypeObject* block_info_type() { return g_block_info; }

// Can be called more than once: only types still missing are created. A failed PyType_FromSpec
// leaves its pointer null with a Python error set, the call returns false, and a later call
// retries only that type.
bool init_buffer_types() {
  if (!g_block_info) g_block_info = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&block_spec));
  if (!g_file_info) g_file_info = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&file_spec));
  if (!g_buffer) g_buffer = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&buffer_spec));
  return g_block_info && g_file_info && g_buffer;
}

// The bytes are moved into a new heap vector that the buffer owns. If allocation fails, `bytes` is
// destroyed with the argument and nothing leaks.
PyObject* new_buffer(vesk::Bytes bytes) {
  auto* obj = alloc_instance<BufferObject>(g_buffer);
  if (!obj) return nullptr;
  obj->bytes = new vesk::Bytes(std::move(bytes));
  return reinterpret_cast<PyObject*>(obj);
}

bool is_buffer(PyObject* o) { return PyObject_TypeCheck(o, g_buffer); }

const vesk::Bytes& buffer_bytes(PyObject* o) { return *reinterpret_cast<BufferObject*>(o)->bytes; }

// Only the footer's block entries are kept; its column tree is dropped. A footer that fails to
// parse raises through raise_core before any FileInfo is allocated.
PyObject* inspect_bytes(vesk::ByteSpan bytes) {
  auto footer = vesk::read_footer(bytes);
  if (!footer) return raise_core(footer.error());
  auto* f = alloc_instance<FileInfoObject>(g_file_info);
  if (!f) return nullptr;
  f->size_bytes = bytes.size();
  f->entries = new std::vector<vesk::BlockEntry>(std::move(footer->entries));
  return reinterpret_cast<PyObject*>(f);
}

namespace {

// Whole-file reads and writes touch no Python object, so they run without the GIL (a slow disk
// or a network file system then stalls only the calling thread). 0 or the failing call's errno;
// `special` receives the mode of a file that is neither regular nor a directory.
int read_all(const std::string& path, vesk::Bytes& out, mode_t& special) {
  // Non-blocking open and a regular-file check: a FIFO would block the open or the read, a
  // device such as /dev/zero would never end.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Each failure returns errno right away: read_file raises from it only after the GIL is back.
  if (fd < 0) return errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // Directories pass this check on purpose: read() on a directory fails, typically with EISDIR,
  // and that errno is reported like any other. For other kinds of file the mode is kept so
  // read_file can name the file type.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    special = st.st_mode;
    return 0;
  }
  out.clear();
  // st_size is only a capacity hint. The loop reads until end of file, so a file that grows or
  // shrinks meanwhile is still read in full.
  out.reserve(static_cast<size_t>(st.st_size));
  // A 64 KiB chunk on the stack, appended to `out` after each read.
  uint8_t chunk[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return 0;
}

int write_all(const std::string& path, vesk::ByteSpan bytes) {
  // Creates the file with mode 0666 less the umask, or truncates an existing one to empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write is followed by another write for the rest, until every byte is written.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // The result of close is checked because a write error can first show up at close.
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

bool read_file(const std::string& path, vesk::Bytes& out) {
  mode_t special = 0;
  // On success `special` stays 0 unless read_all met a file that is neither regular nor a
  // directory, since every such file type has nonzero type bits in its mode.
  const int err = without_gil([&] { return read_all(path, out, special); });
  if (err != 0) {
    raise_os(err);
    return false;
  }
  if (special != 0) {
    // A FIFO or device path becomes a RuntimeError, not an OSError.
    PyErr_SetString(PyExc_RuntimeError, vesk::not_a_regular_file(path, special).text().c_str());
    return false;
  }
  return true;
}

bool write_file(const std::string& path, vesk::ByteSpan bytes) {
  // The span is only read while the GIL is released, so the caller must keep the underlying bytes
  // alive for the call.
  const int err = without_gil([&] { return write_all(path, bytes); });
  if (err != 0) raise_os(err);
  return err == 0;
}

}  // namespace vpy
