#include "develop/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "develop/filters.hpp"
#include "develop/image_io.hpp"
#include "develop/lens.hpp"
#include "develop/pipeline.hpp"
#include "develop/resample.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

// Sets the thread count for one test and puts back the program's default after it.
class PixelThreads {
 public:
  explicit PixelThreads(int n) { set_pixel_threads(n); }
  // The destructor also runs when a failed ASSERT leaves the test early, so a later test cannot
  // inherit the count.
  ~PixelThreads() { set_pixel_threads(1); }
};

TEST(ParallelRanges, CoverEveryItemOnceAndPassOnAFailure) {
  struct Case {
    std::size_t count, grain;
    int threads;
  };
  // The cases cover no items, fewer items than threads, a grain just under the count and a grain
  // of 0, which must be accepted. With a count of 0 the callback must not be called, since an
  // empty range would fail the b < e check.
  for (const Case c : {Case{0, 1, 4}, Case{1, 1, 4}, Case{7, 1, 3}, Case{1000, 64, 3},
                       Case{1000, 999, 4}, Case{1000, 1, 64}, Case{5, 0, 2}}) {
    PixelThreads threads(c.threads);
    // Counters are atomic because ranges may run at the same time, and an overlap must show up as
    // a count of 2, not as a data race.
    std::vector<std::atomic<int>> seen(c.count);
    std::mutex m;
    std::size_t ranges = 0;
    parallel_ranges(c.count, c.grain, [&](std::size_t b, std::size_t e) {
      EXPECT_LT(b, e);
      for (std::size_t i = b; i < e; ++i) ++seen[i];
      std::lock_guard lock(m);
      ++ranges;
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i], 1) << c.count << " at " << i;
    // There may be at most one range per thread: 7 items on 3 threads make 3 ranges or fewer.
    EXPECT_LE(ranges, static_cast<std::size_t>(c.threads));
  }
  PixelThreads threads(3);
  // The range that starts at 0 succeeds and only later ones throw, so the error has to travel back
  // from another range. If the 300 items stayed in one range, nothing would be thrown and the test
  // would fail.
  EXPECT_THROW(parallel_ranges(300, 1,
                               [](std::size_t b, std::size_t) {
                                 if (b > 0) throw std::runtime_error("band");
                               }),
               std::runtime_error);
}

// A process pinned to some cores (taskset, a container) counts only those, and workers developing
// side by side split them without ever getting none.
TEST(PixelThreads, CoresAreTheAffinitysAndWorkersShareThem) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cores(), CPU_COUNT(&all));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

  struct Case {
    int cores, workers, share;
  };
  for (const Case c : {Case{2, 2, 1}, Case{1, 2, 1}, Case{3, 2, 1}, Case{4, 2, 2}, Case{15, 2, 7},
                       Case{8, 1, 8}, Case{8, 0, 8}})
    EXPECT_EQ(share_of_cores(c.cores, c.workers), c.share) << c.cores << " / " << c.workers;
}

// Bands that split rows unevenly (odd sizes, three and five threads) must give the very bytes of
// one thread, through every pass that splits its work.
TEST(ParallelRanges, ThreadCountNeverChangesAPixel) {
  testing::TempDir dir;
  std::ofstream(dir / "look.cube")
      << "LUT_3D_SIZE 2\n0.1 0 0\n1 0.2 0\n0 0.9 0.1\n1 1 0\n0 0 1\n1 0 0.8\n0.1 1 1\n1 1 1\n";
  // Neither thread count divides the 709 rows: three threads leave 1 row over and five leave 4.
  const Image photo = testing::synthetic_photo(1031, 709, 5);

  DevelopOptions sigmoid;
  sigmoid.lut_path = (dir / "look.cube").string();
  sigmoid.lut_strength = 0.7;
  sigmoid.max_side = 800;  // the 8-bit Lanczos pass of the export
  sigmoid.warmth = 0.3;
  sigmoid.saturation = 1.2;
  sigmoid.clarity = 0.5;
  DevelopOptions adaptive;
  adaptive.tone_engine = "adaptive";
  adaptive.vibrance = 0.3;

  struct Result {
    std::vector<std::uint8_t> sigmoid, adaptive;
    Image resized;
    Plane moved;
    Plane8 blurred;
    std::vector<Image8> oriented;
  };
  auto run = [&] {
    Result r;
    // JPEG compression can swallow a tiny pixel difference, so the separate passes below are
    // compared in memory as well. Each call gets a clone, which leaves the photo intact for the
    // next one.
    r.sigmoid = export_jpeg_bytes(auto_develop(photo.clone(), sigmoid), sigmoid, std::nullopt);
    r.adaptive = export_jpeg_bytes(auto_develop(photo.clone(), adaptive), adaptive, std::nullopt);
    r.resized = fit_max_side(photo.clone(), 517);
    // The point (515, 354) is the middle pixel: (1031 - 1) / 2 and (709 - 1) / 2.
    r.moved = radial_rescale(extract_channel(photo, 0), 1.0 / 1.003, 515.0, 354.0);
    const Image8 px = quantise(photo);
    r.blurred = gaussian_blur(rgb_to_ycbcr(px)[0], 9.0f);
    for (int o = 1; o <= 8; ++o) r.oriented.push_back(apply_orientation(px.clone(), o));
    return r;
  };
  auto same = [](const auto& a, const auto& b) {
    // Sizes are compared first so that memcmp stays inside both buffers. On floats it is stricter
    // than ==, as 0.0 and -0.0 differ.
    return a.width() == b.width() && a.height() == b.height() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(*a.data())) == 0;
  };

  // The reference is made before a PixelThreads exists here, so it relies on the count being at
  // its default of 1.
  const Result one = run();
  for (int n : {3, 5}) {
    PixelThreads threads(n);
    const Result many = run();
    EXPECT_EQ(many.sigmoid, one.sigmoid) << n;
    EXPECT_EQ(many.adaptive, one.adaptive) << n;
    EXPECT_TRUE(same(many.resized, one.resized)) << n;
    EXPECT_TRUE(same(many.moved, one.moved)) << n;
    EXPECT_TRUE(same(many.blurred, one.blurred)) << n;
    for (int o = 0; o < 8; ++o)
      EXPECT_TRUE(same(many.oriented[o], one.oriented[o])) << n << " orientation " << o + 1;
  }
}

}  // namespace
}  // namespace trevane::develop
