/*
 * Encodes doubles as decimal integers. Each value x becomes the integer m that restores x bit for
 * bit as m / 10^e, with one exponent e per block. Values that no mantissa restores are kept
 * verbatim as exceptions. compress searches for e on the first 256 rows, turns every row into a
 * mantissa or an exception, and hands the mantissas to an inner encoder. It returns no block when
 * the input is too short, has too many exceptions or would not save enough. decompress parses the
 * header, decodes the inner block, divides each mantissa by 10^e, and then overwrites exception
 * rows with their stored bits; with single_precision set, results are rounded to float bits.
 */
#include "codecs/numeric/alp.h"

#include <bit>
#include <cmath>
#include <type_traits>

#include "codecs/classifier.h"
#include "codecs/numeric/bit_slab.h"
#include "codecs/numeric/delta.h"
#include "codecs/registry.h"
#include "format/block_tags.h"

namespace vesk::alp {

namespace {

// Inputs shorter than this produce no block.
constexpr size_t kMinRows = 32;
constexpr size_t kSampleRows = 256;
// Largest exponent tried for double values; kMaxExponentSingle below is the limit when
// single_precision is set.
constexpr int kMaxExponentDouble = 18;
constexpr int kMaxExponentSingle = 9;
// 2^63 as a double, the first value beyond the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Each product is an integer of at most 10^18 here, which a double holds exactly, so the factor
// carries no rounding error.
double power_of_ten(unsigned e) {
  double p = 1.0;
  for (unsigned i = 0; i < e; ++i) p *= 10.0;
  return p;
}

// Halves round away from zero; out-of-range results saturate.
int64_t nearest(double y) {
  // 0.49999999999999994 is the largest double below 0.5. Examples: 2.5 gives 3, -2.5 gives -3, and
  // 2.4 gives 2.
  double t = std::trunc(y + std::copysign(0.49999999999999994, y));
  // NaN fails both comparisons and maps to 0. Values at or below -2^63 map to INT64_MIN.
  if (!(t > -kTwoTo63)) return t != t ? 0 : INT64_MIN;
  if (t >= kTwoTo63) return INT64_MAX;
  return static_cast<int64_t>(t);
}

// The mantissa of x under factor 10^e when it restores x bit for bit.
std::optional<int64_t> exact_mantissa(double x, double factor) {
  double y = x * factor;
  // Rejects scaled values outside the int64 range, along with NaN and infinities.
  if (!(std::fabs(y) < kTwoTo63)) return std::nullopt;
  int64_t m = nearest(y);
  double back = static_cast<double>(m) / factor;
  // Comparing bits also catches -0.0: its mantissa 0 restores as +0.0, so -0.0 becomes an
  // exception.
  if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(x)) return std::nullopt;
  return m;
}

}  // namespace

double widen_float32_bits(uint32_t bits) {
  // The NaN case is handled by bits. The 23-bit payload moves up by 29 bits to the top of the
  // 52-bit field, keeping sign and payload bits.
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
    uint64_t sign = static_cast<uint64_t>(bits >> 31) << 63;
    uint64_t payload = static_cast<uint64_t>(bits & 0x007FFFFFu) << 29;
    return std::bit_cast<double>(sign | 0x7FF0000000000000ull | payload);
  }
  return static_cast<double>(std::bit_cast<float>(bits));
}

uint32_t narrow_to_float32_bits(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) != 0) {
    uint32_t sign = static_cast<uint32_t>(bits >> 63) << 31;
    // Keeps the top 23 of the 52 payload bits and drops the low 29.
    uint32_t payload = static_cast<uint32_t>((bits & 0x000FFFFFFFFFFFFFull) >> 29);
    // A payload held only in the low bits would otherwise turn the NaN into an infinity.
    if (payload == 0) payload = 0x00400000u;
    return sign | 0x7F800000u | payload;
  }
  // Non-NaN values round to the nearest float.
  return std::bit_cast<uint32_t>(static_cast<float>(value));
}

