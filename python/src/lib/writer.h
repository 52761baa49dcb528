// VeskWriter.
#pragma once

#include "py_util.h"

namespace vpy {
// The class, created on first use; nullptr with an exception set on failure.
PyTypeObject* writer_type();
}  // namespace vpy
