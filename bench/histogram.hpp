// Histogram: the latency record of the load generator, bounded in memory
// whatever the number of samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loadgen {

// One microsecond buckets below one second, one millisecond buckets from there
// to a minute; slower samples count in the last one (max keeps the exact worst).
struct Histogram {
  static constexpr size_t kFine = 1000000;  // microseconds
  static constexpr size_t kCoarse = 60000;  // milliseconds
  std::vector<uint32_t> fine = std::vector<uint32_t>(kFine, 0);
  std::vector<uint32_t> coarse = std::vector<uint32_t>(kCoarse, 0);
  uint64_t count = 0;
  int64_t max = 0;
  void add(int64_t us) {
    if (us < 0) us = 0;
    ++count;
    max = std::max(max, us);
    if (size_t(us) < kFine) ++fine[size_t(us)];
    else ++coarse[std::min<size_t>(size_t(us) / 1000, kCoarse - 1)];
  }
  void merge(const Histogram& o) {
    for (size_t i = 0; i < kFine; ++i) fine[i] += o.fine[i];
    for (size_t i = 0; i < kCoarse; ++i) coarse[i] += o.coarse[i];
    count += o.count;
    max = std::max(max, o.max);
  }
  // The q-quantile in microseconds; -1 when empty.
  int64_t quantile(double q) const {
    if (count == 0) return -1;
    uint64_t want = uint64_t(q * double(count - 1)) + 1, seen = 0;
    for (size_t i = 0; i < kFine; ++i)
      if ((seen += fine[i]) >= want) return int64_t(i);
    for (size_t i = 0; i < kCoarse; ++i)
      if ((seen += coarse[i]) >= want) return std::min<int64_t>(int64_t(i) * 1000, max);
    return max;
  }
};

}  // namespace loadgen
