// Entry points shared between the files of the extension.
#pragma once

#include "py_util.h"

#include "byte_io.h"

namespace vpy {

// The reader over container bytes with an optional Predicate object (None or nullptr for
// none), exported as a pyarrow.Table.
PyObject* decompress_to_table(vesk::ByteSpan bytes, PyObject* predicate, const std::string& column_name);

// Module functions, in registration order.
extern PyMethodDef kModuleFunctions[];

}  // namespace vpy
