#include "preview/preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "develop/image_io.hpp"
#include "preview/reduced_copy.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"

namespace trevane::preview {
namespace {

namespace fs = std::filesystem;
using develop::DevelopOptions;
using develop::Image8;

// Only straightening is switched off; the other fields keep their defaults, so a test changes just
// the setting it is about.
DevelopOptions quick() {
  DevelopOptions o;
  o.straighten_enabled = false;
  return o;
}

Image8 decoded(const Jpeg& jpeg) {
  return develop::decode_jpeg(jpeg).image;
}

TEST(ReduceByBlocks, AveragesBlocksOfTheCeilingOfTheRatio) {
  const develop::Image img = testing::synthetic_photo(3000, 2000);
  const develop::Image small = framing::reduce_by_blocks(img, CACHE_SIDE);
  EXPECT_EQ(small.width(), 1000);
  EXPECT_EQ(small.height(), 667);
  double block = 0;
  for (int y = 21; y < 24; ++y)
    for (int x = 15; x < 18; ++x) block += img.at(x, y, 1);
  EXPECT_NEAR(small.at(5, 7, 1), block / 9, 1e-5);
  // The last row holds the source's last two rows only (2000 = 666 x 3 + 2).
  double partial = 0;
  for (int y = 1998; y < 2000; ++y)
    for (int x = 0; x < 3; ++x) partial += img.at(x, y, 0);
  EXPECT_NEAR(small.at(0, 666, 0), partial / 6, 1e-5);
  EXPECT_EQ(framing::reduce_by_blocks(testing::synthetic_photo(1400, 900), CACHE_SIDE).width(),
            1400);
  EXPECT_EQ(framing::reduce_by_blocks(testing::synthetic_photo(1401, 900), CACHE_SIDE).width(),
            701);
}

// The plan keeps a flat photo as bytes and reduces them directly: its analysis copy, and so every
// framing decision, must be the very one the float picture gives, partial blocks included.
TEST(ReduceByBlocks, BytesGiveTheFloatPicturesValuesToTheBit) {
  for (const auto& [w, h] : {std::pair{3001, 1999}, {1401, 900}, {1400, 900}, {7, 5000}}) {
    const Image8 px = develop::quantise(testing::synthetic_photo(w, h, 4));
    const develop::Image from_bytes = framing::reduce_by_blocks(px, CACHE_SIDE);
    const develop::Image from_floats = framing::reduce_by_blocks(develop::to_float(px), CACHE_SIDE);
    ASSERT_EQ(from_bytes.width(), from_floats.width()) << w << "x" << h;
    ASSERT_EQ(from_bytes.height(), from_floats.height()) << w << "x" << h;
    EXPECT_TRUE(std::equal(from_bytes.data(), from_bytes.data() + from_bytes.size(),
                           from_floats.data()))
        << w << "x" << h;
  }
}

// Saturation and warmth are applied after the cached stages, so the second render must differ in
// its bytes while decodes and detections stay at 1.
TEST(PreviewEngine, SliderMovesReuseTheDecodeAndTheScene) {
  testing::TempDir dir;
  testing::write_photo(dir / "a.jpg", 900, 600, 3);
  PreviewEngine engine;
  DevelopOptions first = quick(), second = quick();
  second.saturation = 1.5;
  second.warmth = 0.4;
  const Rendered a = engine.render(dir / "a.jpg", first);
  const Rendered b = engine.render(dir / "a.jpg", second);
  EXPECT_NE(a.jpeg, b.jpeg);
  EXPECT_EQ(engine.counters().decodes, 1);
  EXPECT_EQ(engine.counters().detections, 1);
  // The engine must leave the caller's options alone: whatever size or quality it works with
  // internally, these fields still hold their defaults after the render.
  EXPECT_EQ(first.max_side, 0);
  EXPECT_EQ(first.jpeg_quality, QUALITY);
  EXPECT_TRUE(a.metrics.contains("gain"));
  EXPECT_EQ(decoded(a.jpeg).width(), 900);
}

// Eight threads ask for the same uncached photo at once. Whoever comes first does the work and the
// others must share its result, so a cache that merely looks up and then fills would count more
// than one decode here.
TEST(PreviewEngine, ConcurrentRendersOfOnePhotoDecodeAndDetectOnce) {
  testing::TempDir dir;
  testing::write_photo(dir / "a.jpg", 1200, 800, 5);
  PreviewEngine engine;
  std::vector<std::future<Rendered>> renders;
  // The loop index is captured by value because it changes while the tasks run; the engine and the
  // folder are shared by reference. Futures from std::async wait in their destructors, and the
  // vector is declared last, so both outlive the tasks even if a get throws.
  for (int i = 0; i < 8; ++i)
    renders.push_back(std::async(std::launch::async, [&, i] {
      DevelopOptions o = quick();
      o.saturation = 1.0 + 0.05 * i;
      return engine.render(dir / "a.jpg", o);
    }));
  for (auto& r : renders) EXPECT_FALSE(r.get().jpeg.empty());
  EXPECT_EQ(engine.counters().decodes, 1);
  EXPECT_EQ(engine.counters().detections, 1);
}

// The cache is emptied as a whole instead of dropping its oldest entry. The count climbs from 1 to
// 49, and the fiftieth photo leaves only itself behind, so the count is 1 again.
TEST(PreviewEngine, TheFiftiethPhotoEmptiesEveryCache) {
  testing::TempDir dir;
  PreviewEngine engine;
  DevelopOptions o = quick();
  o.adjust_enabled = false;  // the camera rendition is cached as well
  for (int i = 0; i < 50; ++i) {
    const fs::path p = dir / ("p" + std::to_string(100 + i) + ".jpg");
    testing::write_photo(p, 64, 48, i + 1);
    engine.render(p, o);
    EXPECT_EQ(engine.cached_photos(), i < 49 ? std::size_t(i + 1) : 1u) << i;
  }
  // A copy of the counters, so the next render can be measured against it. The first photo,
  // p100.jpg, was swept out with the rest and must be decoded, detected and given its camera
  // rendition again.
  const auto before = engine.counters();
  engine.render(dir / "p100.jpg", o);
  EXPECT_EQ(engine.counters().decodes, before.decodes + 1);
  EXPECT_EQ(engine.counters().camera_renditions, before.camera_renditions + 1);
  EXPECT_EQ(engine.counters().detections, before.detections + 1);
}

// A flat grey picture of value 200 makes every drawn element readable from single pixels: shade,
// thirds and outline each have a colour of their own.
TEST(PreviewEngine, FrameViewShadesOutsideDrawsThirdsAndAGoldOutline) {
  testing::TempDir dir;
  develop::write_file_atomic(dir / "grey.jpg",
                             develop::encode_jpeg(Image8(300, 200, 200), 95, std::nullopt));
  PreviewEngine engine;
  const Image8 px = decoded(engine.frame_jpeg(dir / "grey.jpg", scene::CropRect{0.2, 0.25, 0.5, 0.5},
                                              std::nullopt));
  // Kept frame: x 60..210, y 50..150; thirds at x 110 and 160, y 83 and 116.
  auto near = [&](int x, int y, int r, int g, int b) {
    // The tolerance must stay below 55, the gap between the grey 200 and the white or gold 255, or
    // an undrawn line would pass.
    const int tol = 40;  // 4:2:0 chroma smears a 3-px line a little
    return std::abs(px.at(x, y, 0) - r) < tol && std::abs(px.at(x, y, 1) - g) < tol &&
           std::abs(px.at(x, y, 2) - b) < tol;
  };
  // Outside the kept frame the grey falls from 200 to about 70, which is 0.35 of its value. The
  // points that follow are plain interior, a vertical third, a horizontal third, and the left, top
  // and right outline.
  EXPECT_TRUE(near(20, 20, 70, 70, 70));
  EXPECT_TRUE(near(280, 180, 70, 70, 70));
  EXPECT_TRUE(near(90, 70, 200, 200, 200));
  EXPECT_TRUE(near(110, 70, 255, 255, 255));
  EXPECT_TRUE(near(90, 116, 255, 255, 255));
  EXPECT_TRUE(near(61, 100, 255, 215, 0));
  EXPECT_TRUE(near(130, 51, 255, 215, 0));
  EXPECT_TRUE(near(209, 100, 255, 215, 0));

  // Without a rectangle nothing is drawn or shaded: the corner pixel that read 70 above keeps its
  // 200, give or take JPEG loss.
  const Image8 whole = decoded(engine.frame_jpeg(dir / "grey.jpg", std::nullopt, std::nullopt));
  EXPECT_TRUE(std::abs(whole.at(20, 20, 0) - 200) < 4);
}

TEST(PreviewEngine, PicturesAreMadeAtTheSideThePageShows) {
  testing::TempDir dir;
  testing::write_photo(dir / "a.jpg", 900, 600, 4);
  PreviewEngine engine;
  // side asked, longer side of every picture received (the photo itself is 900 px wide)
  const std::vector<std::pair<int, int>> cases = {
      {300, 300}, {10, MIN_SIDE}, {0, 900}, {5000, 900}, {899, 899}};
  for (const auto& [side, expected] : cases) {
    DevelopOptions o = quick();
    o.saturation = 1.0 + side / 10000.0;  // a settings change each time, as a slider gives
    const Variants v = engine.render_variants(dir / "a.jpg", o, {"before", "frame"}, side);
    for (const Jpeg* jpeg : {&v.after, &*v.before, &*v.frame}) {
      const Image8 px = decoded(*jpeg);
      EXPECT_EQ(std::max(px.width(), px.height()), expected) << "side " << side;
      EXPECT_NEAR(double(px.width()) / px.height(), 1.5, 0.02) << "side " << side;
    }
    EXPECT_TRUE(v.metrics.contains("gain"));
  }
  EXPECT_EQ(engine.counters().decodes, 1);
  EXPECT_EQ(engine.counters().detections, 1);
  EXPECT_EQ(clamp_side(-3), CACHE_SIDE);
  EXPECT_EQ(clamp_side(1 << 30), CACHE_SIDE);
}

TEST(PreviewEngine, SlidersThatLeaveTheFramingAloneReuseTheKeptFrame) {
  testing::TempDir dir;
  testing::write_photo(dir / "a.jpg", 900, 600, 6);
  PreviewEngine engine;
  Jpeg last;
  for (int i = 0; i < 4; ++i) {
    DevelopOptions o = quick();
    o.target_median = 0.32 + 0.03 * i;  // "Luminosité"
    last = engine.render_variants(dir / "a.jpg", o, {}, 300).after;
  }
  EXPECT_EQ(engine.counters().framings, 1);
  // The kept frame changes nothing in the picture: a fresh engine makes the same bytes.
  PreviewEngine fresh;
  DevelopOptions same = quick();
  same.target_median = 0.41;
  EXPECT_EQ(fresh.render_variants(dir / "a.jpg", same, {}, 300).after, last);
  // Another side, the camera's picture, or another crop setting each get a frame of their own.
  DevelopOptions o = quick();
  engine.render(dir / "a.jpg", o, 400);
  o = quick();
  o.adjust_enabled = false;
  engine.render(dir / "a.jpg", o, 300);
  o = quick();
  o.crop_margin = 0.3;
  engine.render(dir / "a.jpg", o, 300);
  EXPECT_EQ(engine.counters().framings, 4);
  EXPECT_EQ(engine.counters().decodes, 1);
}

TEST(PreviewEngine, FrameViewIsKeptPerFramingAndSideAndDrawnAtThatSide) {
  testing::TempDir dir;
  develop::write_file_atomic(dir / "grey.jpg",
                             develop::encode_jpeg(Image8(300, 200, 200), 95, std::nullopt));
  PreviewEngine engine;
  const scene::CropRect rect{0.2, 0.25, 0.5, 0.5}, other{0.1, 0.1, 0.6, 0.6};
  const Jpeg first = engine.frame_jpeg(dir / "grey.jpg", rect, std::nullopt, 150);
  EXPECT_EQ(engine.frame_jpeg(dir / "grey.jpg", rect, std::nullopt, 150), first);
  EXPECT_EQ(engine.counters().frames, 1);
  engine.frame_jpeg(dir / "grey.jpg", other, std::nullopt, 150);
  engine.frame_jpeg(dir / "grey.jpg", rect, std::nullopt, 200);
  engine.frame_jpeg(dir / "grey.jpg", rect, 1.5, 150);
  EXPECT_EQ(engine.counters().frames, 4);
  // At 150 x 100 the kept frame is x 30..105, y 25..75: its gold outline is still 3 px wide.
  const Image8 px = decoded(first);
  ASSERT_EQ(px.width(), 150);
  auto near = [&](int x, int y, int r, int g, int b) {
    const int tol = 40;
    return std::abs(px.at(x, y, 0) - r) < tol && std::abs(px.at(x, y, 1) - g) < tol &&
           std::abs(px.at(x, y, 2) - b) < tol;
  };
  EXPECT_TRUE(near(31, 50, 255, 215, 0));
  EXPECT_TRUE(near(10, 10, 70, 70, 70));
  EXPECT_TRUE(near(45, 40, 200, 200, 200));
}

TEST(PreviewEngine, RetouchingOffGivesTheCameraRenditionInTheSameFrame) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  if (!scene::vision_available()) GTEST_SKIP() << "detector models absent";
  PreviewEngine engine;
  testing::TempDir copies;
  int cropped = 0;
  for (const auto& fixture : fs::directory_iterator(fixtures / "race")) {
    // At the fixtures' own size the crops are declined (too few pixels left to sell).
    const fs::path photo = reduced_copy(fixture.path(), copies.path());
    DevelopOptions on;
    const Variants v = engine.render_variants(photo, on, {"before", "frame"});
    if (!v.metrics.contains("crop_rect")) continue;
    ++cropped;
    DevelopOptions off;
    off.adjust_enabled = false;
    const Rendered camera = engine.render(photo, off);
    EXPECT_EQ(camera.metrics.number("gain"), 1.0);
    EXPECT_EQ(camera.metrics.number("shadow_lift"), 0.0);
    EXPECT_EQ(std::get<std::vector<double>>(camera.metrics.get("crop_rect")),
              std::get<std::vector<double>>(v.metrics.get("crop_rect")));
    const Image8 after = decoded(v.after), before = decoded(*v.before), cam = decoded(camera.jpeg);
    // The camera rendition has its own resolution; the framing is what must match.
    auto aspect = [](const Image8& i) { return double(i.width()) / i.height(); };
    EXPECT_NEAR(aspect(before), aspect(after), 0.01) << photo;
    EXPECT_NEAR(aspect(cam), aspect(after), 0.01) << photo;
    EXPECT_EQ(before.width(), cam.width()) << photo;
    EXPECT_TRUE(v.frame);
    if (cropped == 2) break;
  }
  EXPECT_GT(cropped, 0) << "no race fixture was cropped";
}

// Both files yield a picture 320 px wide, one from the embedded 320 by 240 preview and one from
// halving the 640 by 480 raw, so the width alone cannot tell the routes apart. The decode counter
// does: it stays 0 after the first and reaches 1 after the second.
TEST(PreviewEngine, CameraRenditionOfARawComesFromItsPreviewElseItsDecode) {
  testing::TempDir dir;
  const develop::Image scene_linear = testing::synthetic_photo(640, 480, 2);
  testing::write_dng(dir / "bare.dng", scene_linear);
  testing::DngOptions with_preview;
  with_preview.preview_jpeg =
      develop::encode_jpeg(Image8(320, 240, 90), 90, std::nullopt);
  testing::write_dng(dir / "preview.dng", scene_linear, with_preview);
  PreviewEngine engine;
  EXPECT_EQ(decoded(engine.camera_jpeg(dir / "preview.dng")).width(), 320);
  EXPECT_EQ(engine.counters().decodes, 0);
  EXPECT_EQ(decoded(engine.camera_jpeg(dir / "bare.dng")).width(), 320);  // half-size decode
  EXPECT_EQ(engine.counters().decodes, 1);
  EXPECT_THROW(engine.camera_jpeg(dir / "absent.jpg"), std::exception);
}

// Waits, without a clock, until `n` thumbnails are blocked in the lanes.
void until_waiting(const RenderLanes& lanes, int n) {
  while (lanes.strips_waiting() < n) std::this_thread::yield();
}

TEST(RenderLanes, ThumbnailsWaitForEveryHeroAndTakeTurnsWhileHeroesNeverWait) {
  RenderLanes lanes;
  std::optional<RenderLanes::Pass> hero(lanes.enter(Lane::hero));
  std::atomic<int> strips_in{0};
  auto thumbnail = [&] {
    const auto pass = lanes.enter(Lane::strip);
    ++strips_in;
  };
  std::thread first(thumbnail);
  until_waiting(lanes, 1);
  EXPECT_EQ(strips_in, 0) << "a thumbnail started beside the hero";
  { const auto second_hero = lanes.enter(Lane::hero); }  // goes straight in beside the first
  EXPECT_EQ(strips_in, 0);
  hero.reset();
  first.join();
  EXPECT_EQ(strips_in, 1);

  // One thumbnail at a time: the next waits for the one under way, which never blocks a hero.
  std::optional<RenderLanes::Pass> running(lanes.enter(Lane::strip));
  std::thread next(thumbnail);
  until_waiting(lanes, 1);
  { const auto hero_beside = lanes.enter(Lane::hero); }
  EXPECT_EQ(strips_in, 1) << "two thumbnails at once";
  running.reset();
  next.join();
  EXPECT_EQ(strips_in, 2);
  EXPECT_EQ(lanes.strips_waiting(), 0);
}

TEST(SamplePhotos, EvenlySpacedSortedAndOnlyEligibleNames) {
  testing::TempDir dir;
  // The files hold a single letter and are no real images, so sampling has to go by name and file
  // type without opening them.
  for (int i = 0; i < 10; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".jpg")) << "x";
  for (const char* other : {".hidden.jpg", "_skip.jpg", "notes.txt"})
    std::ofstream(dir / other) << "x";
  // A folder with a photo's extension must not be counted either.
  fs::create_directory(dir / "sub.jpg");
  const Samples six = sample_photos(dir.path(), 6);
  EXPECT_EQ(six.total, 10u);
  // Index i of k picks from n names is i * (n - 1) / (k - 1), rounded down. For 6 of 10 that is 0,
  // 1.8, 3.6, 5.4, 7.2 and 9, hence f0, f1, f3, f5, f7, f9, with both ends included.
  EXPECT_EQ(six.names, (std::vector<std::string>{"f0.jpg", "f1.jpg", "f3.jpg", "f5.jpg",
                                                 "f7.jpg", "f9.jpg"}));
  // One pick is a case of its own, since the spacing would divide by zero; it gives the first
  // name. A limit of 0 means no limit.
  EXPECT_EQ(sample_photos(dir.path(), 1).names, std::vector<std::string>{"f0.jpg"});
  EXPECT_EQ(sample_photos(dir.path(), 0).names.size(), 10u);
  // The choice is random, so only its size and its sorted order can be checked.
  const Samples shuffled = sample_photos(dir.path(), 4, true);
  EXPECT_EQ(shuffled.names.size(), 4u);
  EXPECT_TRUE(std::is_sorted(shuffled.names.begin(), shuffled.names.end()));

