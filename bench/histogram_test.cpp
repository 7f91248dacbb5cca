#include "histogram.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Histogram, QuantilesAcrossTheFineAndCoarseRanges) {
  loadgen::Histogram h;
  EXPECT_EQ(h.quantile(0.5), -1);  // no samples: no figure
  // 1..98 us, one sample of 2.5 s and one of 90 s (beyond the last bucket).
  for (int us = 1; us <= 98; ++us) h.add(us);
  h.add(2500000);
  h.add(90000000);
  h.add(-5);  // a clock step backwards counts as 0
  EXPECT_EQ(h.count, 101u);
  EXPECT_EQ(h.quantile(0.0), 0);
  EXPECT_EQ(h.quantile(0.5), 50);
  EXPECT_EQ(h.quantile(0.98), 98);
  EXPECT_EQ(h.quantile(0.99), 2500000);  // millisecond resolution above one second
  EXPECT_EQ(h.quantile(1.0), 59999000);  // the last bucket, never above max
  EXPECT_EQ(h.max, 90000000);

  loadgen::Histogram other;
  for (int i = 0; i < 101; ++i) other.add(7);
  h.merge(other);
  EXPECT_EQ(h.count, 202u);
  EXPECT_EQ(h.quantile(0.5), 7);
  EXPECT_EQ(h.max, 90000000);
}

}  // namespace
