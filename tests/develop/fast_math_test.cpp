#include "develop/fast_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace trevane::develop::fast {
namespace {

// The values a power is asked for: every octave's ends and a dense walk through each, as whole
// eight-lane vectors.
std::vector<float> octave_walk(int min_exp, int max_exp) {
  std::vector<float> xs;
  for (int e = min_exp; e < max_exp; ++e)
    for (int k = 0; k < 997; ++k) xs.push_back(std::ldexp(1.0f + k / 997.0f, e));
  xs.push_back(std::nextafter(std::ldexp(1.0f, min_exp), 1.0f));
  xs.push_back(std::nextafter(std::ldexp(1.0f, max_exp), 0.0f));
  xs.push_back(std::ldexp(1.0f, max_exp));
  while (xs.size() % 8 != 0) xs.push_back(std::ldexp(1.0f, min_exp));
  return xs;
}

template <int FACTORS>
double worst_relative_error(const OctavePower<FACTORS>& power, double a, double scale,
                            const std::vector<float>& xs) {
  double worst = 0;
  for (std::size_t i = 0; i < xs.size(); i += 8) {
    v8f x;
    std::memcpy(&x, xs.data() + i, sizeof x);
    const v8f y = power(x);
    for (int k = 0; k < 8; ++k) {
      const double exact = scale * std::pow(static_cast<double>(x[k]), a);
      worst = std::max(worst, std::abs(y[k] - exact) / exact);
    }
  }
  return worst;
}

TEST(OctavePower, WithinSinglePrecisionOfThePowerOverEveryOctave) {
  struct Case {
    double a, scale;
    int min_exp, max_exp;
  };
  // The tone loop's decoding and encoding, and powers either side of them; one register of
  // factors and two.
  const Case cases[] = {
      {2.222, 0.81, -3, 0}, {1.0 / 2.4, 1.055, -9, 0}, {0.5, 1.0, -6, 1}, {2.4, 1.0, -2, 3}};
  for (const Case& c : cases) {
    const std::vector<float> xs = octave_walk(c.min_exp, c.max_exp);
    if (c.max_exp - c.min_exp < 8) {
      const OctavePower<8> power(c.a, c.scale, c.min_exp, c.max_exp);
      EXPECT_LE(worst_relative_error(power, c.a, c.scale, xs), 3e-7) << c.a;
    }
    const OctavePower<16> power(c.a, c.scale, c.min_exp, c.max_exp);
    EXPECT_LE(worst_relative_error(power, c.a, c.scale, xs), 3e-7) << c.a;
  }
}

TEST(OctavePower, MoreOctavesThanFactorsAreRefused) {
  EXPECT_THROW(OctavePower<4>(0.5, 1.0, -4, 0), std::invalid_argument);
  EXPECT_THROW(OctavePower<16>(0.5, 1.0, 0, -1), std::invalid_argument);
  EXPECT_NO_THROW(OctavePower<5>(0.5, 1.0, -4, 0));
}

}  // namespace
}  // namespace trevane::develop::fast
