// Reader predicates: the tree that `vc.col()` comparisons build, and the test of a block's
// stored bounds against it (block-level pushdown; rows are never filtered here).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "format/atlas.h"

namespace vesk {

struct Predicate;

struct GreaterThan {
  std::string column;
  i128 value = 0;
};
struct LessThan {
  std::string column;
  i128 value = 0;
};
struct Equal {
  std::string column;
  i128 value = 0;
};
struct Between {
  std::string column;
  i128 lo = 0;
  i128 hi = 0;
};
struct EqualStr {
  std::string column;
  std::string value;
};
struct InStr {
  std::string column;
  std::vector<std::string> values;
};
// And and Or own their operands; copying a predicate copies the whole tree.
struct And {
  And(Predicate left, Predicate right);
  And(const And& other);
  And& operator=(const And& other);
  And(And&&) noexcept = default;
  And& operator=(And&&) noexcept = default;
  ~And();
  std::unique_ptr<Predicate> left, right;
};
struct Or {
  Or(Predicate left, Predicate right);
  Or(const Or& other);
  Or& operator=(const Or& other);
  Or(Or&&) noexcept = default;
  Or& operator=(Or&&) noexcept = default;
  ~Or();
  std::unique_ptr<Predicate> left, right;
};

// A predicate tree. "No predicate" is a null `const Predicate*`.
struct Predicate {
  using Node = std::variant<GreaterThan, LessThan, Equal, Between, EqualStr, InStr, And, Or>;
  Node node;

  template <class T>
    requires std::is_constructible_v<Node, T&&>
  Predicate(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit from any variant
};

// Whether a block whose values lie in [z_min, z_max] can hold a row the predicate accepts.
// Column names are not consulted. True for no predicate. The bounds are read through the
// block's dtype_tag: unsigned integers, Boolean and strings as signed 128-bit numbers; signed
// integers, dates, timestamps and decimals as two's complement values of their width; floats
// as the floats they encode, compared exactly with the predicate's integers. Bounds that
// straddle the sign, or hold a NaN, may match anything. Without a dtype: as UInt64.
bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max);
bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max, DType dtype);
bool block_may_match(const Predicate* predicate, const BlockEntry& entry);

// What a block's stored bounds say about its values once read through its dtype_tag. The writer
// stores each type's native bit pattern zero-extended and takes minimum and maximum in unsigned
// order, so negative values sort above positive ones and negative floats in reverse.
struct ValueRange {
  // Integer: signed and unsigned integers, Boolean, dates, timestamps and decimals (the
  // unscaled value), as numbers. Float: the floats the bounds encode. Unknown: bounds that
  // straddle the sign, hold a NaN or are no patterns of the type, which may hold any value.
  // Opaque: bounds that are not values of the type at all (strings, offsets, containers), which
  // the predicate test reads as signed 128-bit numbers.
  enum class Kind : uint8_t { Integer, Float, Unknown, Opaque };
  Kind kind = Kind::Unknown;
  i128 lo = 0, hi = 0;      // Integer, Opaque
  double flo = 0, fhi = 0;  // Float
};
ValueRange value_range(DType dtype, u128 z_min, u128 z_max);

}  // namespace vesk
