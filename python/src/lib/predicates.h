// Column and Predicate: the Python expressions that build reader predicates.
#pragma once

#include "py_util.h"

#include <memory>
#include <string>
#include <vector>

namespace vpy {

// The predicate value as Python builds it; immutable once built, copied when combined.
struct PredicateValue {
  enum class Kind : uint8_t { None = 0, GreaterThan, LessThan, Equal, Between, EqualStr, InStr, And, Or };
  Kind kind = Kind::None;
  std::string column;
  vesk::i128 value = 0;                               // GreaterThan, LessThan, Equal; lo of Between
  vesk::i128 hi = 0;                                  // Between
  std::string text;                                   // EqualStr
  std::vector<std::string> texts;                     // InStr
  std::shared_ptr<const PredicateValue> left, right;  // And, Or

  std::string debug() const;
};

// The layout of a Predicate object. The private module reads the tree of a predicate that this
// module built through it (both modules compile this header), instead of parsing its repr.
struct PredicateObject {
  PyObject_HEAD PredicateValue* value;
};

PyTypeObject* predicate_type();
PyTypeObject* column_type();
bool init_predicate_types();

PyObject* new_column(std::string name);
// The value held by a Predicate object (o must be one).
const PredicateValue& predicate_value(PyObject* o);
bool is_predicate(PyObject* o);

}  // namespace vpy
