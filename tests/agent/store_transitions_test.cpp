// The store's transitions write the status texts older databases hold, and each moves only the
// row it names.
#include <gtest/gtest.h>

#include "agent/store.hpp"
#include "support/fixtures.hpp"

namespace trevane::agent {
namespace {

TEST(StoreTransitions, StatusTextsAreTheStoredOnes) {
  const std::pair<PhotoStatus, std::string> texts[] = {
      {PhotoStatus::pending, "pending"},
      {PhotoStatus::developed, "developed"},
      {PhotoStatus::uploaded, "uploaded"},
      {PhotoStatus::processed, "processed"},
      {PhotoStatus::skipped_duplicate, "skipped_duplicate"},
      {PhotoStatus::error_dev, "error_dev"},
      {PhotoStatus::error_upload, "error_upload"},
      {PhotoStatus::flagged_blurry, "flagged_blurry"},
  };
  for (const auto& [status, text] : texts) {
    EXPECT_EQ(status_text(status), text);
    EXPECT_EQ(parse_status(text), status);
  }
  EXPECT_EQ(parse_status("Pending"), std::nullopt);
  EXPECT_EQ(parse_status(""), std::nullopt);
}

TEST(StoreTransitions, EachTransitionWritesItsRowOnly) {
  testing::TempDir dir;
  Store store(dir / "_trevane.db");
  auto row = [&](const std::string& src) {
    const auto rows = store.all(
        "SELECT status, out, photo_id, attempts, error, crop_rect, sharpness FROM photos WHERE "
        "src = ?",
        {src});
    return rows.empty() ? SqlRow{} : rows[0];
  };
  EXPECT_TRUE(store.add_detected("/p/a.jpg", 10));
  EXPECT_FALSE(store.add_detected("/p/a.jpg", 10));  // known: left as it is
  // A scan's files go in together; each says whether it was new, in order.
  EXPECT_EQ(store.add_detected({{"/p/b.jpg", 10}, {"/p/a.jpg", 10}, {"/p/c.jpg", 10}}),
            (std::vector<bool>{true, false, true}));
  for (const char* src : {"/p/d.jpg", "/p/e.jpg", "/q/a.jpg"}) store.add_detected(src, 10);
  EXPECT_EQ(store.sources_in(PhotoStatus::pending, 3),
            (std::vector<std::string>{"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}));

  store.set_developed("/p/a.jpg", {"/out/a.jpg", "[0.1, 0.2, 0.5, 0.6]", 3.5, std::nullopt, false});
  store.set_developed("/p/b.jpg", {"/out/b.jpg", std::nullopt, 0.5, std::nullopt, true});
  store.fail_develop("/p/c.jpg", "Photo illisible");
  store.skip_duplicate("/p/d.jpg");
  EXPECT_EQ(text_or(row("/p/a.jpg")[0]), "developed");
  EXPECT_EQ(text_or(row("/p/a.jpg")[1]), "/out/a.jpg");
  EXPECT_EQ(text_or(row("/p/a.jpg")[5]), "[0.1, 0.2, 0.5, 0.6]");
  EXPECT_EQ(real_or(row("/p/a.jpg")[6]), 3.5);
  EXPECT_EQ(text_or(row("/p/b.jpg")[0]), "flagged_blurry");
  EXPECT_EQ(text_or(row("/p/c.jpg")[0]), "error_dev");
  EXPECT_EQ(text_or(row("/p/c.jpg")[4]), "Photo illisible");
  EXPECT_EQ(text_or(row("/p/d.jpg")[0]), "skipped_duplicate");
  EXPECT_EQ(text_or(row("/p/e.jpg")[0]), "pending");

  const auto under_p = store.sources_starting_with("/p/");
  EXPECT_EQ(under_p.size(), 5u);
  EXPECT_EQ(store.sources_without_photo_id(),
            (std::vector<std::string>{"/p/a.jpg", "/p/e.jpg", "/q/a.jpg"}));

  // A failed try is not yet due; then a try that worked and the analysis.
  store.delay_upload("/p/a.jpg", 1, 4e9, "503");
  EXPECT_EQ(store.sources_in(PhotoStatus::developed, 10, 1e9), std::vector<std::string>{});
  EXPECT_EQ(store.upload_row("/p/a.jpg")->attempts, 1);
  store.set_uploaded("/p/a.jpg", 77);
  EXPECT_EQ(text_or(row("/p/a.jpg")[0]), "uploaded");
  EXPECT_EQ(row("/p/a.jpg")[4], SqlValue(nullptr));  // the failed try's error is cleared
  EXPECT_EQ(store.uploaded_photo_ids(20), std::vector<std::int64_t>{77});
  store.set_processed(77);
  EXPECT_EQ(text_or(row("/p/a.jpg")[0]), "processed");
  store.fail_upload("/p/e.jpg", "413");
  EXPECT_EQ(text_or(row("/p/e.jpg")[0]), "error_upload");
  EXPECT_EQ(store.counts(), (std::map<std::string, int>{{"error_dev", 1},
                                                        {"error_upload", 1},
                                                        {"flagged_blurry", 1},
                                                        {"pending", 1},
                                                        {"processed", 1},
                                                        {"skipped_duplicate", 1}}));
}

}  // namespace
}  // namespace trevane::agent
