// VeskBuffer, FileInfo and BlockInfo.
#pragma once

#include "py_util.h"

#include "format/atlas.h"
#include "format/byte_io.h"

namespace vpy {

struct BufferObject {
  PyObject_HEAD vesk::Bytes* bytes;
};

PyTypeObject* buffer_type();
PyTypeObject* file_info_type();
PyTypeObject* block_info_type();
bool init_buffer_types();

// A new VeskBuffer owning `bytes`.
PyObject* new_buffer(vesk::Bytes bytes);
bool is_buffer(PyObject* o);
const vesk::Bytes& buffer_bytes(PyObject* o);

// FileInfo from container bytes (RuntimeError on a bad footer).
PyObject* inspect_bytes(vesk::ByteSpan bytes);

// Whole-file read and write with the module's OS error text.
bool read_file(const std::string& path, vesk::Bytes& out);
bool write_file(const std::string& path, vesk::ByteSpan bytes);

}  // namespace vpy
