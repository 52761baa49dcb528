// Small helpers of the extension: an owning reference, the argument binder, conversions with
// the module's TypeError texts, and the mapping of core failures to Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/error.h"

namespace vpy {

// An owned (strong) reference, released on scope exit.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Exceptions. All return nullptr so callers can `return raise_...(...)`.
// A core error as the class of veskcompress.errors that its kind names (all derive from
// RuntimeError), with its display text after `prefix`.
PyObject* raise_core(const vesk::CoreError& e, const std::string& prefix = {});
// A failed table commit: a version or data file name that is already taken (EEXIST) was won by
// another writer, so it is raised as TableConflictError; everything else as raise_core.
PyObject* raise_commit(const vesk::CoreError& e);
// RuntimeError with the given text (bytes that are not UTF-8 shown escaped); returns nullptr.
PyObject* raise_runtime(const std::string& text);
// RuntimeError "{description} (os error {n})".
PyObject* raise_os(int errnum);
PyObject* raise_assertion(const std::string& message);
PyObject* raise_type(const std::string& message);
PyObject* raise_value(const std::string& message);
// TypeError "argument '{name}': {message}".
PyObject* raise_argument(const char* name, const std::string& message);
// Re-raises a pending TypeError as "argument '{name}': {its text}"; other errors pass unchanged.
void prefix_type_error(const char* name);

// The type name of an object ("int", "str", ...).
std::string type_name(PyObject* o);

// Runs body, turning core assertion failures and C++ exceptions into Python exceptions.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const vesk::AssertionFailure& a) {
    return raise_assertion(a.message);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_assertion(e.what());
  }
}

// Runs body with the GIL released, so that other Python threads (a thread pool, a server) run
// while this one encodes, decodes or waits on a file. body must touch no Python object; its
// exceptions pass through once the GIL is held again.
template <class F>
auto without_gil(F&& body) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return body();
}

// Binds positional and keyword arguments to `names`; the first `required` have no default.
// out[i] is a borrowed reference, or nullptr when the argument was not given.
bool bind(const char* func, PyObject* args, PyObject* kwargs, std::span<const char* const> names, size_t required,
          PyObject** out);

// Conversions that raise TypeError "argument '{name}': ..." on a wrong type.
bool to_str(PyObject* o, const char* name, std::string& out);
bool to_bool(PyObject* o, const char* name, bool& out);
// A sequence of str; a str itself is refused.
bool to_str_list(PyObject* o, const char* name, std::vector<std::string>& out);

PyObject* u128_to_py(vesk::u128 v);
PyObject* str_to_py(const std::string& s);

// Adds an object to the module under `name` and appends the name to __all__ (steals `obj`).
bool add_to_module(PyObject* module, const char* name, PyObject* obj);

// Allocation and deallocation of heap-type instances holding a C++ value.
template <class Object>
Object* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return reinterpret_cast<Object*>(alloc(type, 0));
}
void free_instance(PyObject* self);

// tp_new of classes without a constructor.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

}  // namespace vpy
