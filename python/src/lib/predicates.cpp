/*
 * Builds the Python expression objects for predicate pushdown: a Column object holds a column
 * name, and its comparison operators and between produce Predicate objects that each own a heap
 * PredicateValue tree. The & and | operators copy both operands' top nodes into a new And or Or
 * node whose children are shared, so the operands stay usable after combining. Both types are heap
 * types created from specs by init_predicate_types and kept in module-level globals, which
 * make_predicate, new_column and is_predicate read, so that function must run before any of them.
 * Neither type can be constructed from Python; Column objects come from new_column.
 */
#include "predicates.h"

#include <cstdio>

#include "format/text_format.h"

namespace vpy {

namespace {

// Null until init_predicate_types succeeds; held for the process.
PyTypeObject* g_predicate = nullptr;
PyTypeObject* g_column = nullptr;

// The name lives on the heap because the object memory comes from the type's allocator, which runs
// no C++ constructors; column_dealloc deletes it.
struct ColumnObject {
  PyObject_HEAD std::string* name;
};

// Ownership of the new PredicateValue passes to the object, and predicate_dealloc deletes it.
PyObject* make_predicate(PredicateValue value) {
  auto* obj = alloc_instance<PredicateObject>(g_predicate);
  if (!obj) return nullptr;
  obj->value = new PredicateValue(std::move(value));
  return reinterpret_cast<PyObject*>(obj);
}

// A Python integer (or __index__) as a signed 128-bit value: low 64 bits with wrap-around, the
// rest must fit a signed 64-bit integer. False with an exception set otherwise.
bool to_i128(PyObject* o, vesk::i128& out) {
  // PyNumber_Index accepts int and any object with __index__, and raises TypeError for others such
  // as float or str.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  // The mask keeps only the low 64 bits; e.g. -1 gives all ones.
  const unsigned long long low = PyLong_AsUnsignedLongLongMask(index.get());
  if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  Ref shift = Ref::steal(PyLong_FromLong(64));
  // Python's >> floors, so negative values keep their sign: -1 >> 64 is -1, which joined with the
  // all-ones low half gives i128 -1; 2**64 gives high 1 and low 0.
  Ref high_obj = Ref::steal(PyNumber_Rshift(index.get(), shift.get()));
  if (!high_obj) return false;
  // A high part out of range, e.g. from 2**127, raises OverflowError here.
  const long long high = PyLong_AsLongLong(high_obj.get());
  if (high == -1 && PyErr_Occurred()) return false;
  out = static_cast<vesk::i128>((static_cast<vesk::u128>(static_cast<uint64_t>(high)) << 64) | low);
  return true;
}

// --- Predicate ----------------------------------------------------------------------------------

void predicate_dealloc(PyObject* self) {
  delete reinterpret_cast<PredicateObject*>(self)->value;
  free_instance(self);
}

PyObject* predicate_repr(PyObject* self) {
  return str_to_py("Predicate(" + reinterpret_cast<PredicateObject*>(self)->value->debug() + ")");
}

PyObject* combine(PyObject* a, PyObject* b, PredicateValue::Kind kind) {
  // NotImplemented lets Python try the other operand's method and raise TypeError if none applies.
  if (!is_predicate(a) || !is_predicate(b)) Py_RETURN_NOTIMPLEMENTED;
  PredicateValue v;
  v.kind = kind;
  // The top nodes are copied and their children held by shared pointers, so the new tree does not
  // depend on the operand objects staying alive.
  v.left = std::make_shared<const PredicateValue>(predicate_value(a));
  v.right = std::make_shared<const PredicateValue>(predicate_value(b));
  return make_predicate(std::move(v));
}

PyObject* predicate_and(PyObject* a, PyObject* b) { return combine(a, b, PredicateValue::Kind::And); }
PyObject* predicate_or(PyObject* a, PyObject* b) { return combine(a, b, PredicateValue::Kind::Or); }

const char predicate_doc[] =
    "A filter predicate used for predicate pushdown during decompression.\n\n"
    "The Atlas footer keeps each compressed block's ``[z_min, z_max]`` range; blocks whose range\n"
    "cannot satisfy the predicate are skipped, so irrelevant data is never decompressed.\n\n"
    "Example:\n"
    "    ```python\n"
    "    pred = (vc.col(\"revenue\") >= 0) & (vc.col(\"revenue\") <= 99_999)\n"
    "    table = vc.decompress(buf, predicate=pred)\n"
    "    ```\n";

PyType_Slot predicate_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(predicate_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(predicate_repr)},
    {Py_nb_and, reinterpret_cast<void*>(predicate_and)},
    {Py_nb_or, reinterpret_cast<void*>(predicate_or)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_doc, const_cast<char*>(predicate_doc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec predicate_spec = {"veskcompress.Predicate", sizeof(PredicateObject), 0, Py_TPFLAGS_DEFAULT,
                              predicate_slots};

// --- Column -------------------------------------------------------------------------------------

const std::string& column_name(PyObject* self) { return *reinterpret_cast<ColumnObject*>(self)->name; }

void column_dealloc(PyObject* self) {
  delete reinterpret_cast<ColumnObject*>(self)->name;
  free_instance(self);
}

PyObject* column_repr(PyObject* self) { return str_to_py("col(\"" + column_name(self) + "\")"); }

PyObject* column_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if (op == Py_NE) {
      // The negation of `==`, which always builds a (truthy) predicate.
      Ref eq = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
      if (!eq) return nullptr;
      int truth = PyObject_IsTrue(eq.get());
      if (truth < 0) return nullptr;
      // So != always gives a bool, never a Predicate.
      return PyBool_FromLong(!truth);
    }
    vesk::i128 v;
    // A non-integer operand clears the error and returns NotImplemented, so Python tries the
    // reflected comparison; for ordering operators this ends in TypeError.
    if (!to_i128(other, v)) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    PredicateValue p;
    p.column = column_name(self);
    switch (op) {
      case Py_LT:
        p.kind = PredicateValue::Kind::LessThan;
        p.value = v;
        break;
      case Py_LE:
        // <= becomes a strict LessThan one above the bound: col("x") <= 5 builds LessThan 6.
        p.kind = PredicateValue::Kind::LessThan;
        // At the top of the range `<=` keeps every value (wrapping would select none).
        p.value = v == static_cast<vesk::i128>(~vesk::u128(0) >> 1) ? v : v + 1;
        break;
      case Py_EQ:
        p.kind = PredicateValue::Kind::Equal;
        p.value = v;
        break;
      case Py_GT:
        p.kind = PredicateValue::Kind::GreaterThan;
        p.value = v;
        break;
      case Py_GE: {
        // >= becomes GreaterThan one below the bound: col("x") >= 5 builds GreaterThan 4; at the
        // smallest i128 the bound stays unchanged, as for <= at the top.
        p.kind = PredicateValue::Kind::GreaterThan;
        // Bit 127 alone, read as signed, is the smallest i128 value.
        const vesk::i128 min = static_cast<vesk::i128>(vesk::u128(1) << 127);
        p.value = v == min ? v : v - 1;
        break;
      }
      default:
        Py_RETURN_NOTIMPLEMENTED;
    }
    return make_predicate(std::move(p));
  });
}

PyObject* column_between(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"lo", "hi"};
    PyObject* a[2];
    // Both lo and hi are required, by position or keyword.
    if (!bind("between", args, kwargs, names, 2, a)) return nullptr;
    PredicateValue p;
    p.kind = PredicateValue::Kind::Between;
    p.column = column_name(self);
    if (!to_i128(a[0], p.value)) {
      // prefix_type_error rewrites only a TypeError, e.g. from a float, to name the argument; an
      // OverflowError stays as raised.
      prefix_type_error("lo");
      return nullptr;
    }
    if (!to_i128(a[1], p.hi)) {
      prefix_type_error("hi");
      return nullptr;
    }
    return make_predicate(std::move(p));
  });
}

