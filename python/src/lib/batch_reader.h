// VeskBatchReader.
#pragma once

#include "py_util.h"

namespace vpy {
PyTypeObject* batch_reader_type();
}  // namespace vpy
