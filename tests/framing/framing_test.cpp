// The subject crop as the agent and the preview run it: weak evidence declines with its reason in
// the metrics and leaves picture, people and mask as they were.
#include "framing/framing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "develop/metrics.hpp"
#include "support/fixtures.hpp"

namespace trevane::framing {
namespace {

TEST(CropToSubjects, WeakEvidenceDeclinesAndSaysWhy) {
  scene::Scene sc;
  sc.mask = develop::Plane(40, 30, 0.0f);
  develop::DevelopOptions o;
  o.crop_enabled = true;

  struct Case {
    std::vector<develop::Box> people;
    const char* declined;  // null: cropped
  };
  const Case cases[] = {{{{0.45, 0.40, 0.10, 0.30}}, nullptr},
                        {{{0.02, 0.60, 0.03, 0.09}}, "small_subjects"},
                        {{{0.10, 0.50, 0.50, 0.25}, {0.60, 0.30, 0.10, 0.45}}, "wide_subject"}};
  for (const auto& c : cases) {
    sc.people = c.people;
    develop::Metrics m;
    const Framed f = crop_to_subjects(testing::synthetic_photo(120, 90), sc, o, &m);
    if (c.declined) {
      EXPECT_EQ(std::get<std::string>(m.get("crop_declined")), c.declined);
      EXPECT_FALSE(f.crop_rect);
      EXPECT_EQ(f.image.width(), 120);
      EXPECT_EQ(f.people.size(), c.people.size());
      ASSERT_TRUE(f.mask);
      EXPECT_EQ(f.mask->width(), 40);
    } else {
      EXPECT_FALSE(m.contains("crop_declined"));
      EXPECT_TRUE(f.crop_rect);
      EXPECT_LT(f.image.width(), 120);
    }
  }
}

}  // namespace
}  // namespace trevane::framing
