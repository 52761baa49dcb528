# Arrow C++ comes from the pyarrow wheel installed next to the interpreter we build for,
# so the extension and the wheel always agree on the exact Arrow version and C++ ABI.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow as pa; pa.create_library_symlinks(); print(pa.__version__); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out
  RESULT_VARIABLE _pa_rc
  ERROR_VARIABLE _pa_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable from ${Python_EXECUTABLE}: ${_pa_err}")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 PYARROW_VERSION)
list(GET _pa_lines 1 PYARROW_INCLUDE_DIR)
list(GET _pa_lines 2 PYARROW_LIBRARY_DIR)
message(STATUS "pyarrow ${PYARROW_VERSION}: ${PYARROW_LIBRARY_DIR}")

find_library(ARROW_LIB NAMES arrow PATHS "${PYARROW_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)
find_library(ARROW_COMPUTE_LIB NAMES arrow_compute PATHS "${PYARROW_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)

add_library(vesk_arrow INTERFACE)
target_include_directories(vesk_arrow SYSTEM INTERFACE "${PYARROW_INCLUDE_DIR}")
target_link_libraries(vesk_arrow INTERFACE "${ARROW_LIB}" "${ARROW_COMPUTE_LIB}")
