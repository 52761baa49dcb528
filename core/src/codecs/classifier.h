// The adaptive classifier (which integer strategy suits a run of values) and the segmenter
// (cutting a column into segments of one strategy each, at most 65536 rows).
#pragma once

#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/dtype.h"

namespace vesk::classifier {

inline constexpr size_t kProbeWindow = 1024;
inline constexpr size_t kSmallestProbe = 256;
inline constexpr size_t kLargestStep = 8192;
inline constexpr size_t kMaxSegmentRows = 65536;

// Rle, DeltaDelta, Dictionary or BitSlab; never SimdLz4 unless a rule for it is added.
template <BlockValue T>
Strategy classify(std::span<const T> values);

struct SegmentEntry {
  uint64_t start;     // inclusive
  uint64_t end;       // exclusive
  uint16_t strategy;  // never 0

  bool operator==(const SegmentEntry&) const = default;
};

// forced: a strategy id to use for every segment, or 0 for automatic choice.
template <BlockValue T>
std::vector<SegmentEntry> plan_segments(std::span<const T> values, uint16_t forced);

}  // namespace vesk::classifier
