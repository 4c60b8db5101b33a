#include "develop/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

TEST(Percentiles, ManyAtOnceEqualOneAtATime) {
  std::mt19937 rng(7);
  std::normal_distribution<float> spread(0.3f, 0.4f);
  // Negatives, many duplicates, a single value, and a huge run of one value.
  std::vector<std::vector<float>> sets;
  sets.emplace_back(5000);
  for (float& v : sets.back()) v = spread(rng);
  sets.emplace_back(3001);
  for (float& v : sets.back()) v = std::round(spread(rng) * 8) / 8;
  sets.push_back({0.25f});
  sets.emplace_back(20000, 0.5f);
  sets.back()[7] = -0.0f;
  sets.back()[8] = 0.0f;
  const std::vector<double> qs{0, 0.3, 5, 50, 94, 98, 99.7, 100};
  for (const auto& v : sets) {
    const auto all = percentiles(v, qs);
    for (std::size_t i = 0; i < qs.size(); ++i)
      EXPECT_EQ(all[i], percentile(v, qs[i])) << v.size() << " values, q " << qs[i];
  }
  EXPECT_EQ(percentiles({}, qs), std::vector<double>(qs.size(), 0.0));
}

TEST(Interp, LinearLookupWithRepeatedInputs) {
  const std::vector<double> xs{0.0, 0.5, 0.5, 1.0}, ys{0.0, 0.2, 0.6, 1.0};
  EXPECT_DOUBLE_EQ(interp(-1.0, xs, ys), 0.0);
  EXPECT_DOUBLE_EQ(interp(0.25, xs, ys), 0.1);
  EXPECT_DOUBLE_EQ(interp(0.5, xs, ys), 0.6);  // the last pair of the run
  EXPECT_DOUBLE_EQ(interp(0.75, xs, ys), 0.8);
  EXPECT_DOUBLE_EQ(interp(2.0, xs, ys), 1.0);
  EXPECT_DOUBLE_EQ(interp(std::nan(""), xs, ys), 1.0);  // placed, never read out of bounds
}

}  // namespace
}  // namespace trevane::develop