Result<std::optional<Bytes>> compress(std::span<const double> values, bool single_precision) {
  // Mantissas that change sign step by nearly 2^64 as unsigned patterns; delta-delta cannot
  // always hold that, and then bit-slab keeps them exact.
  return compress(values, single_precision, [](std::span<const uint64_t> ms) {
    // Delta coding is used only when the classifier picks DeltaDelta and delta::fits accepts the
    // mantissas.
    return classifier::classify(ms) == Strategy::DeltaDelta && delta::fits(ms) ? delta::compress(ms)
                                                                               : bit_slab::compress(ms);
  });
}

Result<std::optional<Bytes>> compress(std::span<const double> values, bool single_precision,
                                      const MantissaEncoder& encode_inner) {
  const size_t n = values.size();
  // Row counts that do not fit the 32-bit header field give no block, the same as short inputs.
  if (n < kMinRows || n > 0xFFFFFFFFull) return std::optional<Bytes>{};

  // Exponent search on the sample: the first exponent under which every finite value survives.
  const size_t sample = std::min(n, kSampleRows);
  const int max_e = single_precision ? kMaxExponentSingle : kMaxExponentDouble;
  int exponent = -1;
  // Exponents are tried from 0 upward, and the first exponent under which every finite sample
  // value passes wins. A sample with no finite value fails every exponent.
  for (int e = 0; e <= max_e && exponent < 0; ++e) {
    const double factor = power_of_ten(static_cast<unsigned>(e));
    bool any_finite = false, all_pass = true;
    for (size_t i = 0; i < sample; ++i) {
      double x = values[i];
      if (!std::isfinite(x)) continue;
      any_finite = true;
      if (!exact_mantissa(x, factor)) {
        all_pass = false;
        break;
      }
    }
    if (any_finite && all_pass) exponent = e;
  }
  if (exponent < 0) return std::optional<Bytes>{};

  const double factor = power_of_ten(static_cast<unsigned>(exponent));
  std::vector<uint64_t> mantissas(n);
  ByteWriter exceptions;
  size_t exception_count = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = values[i];
    std::optional<int64_t> m;
    if (std::isfinite(x)) m = exact_mantissa(x, factor);
    if (m) {
      // Mantissas are kept as the two's complement bit patterns of int64 values.
      mantissas[i] = static_cast<uint64_t>(*m);
    } else {
      // An exception row gets mantissa 0. Its 12-byte record holds the row as u32, then the
      // double's bits as u64.
      mantissas[i] = 0;
      exceptions.u32(static_cast<uint32_t>(i));
      exceptions.u64(std::bit_cast<uint64_t>(x));
      ++exception_count;
    }
  }
  // Example: with 1000 rows, 20 exceptions are allowed and 21 give no block.
  if (static_cast<double>(exception_count) / static_cast<double>(n) > 0.02) return std::optional<Bytes>{};

  Result<Bytes> inner = encode_inner(mantissas);
  if (!inner) return fail(std::move(inner).error());
  const double cost = static_cast<double>(inner->size()) + 12.0 * static_cast<double>(exception_count) + 14.0;
  // The estimate must stay within 95% of 8 bytes per row. Example: 1000 rows allow at most 7600
  // bytes.
  if (cost > 0.95 * 8.0 * static_cast<double>(n)) return std::optional<Bytes>{};

  ByteWriter out(16 + exceptions.size() + inner->size());
  // Header: tag, a 0 byte, row count, exponent, precision flag and exception count, followed by
  // the exception records, the inner length and the inner block.
  out.u8(tag_byte(BlockTag::Alp));
  out.u8(0);
  out.u32(static_cast<uint32_t>(n));
  out.u8(static_cast<uint8_t>(exponent));
  out.u8(single_precision ? 1 : 0);
  out.u32(static_cast<uint32_t>(exception_count));
  out.bytes(ByteSpan(exceptions.buffer()));
  out.u32(static_cast<uint32_t>(inner->size()));
  out.bytes(ByteSpan(*inner));
  return std::optional<Bytes>(std::move(out).finish());
}