  testing::TempDir few;
  for (const char* n : {"b.JPG", "a.jpg", "c.png", "d.webp", "e.CR2"}) std::ofstream(few / n) << "x";
  // Asking for more than there is returns everything. Extensions match in either case, and names
  // come back with their own spelling.
  const Samples all = sample_photos(few.path(), 6);
  EXPECT_EQ(all.total, 5u);
  EXPECT_EQ(all.names, (std::vector<std::string>{"a.jpg", "b.JPG", "c.png", "d.webp", "e.CR2"}));
}

TEST(MetricsJson, EveryKindOfMetricReachesThePageAndAReasonCodeStaysText) {
  // A crop declined for weak evidence leaves a reason code: it once failed the whole render.
  develop::Metrics m;
  m.set("gain", 1.25);
  m.set("sharp", true);
  m.set("crop_rect", std::vector<double>{0.1, 0.2, 0.5, 0.6});
  m.set("crop_declined", std::string("small_subjects"));
  m.set("clipped", false);
  EXPECT_EQ(metrics_json(m).dump(), R"({"gain":1.25,"sharp":1.0,"crop_rect":[0.1,0.2,0.5,0.6],)"
                                    R"("crop_declined":"small_subjects","clipped":0.0})");
}

TEST(TuningDefaults, StartWithRetouchingOffAndTheRecordsValues) {
  // The position of the first and last key is checked along with the values. A missing colour
  // profile is still listed, as null.
  const auto d = tuning_defaults();
  EXPECT_EQ(d.begin().key(), "adjust_enabled");
  EXPECT_EQ(d["adjust_enabled"], false);
  EXPECT_EQ(d["max_gain_ev"], 2.0);
  EXPECT_EQ(d["crop_lead"], true);
  EXPECT_TRUE(d["color_profile"].is_null());
  EXPECT_EQ(std::prev(d.end()).key(), "vision_ok");
}

}  // namespace
}  // namespace trevane::preview
