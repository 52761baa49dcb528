// The private module veskcompress._native: what the package's own layers (files and datasets,
// Dask, the vesk tool) need beyond the public module. Each area adds one source file with its
// function table and lists it in module.cpp.
#pragma once

#include "py_util.h"

#include <map>
#include <string>
#include <vector>

#include "format/byte_io.h"
#include "table/manifest.h"

namespace vnative {

// Function tables of the areas, each ending in a {nullptr} sentinel.
extern PyMethodDef kWriterFunctions[];
extern PyMethodDef kFooterFunctions[];
extern PyMethodDef kReaderFunctions[];
extern PyMethodDef kTableFunctions[];
extern PyMethodDef kTableChangeFunctions[];
extern PyMethodDef kFormatFunctions[];
// Adds the table area's classes to the module; false with an exception set.
bool init_table_types(PyObject* module);

// A read-only view of any object offering the buffer protocol (bytes, bytearray, memoryview,
// mmap), released on scope exit. TypeError naming `name` for anything else.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* o, const char* name);
  vesk::ByteSpan bytes() const {
    return vesk::ByteSpan(static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len));
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A new bytes object holding `bytes`.
PyObject* to_py_bytes(const vesk::Bytes& bytes);

// A commit's metadata from None (nothing) or a dict of str to str; false with an exception set.
bool to_metadata(PyObject* o, std::map<std::string, std::string>& out);
// File manifests from the JSON array `text`, the argument `name`; false with an exception set.
bool to_manifests(const std::string& text, const char* name, std::vector<vesk::table::FileManifest>& out);

}  // namespace vnative
