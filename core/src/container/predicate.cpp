/*
 * Tests a block's stored minimum and maximum against a predicate tree, never individual rows.
 * value_range turns the zero-extended unsigned bounds into an integer, float, unknown or opaque
 * range according to the dtype. may_match then walks the tree with std::visit, requiring both
 * sides of an And and either side of an Or, and lets string predicates through unconditionally.
 * Every block_may_match overload funnels into these two, with a null predicate matching every
 * block.
 */
#include "container/predicate.h"

#include <bit>
#include <cmath>

namespace vesk {

And::And(Predicate l, Predicate r)
    : left(std::make_unique<Predicate>(std::move(l))), right(std::make_unique<Predicate>(std::move(r))) {}
And::And(const And& o) : left(std::make_unique<Predicate>(*o.left)), right(std::make_unique<Predicate>(*o.right)) {}
And& And::operator=(const And& o) {
  // And(o) is a temporary deep copy, so this assignment uses the defaulted move assignment rather
  // than recursing into itself.
  if (this != &o) *this = And(o);
  return *this;
}
And::~And() = default;

Or::Or(Predicate l, Predicate r)
    : left(std::make_unique<Predicate>(std::move(l))), right(std::make_unique<Predicate>(std::move(r))) {}
Or::Or(const Or& o) : left(std::make_unique<Predicate>(*o.left)), right(std::make_unique<Predicate>(*o.right)) {}
Or& Or::operator=(const Or& o) {
  if (this != &o) *this = Or(o);
  return *this;
}
Or::~Or() = default;

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// -1, 0 or 1 as the integer v is below, equal to or above the (non-NaN) double d, exactly.
int compare_int_double(i128 v, double d) {
  // This is 2^127, which is exactly representable as a double, so any d at or above it lies above
  // every i128.
  constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
  if (d >= kTwo127) return -1;
  // d equal to -2^127 falls through and converts exactly to the smallest i128.
  if (d < -kTwo127) return 1;
  const double whole = std::trunc(d);  // |whole| < 2^127, so it converts exactly
  const auto t = static_cast<i128>(whole);
  if (v != t) return v < t ? -1 : 1;
  // The sign of the fraction breaks a tie on the whole part. For v = 3 and d = 3.5, t is 3 and
  // frac is 0.5, so v is below and the result is -1. For v = -3 and d = -3.5, frac is -0.5, so v
  // is above and the result is 1.
  const double frac = d - whole;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

// Width of the two's complement patterns of a signed type (decimals included), or 0.
unsigned signed_width(DType t) {
  switch (t) {
    case DType::Int8:
      return 8;
    case DType::Int16:
      return 16;
    case DType::Int32:
    case DType::Date32:
      return 32;
    case DType::Int64:
    case DType::Date64:
    case DType::TimestampSecond:
    case DType::TimestampMillis:
    case DType::TimestampMicros:
    case DType::TimestampNanos:
      return 64;
    case DType::Decimal128:
      return 128;
    default:
      return 0;
  }
}

// Float bounds are compared exactly against the predicate's integers, and a block survives unless
// its range provably excludes every accepted value.
bool may_match(const Predicate& p, const ValueRange& r) {
  if (r.kind == ValueRange::Kind::Float) {
    const double lo = r.flo, hi = r.fhi;
    return std::visit(
        Overloaded{
            [&](const GreaterThan& n) { return compare_int_double(n.value, hi) < 0; },
            [&](const LessThan& n) { return compare_int_double(n.value, lo) > 0; },
            [&](const Equal& n) {
              return compare_int_double(n.value, lo) >= 0 && compare_int_double(n.value, hi) <= 0;
            },
            [&](const Between& n) { return compare_int_double(n.hi, lo) >= 0 && compare_int_double(n.lo, hi) <= 0; },
            [](const EqualStr&) { return true; },
            [](const InStr&) { return true; },
            [&](const And& n) { return may_match(*n.left, r) && may_match(*n.right, r); },
            [&](const Or& n) { return may_match(*n.left, r) || may_match(*n.right, r); },
        },
        p.node);
  }
  // Opaque bounds fall through to the signed comparisons below, exactly like Integer ones.
  if (r.kind == ValueRange::Kind::Unknown) return true;
  const i128 lo = r.lo, hi = r.hi;
  return std::visit(Overloaded{
                        [&](const GreaterThan& n) { return n.value < hi; },
                        [&](const LessThan& n) { return lo < n.value; },
                        [&](const Equal& n) { return lo <= n.value && n.value <= hi; },
                        [&](const Between& n) { return !(n.hi < lo) && !(hi < n.lo); },
                        [](const EqualStr&) { return true; },
                        [](const InStr&) { return true; },
                        [&](const And& n) { return may_match(*n.left, r) && may_match(*n.right, r); },
                        [&](const Or& n) { return may_match(*n.left, r) || may_match(*n.right, r); },
                    },
                    p.node);
}
}  // namespace

ValueRange value_range(DType dtype, u128 z_min, u128 z_max) {
  ValueRange r;
  if (const unsigned w = signed_width(dtype); w != 0) {
    const u128 half = u128(1) << (w - 1);
    // A bound with bits above the type's width cannot come from that type, so the range stays
    // Unknown.
    if (w < 128 && (z_min >> w != 0 || z_max >> w != 0)) return r;  // not patterns of the type
    const bool lo_negative = z_min >= half, hi_negative = z_max >= half;
    // When one bound is a negative pattern and the other a positive one, the unsigned minimum and
    // maximum do not delimit the signed values.
    if (lo_negative != hi_negative) return r;
    r.kind = ValueRange::Kind::Integer;
    // Negative patterns less 2^w; at w = 128 that is the two's complement reading itself.
    r.lo = lo_negative ? static_cast<i128>(z_min - half - half) : static_cast<i128>(z_min);
    r.hi = hi_negative ? static_cast<i128>(z_max - half - half) : static_cast<i128>(z_max);
    return r;
  }
  if (dtype_is_float(dtype)) {
    const unsigned w = dtype == DType::Float32 ? 32 : 64;
    if (z_min >> w != 0 || z_max >> w != 0) return r;
    const auto to_double = [&](u128 bits) {
      return w == 32 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)))
                     : std::bit_cast<double>(static_cast<uint64_t>(bits));
    };
    const double a = to_double(z_min), b = to_double(z_max);
    const bool a_negative = (z_min >> (w - 1)) != 0, b_negative = (z_max >> (w - 1)) != 0;
    // Mixed signs fail for the same unsigned-order reason as the integers, and a NaN bound orders
    // nothing, so both leave the range Unknown.
    if (std::isnan(a) || std::isnan(b) || a_negative != b_negative) return r;
    r.kind = ValueRange::Kind::Float;
    // Negative floats: the larger pattern is the more negative value.
    r.flo = a_negative ? b : a;
    r.fhi = a_negative ? a : b;
    return r;
  }
  // Unsigned integers and Boolean: the stored patterns are the values. Offsets, strings and
  // containers: the patterns as they are.
  const bool values = dtype_value_bits(dtype) != 0 && dtype != DType::Offsets;
  r.kind = values ? ValueRange::Kind::Integer : ValueRange::Kind::Opaque;
  r.lo = static_cast<i128>(z_min);
  r.hi = static_cast<i128>(z_max);
  return r;
}

bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max) {
  // Without a dtype, the bounds are read the way a UInt64 column's would be.
  return block_may_match(predicate, z_min, z_max, DType::UInt64);
}

bool block_may_match(const Predicate* predicate, u128 z_min, u128 z_max, DType dtype) {
  if (predicate == nullptr) return true;
  return may_match(*predicate, value_range(dtype, z_min, z_max));
}

bool block_may_match(const Predicate* predicate, const BlockEntry& entry) {
  // The entry's own dtype decides how its bounds are interpreted.
  return block_may_match(predicate, entry.z_min, entry.z_max, entry.dtype);
}

}  // namespace vesk
