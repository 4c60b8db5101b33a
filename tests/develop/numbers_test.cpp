#include "develop/numbers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace trevane::develop {
namespace {

TEST(RoundTo, TiesGoToEvenOnTheExactDouble) {
  struct Case {
    double x;
    int decimals;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12},      // exact tie: even neighbour
      {0.375, 2, 0.38},      // exact tie: even neighbour upward
      {2.675, 2, 2.67},      // the double lies just below the tie
      {4.594793, 3, 4.595},  //
      {-0.0004, 3, -0.0},    //
      {2.5, 0, 2.0},         //
      {3.5, 0, 4.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.x, c.decimals), c.expected) << c.x;
}

TEST(Percentile, InterpolatesLinearlyBetweenOrderStatistics) {
  std::vector<float> v{4, 1, 3, 2};
  EXPECT_DOUBLE_EQ(median(v), 2.5);
  EXPECT_DOUBLE_EQ(percentile(v, 0), 1.0);
  EXPECT_DOUBLE_EQ(percentile(v, 100), 4.0);
  EXPECT_NEAR(percentile(v, 10), 1.3, 1e-12);
  std::vector<float> odd{5, 1, 9};
  EXPECT_DOUBLE_EQ(median(odd), 5.0);
}

}  // namespace
}  // namespace trevane::develop