namespace {
// The mantissa of row i: still in `out` when decoding doubles in place, else in `mantissas`.
template <class T>
inline uint64_t mantissas_at(const std::vector<uint64_t>& mantissas, const std::vector<T>& out, size_t i) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return out[i];
  } else {
    return mantissas[i];
  }
}
}  // namespace

template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows) {
  if (block.empty() || block[kTagOffset] != tag_byte(BlockTag::Alp))
    return fail(CoreError::invalid_file("not an ALP block"));
  ByteReader r(block);
  // Skips the tag and the byte compress writes as 0.
  VESK_RETURN_IF_ERROR(r.skip(2));
  VESK_ASSIGN_OR_RETURN(const uint32_t n, r.u32());
  VESK_ASSIGN_OR_RETURN(const uint8_t exponent, r.u8());
  VESK_ASSIGN_OR_RETURN(const uint8_t precision, r.u8());
  VESK_ASSIGN_OR_RETURN(const uint32_t exception_count, r.u32());
  VESK_ASSIGN_OR_RETURN(ByteSpan exceptions, r.bytes(size_t(12) * exception_count));
  VESK_ASSIGN_OR_RETURN(const uint32_t inner_len, r.u32());
  // Computed in 64 bits so that 12 × exception_count + inner_len cannot overflow.
  const uint64_t needed = 16 + uint64_t(12) * exception_count + inner_len;
  if (block.size() < needed) return fail(CoreError::buffer_overflow(needed, block.size()));
  // The row bound is checked before the inner block is decoded or anything is sized from n.
  if (n > max_rows) return fail(rows_exceed_bound(n, max_rows));

  VESK_ASSIGN_OR_RETURN(std::vector<uint64_t> mantissas, decode_block<uint64_t>(r.rest().first(inner_len), n));
  // The inner block must yield exactly n mantissas, since every loop below indexes up to n.
  if (mantissas.size() != n)
    return fail(CoreError::invalid_file("ALP mantissa count " + std::to_string(mantissas.size()) + " != header " +
                                        std::to_string(n)));
  const double factor = power_of_ten(exponent);
  const bool single = precision == 1;
  // Doubles are rebuilt in place over the mantissas; other widths need their own vector.
  std::vector<T> out;
  if constexpr (std::is_same_v<T, uint64_t>) {
    out = std::move(mantissas);
  } else {
    out.resize(n);
  }
  // For doubles `mantissas` was moved into `out`; mantissas_at then reads `out` only.
  // NOLINTBEGIN(bugprone-use-after-move)
  if (single) {
    for (size_t i = 0; i < n; ++i) {
      // The mantissa is read as int64, divided in double and rounded to float; the float's bits,
      // zero-extended, fill T. Example: 314 with exponent 2 gives 3.14f.
      float f = static_cast<float>(static_cast<double>(static_cast<int64_t>(mantissas_at(mantissas, out, i))) / factor);
      out[i] = static_cast<T>(std::bit_cast<uint32_t>(f));
    }
  } else if (exponent == 0) {
    // With e = 0 the factor is 1.0 and the division, which would not change the result, is left
    // out.
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<T>(
          std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(mantissas_at(mantissas, out, i)))));
  } else {
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<T>(
          std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(mantissas_at(mantissas, out, i))) / factor));
  }
  // NOLINTEND(bugprone-use-after-move)
  for (uint32_t k = 0; k < exception_count; ++k) {
    const uint8_t* p = exceptions.data() + size_t(12) * k;
    uint32_t row = load_le<uint32_t>(p);
    // Records naming a row outside the block are ignored.
    if (row >= n) continue;
    uint64_t bits = load_le<uint64_t>(p + 4);
    // For floats the stored double is narrowed by bits, so NaN payloads survive.
    out[row] = single ? static_cast<T>(narrow_to_float32_bits(std::bit_cast<double>(bits))) : static_cast<T>(bits);
  }
  return out;
}

// The argument is a type in a declaration; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_ALP(T) template Result<std::vector<T>> decompress<T>(ByteSpan, uint64_t);
// Instantiated for every block value type. Narrower types keep the low bits of each value, which
// for floats are the whole 32-bit pattern.
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_ALP)
#undef VESK_INSTANTIATE_ALP
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk::alp
