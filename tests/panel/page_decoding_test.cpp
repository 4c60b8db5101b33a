// The page's pictures made by its workers are the ones this process would make: the preview's
// decoded photo (every float, its header), the camera's rendition and the review's pictures,
// byte for byte, and a file the decoder refuses is the same error with the same message.
#include "panel/page_decoding.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "develop/image_io.hpp"
#include "panel/review_pictures.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;

TEST(PageDecoding, WorkersMakeWhatThisProcessWouldMake) {
  testing::TempDir dir;
  std::vector<fs::path> photos = {dir / "wide.jpg", dir / "small.png"};
  testing::write_photo(photos[0], 3100, 1700, 4);
  testing::write_photo(photos[1], 640, 480, 5);
  if (const auto race = testing::race_fixtures(); !race.empty()) photos.push_back(race.front());
  PageDecoding decoding({}, 60.0);
  const preview::PhotoDecoder in_workers = decoding.preview_decoder();
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo.filename().string());
    const framing::PlanPhoto here = preview::load_preview_photo(photo);
    const framing::PlanPhoto there = in_workers.photo(photo);
    ASSERT_TRUE(there.analysis);
    ASSERT_EQ(there.analysis->width(), here.analysis->width());
    ASSERT_EQ(there.analysis->height(), here.analysis->height());
    EXPECT_EQ(std::memcmp(there.analysis->data(), here.analysis->data(),
                          here.analysis->size() * sizeof(float)),
              0);
    EXPECT_EQ(there.long_side, here.long_side);
    EXPECT_EQ(there.source, here.source);
    EXPECT_EQ(there.bv, here.bv);
    EXPECT_EQ(there.exif, here.exif);
    EXPECT_EQ(there.colour_warning, here.colour_warning);
    EXPECT_EQ(in_workers.camera(photo), preview::camera_rendition(photo));
    const std::array<double, 4> kept{0.1, 0.2, 0.5, 0.6};
    EXPECT_EQ(decoding.review_source(photo, kept), review_source_jpeg(photo, kept));
    EXPECT_EQ(decoding.review_source(photo, std::nullopt), review_source_jpeg(photo, std::nullopt));
    EXPECT_EQ(decoding.review_developed(photo), review_developed_jpeg(photo));
  }
}

TEST(PageDecoding, ARefusedFileIsTheSameErrorAsHere) {
  testing::TempDir dir;
  const fs::path broken = dir / "broken.jpg";
  testing::write_photo(broken, 400, 300, 6);
  fs::resize_file(broken, 200);
  std::string here;
  try {
    preview::load_preview_photo(broken);
  } catch (const develop::ImageError& e) {
    here = e.what();
  }
  ASSERT_FALSE(here.empty());
  PageDecoding decoding({}, 60.0);
  try {
    decoding.preview_decoder().photo(broken);
    FAIL() << "a truncated photo was decoded";
  } catch (const develop::ImageError& e) {
    EXPECT_EQ(e.what(), here);
  }
  // The worker that answered the error is the one that serves the next photo.
  const auto before = decoding.pids();
  testing::write_photo(dir / "fine.jpg", 400, 300, 7);
  EXPECT_NO_THROW(decoding.preview_decoder().photo(dir / "fine.jpg"));
  EXPECT_EQ(decoding.pids(), before);
}

}  // namespace
}  // namespace trevane::panel
