#include "scene/crop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace trevane::scene {
namespace {

// The values the file pipeline passes by default.
CropParams defaults() {
  CropParams p;
  p.margin = 0.13;
  p.min_keep = 0.56;
  p.lead_room = 0.1;
  p.sharp_ratio = 0.25;
  return p;
}

// Expected values are written to about three decimals, hence the tolerance. The ASSERT leaves only
// this helper, so a missing crop fails the test without dereferencing an empty optional, and the
// test goes on.
void expect_rect(const std::optional<CropRect>& r, CropRect expected, double tol = 0.0015) {
  ASSERT_TRUE(r);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((*r)[i], expected[i], tol) << "component " << i;
}

// The nose sits 0.05 above the shoulder line; direction comes from the three horizontal positions
// alone.
Pose pose_with(double nose_x, double ls_x, double rs_x, double y = 0.5) {
  return {{"nose", {nose_x, y - 0.05, 0.9}},
          {"left_shoulder", {ls_x, y, 0.8}},
          {"right_shoulder", {rs_x, y, 0.8}}};
}

TEST(ComputeCrop, WorkedExamplesForOnePerson) {
  // The kept height is the box plus 1.5 margins above and one below: 0.60 * (1 + 2.5 * 0.13) =
  // 0.795. Centred on x 0.5, the frame starts at 0.5 - 0.3975, about 0.103.
  expect_rect(compute_crop({{0.40, 0.20, 0.20, 0.60}}, defaults()), {0.103, 0.083, 0.795, 0.795});
  // Here 0.30 * 1.325 is only 0.3975, so the minimum of 0.56 takes over, and the left edge is 0.5
  // - 0.28 = 0.22.
  expect_rect(compute_crop({{0.45, 0.40, 0.10, 0.30}}, defaults()), {0.22, 0.285, 0.56, 0.56});
  EXPECT_FALSE(compute_crop({{0.10, 0.05, 0.60, 0.90}}, defaults()));  // would keep >= 92 %

  Scene with_face;
  with_face.people = {{0.45, 0.40, 0.10, 0.30}};
  with_face.faces = {{0.48, 0.41, 0.04, 0.05}};
  // A face moves the frame vertically, from 0.285 to 0.262, and leaves the horizontal placement
  // alone.
  expect_rect(compute_crop(with_face, defaults()), {0.22, 0.262, 0.56, 0.56});

  Scene with_pose;
  with_pose.people = {{0.45, 0.40, 0.10, 0.30}};
  with_pose.poses = {pose_with(0.53, 0.47, 0.51)};
  // The nose lies right of the shoulders' midpoint of 0.49, so the person faces right and gets
  // room ahead: the frame shifts by 0.1 * 0.56 = 0.056, from 0.22 to 0.276.
  expect_rect(compute_crop(with_pose, defaults()), {0.276, 0.285, 0.56, 0.56});
  with_pose.poses = {{{"nose", {0.53, 0.45, 0.9}}, {"left_shoulder", {0.47, 0.5, 0.8}}}};
  expect_rect(compute_crop(with_pose, defaults()), {0.22, 0.285, 0.56, 0.56});  // no right shoulder
}

TEST(ComputeCrop, SharpnessPreferenceDropsTheBlurredCoRunner) {
  Scene two;
  two.people = {{0.10, 0.30, 0.12, 0.40}, {0.60, 0.32, 0.12, 0.38}};
  two.person_sharpness = std::vector<double>{6.0, 1.0};
  std::map<std::string, int> info;
  expect_rect(compute_crop(two, defaults(), &info), {0.0, 0.212, 0.56, 0.56});
  EXPECT_EQ(info, (std::map<std::string, int>{{"sharp_kept", 1}, {"sharp_total", 2}}));

  CropParams no_rule = defaults();
  no_rule.prefer_sharp = false;
  info.clear();
  expect_rect(compute_crop(two, no_rule, &info), {0.0194, 0.134, 0.781, 0.781});
  EXPECT_TRUE(info.empty());

  // The rule needs two scores, and someone must remain.
  for (const auto& scores : {std::vector<double>{6.0}, std::vector<double>{}}) {
    two.person_sharpness = scores;
    expect_rect(compute_crop(two, defaults()), {0.0194, 0.134, 0.781, 0.781});
  }
  // Both in the sharp band: neither is left out, however far apart their scores (a backlit
  // runner's soft-contrast edges against a co-runner's fine ones).
  two.person_sharpness = std::vector<double>{296.0, 5.2};
  info.clear();
  expect_rect(compute_crop(two, defaults(), &info), {0.0194, 0.134, 0.781, 0.781});
  EXPECT_TRUE(info.empty());

  CropParams strict = defaults();
  strict.sharp_ratio = 1.5;
  two.person_sharpness = std::vector<double>{6.0, 1.0};
  expect_rect(compute_crop(two, strict), {0.0194, 0.134, 0.781, 0.781});
}

// The living-room case: the tallest person, a little soft, stands behind a sharp seated one. A
// frame around the seated one alone would cut the standing one's head off, so everybody is kept.
TEST(ComputeCrop, BlurredPersonIsFramedOutNeverSlicedThrough) {
  // The seated person's frame would begin near 0.395 - 0.195 * 0.56 = 0.286, far below the
  // standing one's top at 0.031, while covering the same columns.
  Scene room;
  room.people = {{0.254, 0.031, 0.423, 0.968}, {0.003, 0.395, 0.287, 0.56}};
  room.person_sharpness = std::vector<double>{1.0, 6.0};
  std::map<std::string, int> info;
  const auto all = [&] {
    CropParams p = defaults();
    p.prefer_sharp = false;
    return compute_crop(room, p);
  }();
  // Optionals are compared, so the results also agree when neither call gives a crop.
  EXPECT_EQ(compute_crop(room, defaults(), &info), all);
  EXPECT_TRUE(info.empty());

  // A blurred person wholly inside the sharp one's frame is not cut either: the rule stands.
  Scene inside;
  // The inner box is 0.31 high, just over half of 0.60, so it still counts as a subject and the
  // total is 2.
  inside.people = {{0.30, 0.20, 0.20, 0.60}, {0.36, 0.35, 0.08, 0.31}};
  inside.person_sharpness = std::vector<double>{6.0, 1.0};
  info.clear();
  ASSERT_TRUE(compute_crop(inside, defaults(), &info));
  EXPECT_EQ(info, (std::map<std::string, int>{{"sharp_kept", 1}, {"sharp_total", 2}}));
}

TEST(WeakCropEvidence, FarFiguresAndWideBoxesAreNoReasonToCrop) {
  struct Case {
    const char* what;
    std::vector<Box> people;
    std::optional<std::string> declined;
  };
  const Case cases[] = {
      {"a runner", {{0.45, 0.40, 0.10, 0.30}}, std::nullopt},
      {"nobody", {}, std::nullopt},
      {"a far figure on the quay", {{0.02, 0.60, 0.03, 0.09}}, "small_subjects"},
      {"a crowd seen from above", {{0.1, 0.1, 0.08, 0.23}, {0.5, 0.6, 0.06, 0.2}}, "small_subjects"},
      {"a parked car beside a runner", {{0.1, 0.5, 0.5, 0.25}, {0.6, 0.3, 0.1, 0.45}}, "wide_subject"},
      {"a crouching catcher", {{0.3, 0.4, 0.3, 0.3}}, std::nullopt},
      {"a small wide thing is no subject", {{0.4, 0.2, 0.1, 0.6}, {0.0, 0.9, 0.3, 0.1}}, std::nullopt},
  };
  // The tallest figure decides whether subjects are too small: 0.23 is declined and 0.30 is not.
  // Width is judged only for subjects of at least half the greatest height, so the car (0.25
  // against 0.45) counts and the 0.1 high object beside a 0.6 person does not. A square box is not
  // wide.
  for (const auto& c : cases) {
    Scene sc;
    sc.people = c.people;
    EXPECT_EQ(weak_crop_evidence(sc), c.declined) << c.what;
  }
}

TEST(ComputeCrop, SmallFiguresAreNotSubjectsAndNobodyMeansNoCrop) {
  // The second figure, 0.15 high, is under half of 0.40 and must not influence the result.
  EXPECT_EQ(compute_crop({{0.45, 0.40, 0.10, 0.40}, {0.0, 0.0, 0.05, 0.15}}, defaults()),
            compute_crop({{0.45, 0.40, 0.10, 0.40}}, defaults()));
  Scene empty;
  // A face and a full mask cannot stand in for a person box.
  empty.faces = {{0.4, 0.4, 0.1, 0.1}};
  empty.mask = develop::Plane(10, 10, 1.0f);
  EXPECT_FALSE(compute_crop(empty, defaults()));
}

TEST(ComputeCrop, MaskRefinesTheExtentWithinItsGrowth) {
  Scene s;
  s.people = {{0.45, 0.40, 0.10, 0.30}};
  s.mask = develop::Plane(100, 100, 0.0f);
  // An outstretched arm beyond the box, inside the 8 % growth: the frame widens for it.
  for (int y = 40; y < 70; ++y)
    for (int x = 45; x < 55; ++x) s.mask->at(x, y) = 1.0f;
  for (int y = 50; y < 52; ++y) s.mask->at(55, y) = 1.0f;
  // The region is given by its edges (left, top, right, bottom), not as a box with a size. It is
  // the person's box grown by 8 % of its width and height per side: 0.45 - 0.008 and 0.40 - 0.024.
  const auto bounds = mask_bbox_within(*s.mask, {0.442, 0.376, 0.558, 0.724});
  ASSERT_TRUE(bounds);
  // The right bound is the far edge of the last covered column, (55 + 1) / 100.
  EXPECT_DOUBLE_EQ((*bounds)[2], 0.56);
  EXPECT_DOUBLE_EQ((*bounds)[1], 0.40);
  // Fewer person pixels than 0.2 % of the whole mask: the rectangles are used.
  develop::Plane sparse(100, 100, 0.0f);
  for (int x = 46; x < 65; ++x) sparse.at(x, 50) = 1.0f;  // 19 < 20 pixels
  EXPECT_FALSE(mask_bbox_within(sparse, {0.4, 0.3, 0.7, 0.8}));
  EXPECT_FALSE(mask_bbox_within(sparse, {0.4, 0.3, 0.41, 0.8}));  // region under 2 px wide
  Scene with_sparse;
  with_sparse.people = s.people;
  with_sparse.mask = sparse.clone();
  EXPECT_EQ(compute_crop(with_sparse, defaults()),
            compute_crop({{0.45, 0.40, 0.10, 0.30}}, defaults()));
}

TEST(ComputeCrop, MainRunnersJointsAndTorsoKeepRoomFromTheEdges) {
  // The mask lost the runner's raised hand and a second runner's whole body: the frame still
  // keeps every joint 2 % inside its edges and the second runner's torso, where the bib is.
  Scene s;
  s.people = {{0.40, 0.30, 0.12, 0.40}, {0.80, 0.32, 0.11, 0.38}};
  s.mask = develop::Plane(100, 100, 0.0f);
  for (int y = 30; y < 70; ++y)
    for (int x = 40; x < 52; ++x) s.mask->at(x, y) = 1.0f;  // the first runner only
  s.poses = {{{"nose", {0.46, 0.33, 0.9}},
              {"left_wrist", {0.37, 0.22, 0.8}},  // the raised hand, outside box and mask
              {"left_ankle", {0.43, 0.70, 0.8}}},
             {{"left_shoulder", {0.82, 0.40, 0.8}},
              {"right_hip", {0.88, 0.52, 0.8}},
              {"right_ankle", {0.89, 0.70, 0.8}}}};
  const auto r = compute_crop(s, defaults());
  ASSERT_TRUE(r);
  const auto [left, top, w, h] = *r;
  for (const Pose& pose : s.poses)
    for (const auto& [name, j] : pose) {
      const double fx = (j.x - left) / w, fy = (j.y - top) / h;
      if (left > 0) {
        EXPECT_GE(fx, 0.02) << name;
      }
      if (left + w < 1) {
        EXPECT_LE(fx, 0.98) << name;
      }
      if (top > 0) {
        EXPECT_GE(fy, 0.02) << name;
      }
      if (top + h < 1) {
        EXPECT_LE(fy, 0.98) << name;
      }
    }
  // Without any pose the torso of each main runner (the middle of its box) is kept.
  s.poses.clear();
  const auto bare = compute_crop(s, defaults());
  ASSERT_TRUE(bare);
  EXPECT_LE((*bare)[0], 0.80 + 0.25 * 0.11);
  EXPECT_GE((*bare)[0] + (*bare)[2], 0.80 + 0.75 * 0.11);
}

TEST(CropTooSmall, DeclinedUnderTwoThousandPixelsFromALargerPhoto) {
  struct Case {
    double kept;
    int width, height;
    bool too_small;
  } cases[] = {
      {0.56, 2560, 1707, true},    // 1434 px left of a 2560 px photo
      {0.76, 2560, 1707, true},    // 1946 px
      {0.79, 2560, 1707, false},   // 2022 px
      {0.56, 1707, 2560, true},    // portrait: the long side is the height
      {0.56, 2000, 1333, false},   // the photo itself is no larger: a crop is its own matter
      {0.56, 1600, 1067, false},
      {0.9, 6000, 4000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crop_too_small({0, 0, c.kept, c.kept}, c.width, c.height), c.too_small)
        << c.kept << " of " << c.width << "x" << c.height;
}

TEST(PoseDirection, NoseAgainstShoulders) {
  // The nose's offset from the shoulders' midpoint must exceed a limit that grows with their
  // distance. An offset of 0.005 at a distance of 0.04 gives 0, yet 0.0045 at no distance gives 1,
  // so a floor lies between 0.0035 and 0.0045. Swapping the shoulders changes nothing.
  struct Case {
    double nose, ls, rs;
    int expected;
  } cases[] = {{0.53, 0.47, 0.51, 1}, {0.43, 0.47, 0.51, -1}, {0.495, 0.47, 0.51, 0},
               {0.53, 0.51, 0.47, 1}, {0.5035, 0.5, 0.5, 0},  {0.5045, 0.5, 0.5, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(pose_direction(pose_with(c.nose, c.ls, c.rs)), c.expected) << c.nose;
  // Joint names match regardless of case, and the nose may carry a suffix.
  Pose named{{"Nose_Tip", {0.6, 0.1, 1}},
             {"LEFT_SHOULDER", {0.5, 0.2, 1}},
             {"Right_Shoulder", {0.52, 0.2, 1}}};
  EXPECT_EQ(pose_direction(named), 1);
}

TEST(MainFaceAndSubjectPose, ZonesGrowByFivePercent) {
  const std::vector<Box> faces{
      {0.2, 0.2, 0.04, 0.04}, {0.62, 0.3, 0.06, 0.06}, {0.3, 0.3, 0.06, 0.06}};
  const auto f = main_face(faces, {0.25, 0.25, 0.6, 0.8});  // second face's centre 0.65 <= 0.65
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, faces[1]);  // equal area: the earlier one within the zone
  EXPECT_FALSE(main_face(faces, {0.8, 0.8, 0.9, 0.9}));
  // The first pose is far from the box. The result points into this vector, which therefore has to
  // outlive it.
  const std::vector<Pose> poses{pose_with(0.9, 0.88, 0.92), pose_with(0.53, 0.47, 0.51)};
  EXPECT_EQ(subject_pose(poses, {0.45, 0.40, 0.10, 0.30}), &poses[1]);
}

TEST(ApplyRectAndRemap, SameFractionsCutImageAndMaskConsistently) {
  develop::Image img(200, 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) img.at(x, y, 0) = x + 1000.0f * y;
  const CropRect r{0.1025, 0.205, 0.5, 0.5};  // 20.5 -> 20 and 20.5 -> 20 (ties to even)
  const auto cut = apply_rect(img, r);
  EXPECT_EQ(cut.width(), 100);
  EXPECT_EQ(cut.height(), 50);
  EXPECT_EQ(cut.at(0, 0, 0), 20 + 1000.0f * 20);
  develop::Plane mask(20, 10, 0.5f);
  EXPECT_EQ(apply_rect(mask, r).width(), 10);
  // The bytes a photo was decoded to are cut where its float form is.
  develop::Image8 bytes(200, 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) bytes.at(x, y, 0) = static_cast<std::uint8_t>(x + 7 * y);
  const auto cut_bytes = apply_rect(bytes, r);
  const auto cut_floats = apply_rect(develop::to_float(bytes), r);
  ASSERT_EQ(cut_bytes.width(), cut_floats.width());
  ASSERT_EQ(cut_bytes.height(), cut_floats.height());
  const auto converted = develop::to_float(cut_bytes);
  EXPECT_TRUE(
      std::equal(cut_floats.data(), cut_floats.data() + cut_floats.size(), converted.data()));

  const auto boxes = remap_boxes(
      {{0.2, 0.3, 0.2, 0.2}, {0.0, 0.0, 0.105, 0.5}, {0.95, 0.5, 0.1, 0.1}}, {0.1, 0.2, 0.5, 0.5});
  ASSERT_EQ(boxes.size(), 1u);  // one grazes the frame by 1 %, one lies outside
  EXPECT_NEAR(boxes[0].x, 0.2, 1e-12);
  EXPECT_NEAR(boxes[0].h, 0.4, 1e-12);
}

}  // namespace
}  // namespace trevane::scene
