// Entry points shared between the files of the extension.
#pragma once

#include "py_util.h"

#include "format/byte_io.h"

#include <optional>

#include "container/reader.h"

namespace vpy {

// The reader over container bytes with an optional Predicate object (None or nullptr for
// none), exported as a pyarrow.Table.
PyObject* decompress_to_table(vesk::ByteSpan bytes, PyObject* predicate, const std::string& column_name);

// A Predicate object, None or nullptr (absent) as a core predicate; TypeError naming
// `predicate` for anything else.
bool predicate_argument(PyObject* o, std::optional<vesk::Predicate>& out);

// Module functions, in registration order.
extern PyMethodDef kModuleFunctions[];

}  // namespace vpy
