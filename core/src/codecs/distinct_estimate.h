// The number of distinct values of a column estimated from a sample: the distinct values seen
// plus the unseen ones estimated from those seen once and twice (Chao's estimator). Used to
// decide whether counting a column's distinct values exactly can pay.
#pragma once

#include <algorithm>
#include <vector>

namespace vesk {

// `keys`: the sample's values (or hashes of them), in any order; sorted in place.
template <class K>
double estimated_distinct(std::vector<K>& keys) {
  std::sort(keys.begin(), keys.end());
  double distinct = 0, once = 0, twice = 0;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    distinct += 1;
    once += j - i == 1;
    twice += j - i == 2;
    i = j;
  }
  return distinct + (twice > 0 ? once * once / (2 * twice) : once * (once - 1) / 2);
}

}  // namespace vesk
