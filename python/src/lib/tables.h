// Versioned tables: VeskTable, VeskScan and the schema value classes.
#pragma once

#include "py_util.h"

namespace vpy {
PyTypeObject* schema_field_type();
PyTypeObject* table_schema_type();
PyTypeObject* evolve_options_type();
PyTypeObject* scan_type();
PyTypeObject* table_type();
}  // namespace vpy
