// ALP floating-point blocks: values scaled by one decimal exponent to integer mantissas, which
// the integer codecs store; values that do not survive the round trip are kept whole as
// exceptions.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::alp {

// A single-precision bit pattern as a double, keeping NaN payloads (a hardware conversion
// would quiet a signalling NaN and change its bits).
double widen_float32_bits(uint32_t bits);
// The reverse, exact for every value that widen_float32_bits produced.
uint32_t narrow_to_float32_bits(double value);

// The finished block, or nullopt when ALP does not pay for these values (the caller then
// uses the integer strategies); an inner encoder's failure is returned as an error.
Result<std::optional<Bytes>> compress(std::span<const double> values, bool single_precision);

// The same with the inner block of the mantissas (64-bit patterns) made by `inner`, which must
// return a delta-delta or bit-slab block, wrapped or not.
using MantissaEncoder = std::function<Result<Bytes>(std::span<const uint64_t>)>;
Result<std::optional<Bytes>> compress(std::span<const double> values, bool single_precision,
                                      const MantissaEncoder& inner);

// Float bit patterns (a double's 64 bits, or a single's 32 bits in the low bits), narrowed to T.
// A block holding more than `max_rows` rows fails before they are decoded.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows = kNoRowLimit);

}  // namespace vesk::alp
