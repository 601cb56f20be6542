#pragma once
// The benchmarks' one statistic: the median of their timed runs.

#include <algorithm>
#include <vector>

namespace lumivar::bench {

// The middle value (the upper one of an even count); v must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace lumivar::bench
