/*
 * Fills and frees large planes, then compares buffer addresses to see which freed buffers are
 * reused and which are dropped.
 */
#include <gtest/gtest.h>

#include "develop/image.hpp"

namespace trevane::develop {
namespace {

// 3000 x 3000 floats: 36 MB, beyond what glibc's heap keeps.
constexpr int SIDE = 3000;

struct SpareBuffersOn {
  explicit SpareBuffersOn(std::size_t count) { keep_spare_pixel_buffers(count); }
  ~SpareBuffersOn() { keep_spare_pixel_buffers(0); }
};

TEST(SparePixelBuffers, AKeptBufferServesOnlyItsSizeAndAZeroRasterIsStillZero) {
  SpareBuffersOn on(2);
  const float* kept;
  {
    Plane ones(SIDE, SIDE, 1.0f);
    kept = ones.data();
  }
  Plane other(SIDE + 200, SIDE, uninitialised);
  EXPECT_NE(other.data(), kept);
  // The reused buffer was full of ones, so reading zeros proves that it was cleared again.
  Plane same(SIDE, SIDE);
  ASSERT_EQ(same.data(), kept);
  EXPECT_EQ(same.at(0, 0), 0.0f);
  EXPECT_EQ(same.at(SIDE - 1, SIDE - 1), 0.0f);
}

TEST(SparePixelBuffers, PastTheLimitTheMostRecentlyFreedAreKept) {
  SpareBuffersOn on(1);
  const float* last_freed;
  {
    Plane first_freed(SIDE, SIDE, uninitialised);
    Plane kept(SIDE, SIDE, uninitialised);
    last_freed = kept.data();
    // Locals are destroyed in reverse order, so without this early release `kept` would be freed
    // first and the roles would swap.
    first_freed = Plane();  // freed and kept, then pushed out when `kept` goes
  }
  Plane again(SIDE, SIDE, uninitialised);
  EXPECT_EQ(again.data(), last_freed);
}

}  // namespace
}  // namespace trevane::develop