// Cast through a plain function pointer; METH_KEYWORDS makes Python call it with args and kwargs,
// as column_between expects.
PyMethodDef column_methods[] = {
    {"between", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(column_between)),
     METH_VARARGS | METH_KEYWORDS, "between($self, lo, hi)\n--\n\nReturn rows where ``lo <= column <= hi``."},
    {nullptr, nullptr, 0, nullptr},
};

const char column_doc[] =
    "Intermediate object returned by ``vc.col(name)``.\n\n"
    "Comparison operators (``<``, ``<=``, ``==``, ``>``, ``>=``) build a :class:`Predicate`.\n\n"
    "Example:\n"
    "    ```python\n"
    "    vc.col(\"age\") > 30\n"
    "    vc.col(\"revenue\").between(0, 99_999)\n"
    "    ```\n";

PyType_Slot column_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(column_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(column_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(column_richcompare)},
    {Py_tp_methods, column_methods},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_doc, const_cast<char*>(column_doc)},
    {0, nullptr},
};

PyType_Spec column_spec = {"veskcompress.Column", sizeof(ColumnObject), 0, Py_TPFLAGS_DEFAULT, column_slots};

}  // namespace

// Renders the tree recursively for repr; And and Or nest the renderings of their children, e.g.
// And(GreaterThan { ... }, LessThan { ... }).
std::string PredicateValue::debug() const {
  switch (kind) {
    case Kind::None:
      return "None";
    case Kind::GreaterThan:
    case Kind::LessThan:
    case Kind::Equal: {
      const char* name = kind == Kind::GreaterThan ? "GreaterThan" : kind == Kind::LessThan ? "LessThan" : "Equal";
      return std::string(name) + " { column: " + vesk::debug_quoted(column) +
             ", value: " + vesk::i128_to_string(value) + " }";
    }
    case Kind::Between:
      return "Between { column: " + vesk::debug_quoted(column) + ", lo: " + vesk::i128_to_string(value) +
             ", hi: " + vesk::i128_to_string(hi) + " }";
    case Kind::EqualStr:
      return "EqualStr { column: " + vesk::debug_quoted(column) + ", value: " + vesk::debug_quoted(text) + " }";
    case Kind::InStr: {
      std::string list = "[";
      // Entries are joined by ", " with no separator before the first.
      for (size_t i = 0; i < texts.size(); ++i) list += (i ? ", " : "") + vesk::debug_quoted(texts[i]);
      return "InStr { column: " + vesk::debug_quoted(column) + ", values: " + list + "] }";
    }
    case Kind::And:
      return "And(" + left->debug() + ", " + right->debug() + ")";
    case Kind::Or:
      return "Or(" + left->debug() + ", " + right->debug() + ")";
  }
  return "None";
}

PyTypeObject* predicate_type() { return g_predicate; }
PyTypeObject* column_type() { return g_column; }

// Each type is created only while its global is still null, so calling again is harmless and,
// after a partial failure, creates only the missing one.
bool init_predicate_types() {
  if (!g_predicate) g_predicate = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&predicate_spec));
  if (!g_column) g_column = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&column_spec));
  return g_predicate && g_column;
}

PyObject* new_column(std::string name) {
  auto* obj = alloc_instance<ColumnObject>(g_column);
  if (!obj) return nullptr;
  obj->name = new std::string(std::move(name));
  return reinterpret_cast<PyObject*>(obj);
}

const PredicateValue& predicate_value(PyObject* o) { return *reinterpret_cast<PredicateObject*>(o)->value; }

// Instances of subclasses also match; g_predicate must already be set.
bool is_predicate(PyObject* o) { return PyObject_TypeCheck(o, g_predicate); }

}  // namespace vpy
