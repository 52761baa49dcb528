/*
 * Carries the shared plumbing of the extension: turning core errors into Python exceptions,
 * binding and converting call arguments, and small module and object helpers. Core errors are
 * classified by kind and text into the classes of the Python package veskcompress.errors, which
 * are imported on the first error and cached for the process, with RuntimeError used when the
 * package or a class is missing. The argument helpers reproduce CPython's own TypeError wording
 * and prefix conversion errors with the argument name. Every raise_ helper sets an exception and
 * returns nullptr, so callers can return its result directly.
 */
#include "py_util.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "table/fs.h"

namespace vpy {

namespace {
// Created on the first raise_assertion and kept for the process.
PyObject* assertion_type = nullptr;

// The classes of veskcompress.errors, in this order; looked up once, on the first core error.
enum ErrorClass : uint8_t {
  kVeskError,
  kInvalidFile,
  kTableConflict,
  kSchemaEvolution,
  kFieldMissing,
  kDataFileNotFound,
  kClassCount
};
const char* const kErrorClassNames[kClassCount] = {"VeskError",         "InvalidFileError",  "TableConflictError",
                                                   "SchemaEvolutionError", "FieldMissingError", "DataFileNotFoundError"};
PyObject* error_classes[kClassCount] = {};  // strong references, kept for the process
// Set before the lookup, so a failed import is not retried on later errors.
bool error_classes_looked_up = false;

// Without the package module (the extension loaded on its own) core errors stay RuntimeError.
PyObject* error_class(ErrorClass which) {
  if (!error_classes_looked_up) {
    error_classes_looked_up = true;
    Ref module = Ref::steal(PyImport_ImportModule("veskcompress.errors"));
    // The import error is cleared so that the caller sees the core error, not the failed lookup.
    if (!module) PyErr_Clear();
    for (int i = 0; module && i < kClassCount; ++i) {
      error_classes[i] = PyObject_GetAttrString(module.get(), kErrorClassNames[i]);
      if (error_classes[i] == nullptr) PyErr_Clear();
    }
  }
  // Classes that failed to load fall back one at a time, so a package lacking one name still maps
  // the others.
  return error_classes[which] != nullptr ? error_classes[which] : PyExc_RuntimeError;
}

// Decoders report what a general-purpose decompressor or the column tree's JSON parser refused
// through the internal kind, with these fixed texts; it is damaged input all the same. (Two of
// them also name a compression failure, which only exhausted memory can cause.)
constexpr std::string_view kDamagedInputTexts[] = {
    "zstd decompress: ",    "brotli decompress: ",
    "zstd data: ",          "zstd offsets: ",
    "zstd front-coded: ",   "zstd fsst data: ",
    "zstd dict dec: ",      "zstd dict decompress: ",
    "schema deserialize: ", "reconstruct_array: unsupported dtype_tag",
};

// Picks the Python class for a core error; e.g. an Internal error whose text starts with "zstd
// data: " counts as damaged input and becomes InvalidFileError, while other Internal texts stay
// VeskError.
ErrorClass class_of(const vesk::CoreError& e) {
  switch (e.kind()) {
    case vesk::ErrorKind::InvalidFile:
    // Only decoders report these: a width, a length or an LZ4 payload that the bytes contradict.
    case vesk::ErrorKind::UnsupportedWidth:
    case vesk::ErrorKind::BufferOverflow:
    case vesk::ErrorKind::Lz4:
      return kInvalidFile;
    case vesk::ErrorKind::Io:
      // Without an errno it is a read past the end of a block, not a failure of the system.
      return e.os_errno() == 0 ? kInvalidFile : kVeskError;
    case vesk::ErrorKind::SchemaEvolution:
      return kSchemaEvolution;
    case vesk::ErrorKind::FieldMissing:
      return kFieldMissing;
    case vesk::ErrorKind::Internal:
      for (std::string_view prefix : kDamagedInputTexts)
        if (e.text().starts_with(prefix)) return kInvalidFile;
      return kVeskError;
    default:
      return kVeskError;
  }
}

PyObject* raise_as(PyObject* type, const std::string& text) {
  // Texts can quote bytes from a damaged file; those must not turn the error into a
  // UnicodeDecodeError, so bytes that are not UTF-8 appear as \xNN escapes.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  // If even this fails, the decoding error is left set in place of the intended one.
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}
}  // namespace

PyObject* raise_runtime(const std::string& text) { return raise_as(PyExc_RuntimeError, text); }

PyObject* raise_core(const vesk::CoreError& e, const std::string& prefix) {
  // A table's data file that is gone (deleted by vacuum beside a reader): FileNotFoundError
  // naming it, still a VeskError for callers that catch the core's errors.
  if (auto path = vesk::table::fs::missing_file_path(e)) {
    PyObject* type = error_class(kDataFileNotFound);
    if (type == PyExc_RuntimeError) type = PyExc_FileNotFoundError;
    // The arguments match OSError's (errno, strerror, filename), so the exception carries those
    // attributes; 25 is the length of the message literal.
    PyObject* exc =
        PyObject_CallFunction(type, "is#s#", ENOENT, "No such file or directory", static_cast<Py_ssize_t>(25),
                              path->data(), static_cast<Py_ssize_t>(path->size()));
    if (exc == nullptr) return nullptr;
    // Raised as an instance, so the attributes set by the constructor survive.
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    return nullptr;
  }
  // The prefix applies only here; a missing data file is reported without it.
  return raise_as(error_class(class_of(e)), prefix + e.display());
}

PyObject* raise_commit(const vesk::CoreError& e) {
  // An Io error with EEXIST during a commit is reported as a table conflict; every other error
  // goes through raise_core.
  if (e.kind() == vesk::ErrorKind::Io && e.os_errno() == EEXIST)
    return raise_as(error_class(kTableConflict), e.display());
  return raise_core(e);
}

PyObject* raise_os(int errnum) {
  // Raised as a plain RuntimeError, not through the package classes.
  std::string text = std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

PyObject* raise_assertion(const std::string& message) {
  // Derived straight from BaseException so `except Exception` does not swallow a broken invariant.
  if (assertion_type == nullptr) {
    // Created on first use; if creation fails, the caller sees the creation error instead.
    assertion_type =
        PyErr_NewExceptionWithDoc("veskcompress.InvariantViolation",
                                  "An internal invariant of VeskCompress did not hold.", PyExc_BaseException, nullptr);
    if (assertion_type == nullptr) return nullptr;
  }
  PyErr_SetString(assertion_type, message.c_str());
  return nullptr;
}

PyObject* raise_type(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

PyObject* raise_value(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

PyObject* raise_argument(const char* name, const std::string& message) {
  return raise_type("argument '" + std::string(name) + "': " + message);
}

void prefix_type_error(const char* name) {
  // Any other pending exception, such as OverflowError, is kept unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The text of the original exception becomes the message, e.g. "'float' object cannot be
  // interpreted as an integer" for lo becomes "argument 'lo': 'float' object cannot be interpreted
  // as an integer".
  Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
  std::string message;
  if (text) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
    if (utf8) message = utf8;
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  raise_argument(name, message);
}

std::string type_name(PyObject* o) {
  // Falls back to "object" when the name cannot be read, so building a message never fails.
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

// Fills out[i] with borrowed references, positional arguments first and then keywords, leaving
// null for anything not given; out must have room for names.size() entries.
bool bind(const char* func, PyObject* args, PyObject* kwargs, std::span<const char* const> names, size_t required,
          PyObject** out) {
  const size_t count = names.size();
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  // e.g. compress with five positionals reports "compress() takes from 1 to 4 positional arguments
  // but 5 were given".
  if (static_cast<size_t>(given) > count) {
    std::string msg = std::string(func) + "() takes ";
    if (required == count)
      msg += std::to_string(count) + " positional argument" + (count == 1 ? "" : "s");
    else
      msg += "from " + std::to_string(required) + " to " + std::to_string(count) + " positional arguments";
    msg += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise_type(msg);
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
      if (!k) return false;
      size_t i = 0;
      while (i < count && std::strcmp(names[i], k) != 0) ++i;
      if (i == count) {
        raise_type(std::string(func) + "() got an unexpected keyword argument '" + k + "'");
        return false;
      }
      // A keyword naming a slot already filled by position is a duplicate, as in Python.
      if (out[i] != nullptr) {
        raise_type(std::string(func) + "() got multiple values for argument '" + k + "'");
        return false;
      }
      out[i] = value;
    }
  }
  std::vector<const char*> missing;
  // Only the first `required` names are checked, so required parameters must come first in names.
  for (size_t i = 0; i < required; ++i)
    if (out[i] == nullptr) missing.push_back(names[i]);
  if (!missing.empty()) {
    std::string msg = std::string(func) + "() missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
    // e.g. between() with no arguments gives "between() missing 2 required positional arguments:
    // 'lo' and 'hi'".
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) msg += (i + 1 == missing.size()) ? " and " : ", ";
      msg += "'" + std::string(missing[i]) + "'";
    }
    raise_type(msg);
    return false;
  }
  return true;
}

bool to_str(PyObject* o, const char* name, std::string& out) {
  // Only str and its subclasses are accepted; bytes fail here.
  if (!PyUnicode_Check(o)) {
    raise_argument(name, "'" + type_name(o) + "' object cannot be converted to 'PyString'");
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) {
    prefix_type_error(name);
    return false;
  }
  // The length is used, so strings with embedded NUL characters keep them.
  out.assign(s, static_cast<size_t>(len));
  return true;
}

bool to_bool(PyObject* o, const char* name, bool& out) {
  // Only True and False are accepted; 0 and 1 fail.
  if (!PyBool_Check(o)) {
    raise_argument(name, "'" + type_name(o) + "' object cannot be converted to 'PyBool'");
    return false;
  }
  out = o == Py_True;
  return true;
}

bool to_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  // A str is itself a sequence, so it is rejected before the sequence check, which keeps "ab" from
  // becoming ['a', 'b'].
  if (PyUnicode_Check(o)) {
    raise_argument(name, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_argument(name, "'" + type_name(o) + "' object cannot be converted to 'Sequence'");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    prefix_type_error(name);
    return false;
  }
  // out is cleared only after the size check; a later item error leaves it partly filled.
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      prefix_type_error(name);
      return false;
    }
    std::string s;
    if (!to_str(item.get(), name, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// e.g. 2**64 + 5 gives hi 1 and lo 5, rebuilt as (1 << 64) | 5; values below 2**64 take the direct
// path.
PyObject* u128_to_py(vesk::u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  const uint64_t lo = static_cast<uint64_t>(v);
  if (hi == 0) return PyLong_FromUnsignedLongLong(lo);
  Ref high = Ref::steal(PyLong_FromUnsignedLongLong(hi));
  Ref shift = Ref::steal(PyLong_FromLong(64));
  Ref low = Ref::steal(PyLong_FromUnsignedLongLong(lo));
  if (!high || !shift || !low) return nullptr;
  Ref shifted = Ref::steal(PyNumber_Lshift(high.get(), shift.get()));
  if (!shifted) return nullptr;
  return PyNumber_Or(shifted.get(), low.get());
}

PyObject* str_to_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

bool add_to_module(PyObject* module, const char* name, PyObject* obj) {
  // Takes over the reference passed in, so callers can pass a new object straight in, and a null
  // object simply reports failure.
  Ref owned = Ref::steal(obj);
  if (!owned) return false;
  if (PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
  // Requires the module to have an __all__ list; each name added here is appended to it.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) return false;
  Ref all_ref = Ref::steal(all);
  Ref key = Ref::steal(PyUnicode_FromString(name));
  return key && PyList_Append(all, key.get()) == 0;
}

void free_instance(PyObject* self) {
  // The type is read before the memory is freed and released afterwards, since each instance of a
  // heap type holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Installed as tp_new, so calling the class from Python raises TypeError.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) { return raise_type("No constructor defined"); }

}  // namespace vpy
