#include "scene/crop.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "scene/quality.hpp"

namespace trevane::scene {

namespace {

// A person tall enough to count, with the sharpness score if one was measured. Keeping them
// together preserves the pairing once people have been filtered out.
struct Candidate {
  Box box;
  std::optional<double> score;
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joint names are lowered before the substring search, so `a` and `b` must be given in lower case.
// With both given, a name has to contain both, in either order. The result points into `pose` and
// is null when nothing matches.
const Joint* first_joint(const Pose& pose, const char* a, const char* b = nullptr) {
  // The pose keeps its joints by name; "first" follows that order.
  for (const auto& [name, joint] : pose) {
    const std::string n = lower(name);
    if (n.find(a) != std::string::npos && (!b || n.find(b) != std::string::npos)) return &joint;
  }
  return nullptr;
}

Bounds grown(const Bounds& b, double by) {
  return {b[0] - by, b[1] - by, b[2] + by, b[3] + by};
}

bool inside(double x, double y, const Bounds& b) {
  return x >= b[0] && x <= b[2] && y >= b[1] && y <= b[3];
}

// Pixel span of a fraction range, rounding half to even like the rest of the frame maths.
long long round_even(double v) {
  // nearbyint follows the current rounding mode; under the default one 2.5 becomes 2 and 3.5
  // becomes 4.
  return static_cast<long long>(std::nearbyint(v));
}

template <typename Raster>
Raster cut(const Raster& src, const CropRect& rect) {
  const PixelSpan s = pixel_span(src.width(), src.height(), rect);
  Raster out(s.x1 - s.x0, s.y1 - s.y0);
  const std::size_t row_len = static_cast<std::size_t>(s.x1 - s.x0) * Raster::channels;
  for (int y = s.y0; y < s.y1; ++y)
    std::memcpy(out.row(y - s.y0), src.row(y) + static_cast<std::size_t>(s.x0) * Raster::channels,
                row_len * sizeof(*src.data()));
  return out;
}

}  // namespace

PixelSpan pixel_span(int width, int height, const CropRect& rect) {
  const long long W = width, H = height;
  const long long x0 = std::clamp(round_even(rect[0] * W), 0LL, W);
  const long long y0 = std::clamp(round_even(rect[1] * H), 0LL, H);
  const long long x1 = std::clamp(x0 + round_even(rect[2] * W), x0, W);
  const long long y1 = std::clamp(y0 + round_even(rect[3] * H), y0, H);
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
}

std::optional<Bounds> mask_bbox_within(const develop::Plane& mask, const Bounds& region) {
  const int Wm = mask.width(), Hm = mask.height();
  // Truncating the start and rounding the end up widens the region to whole mask pixels, so a
  // partly covered pixel still counts.
  const int x0 = std::max(0, static_cast<int>(std::trunc(region[0] * Wm)));
  const int y0 = std::max(0, static_cast<int>(std::trunc(region[1] * Hm)));
  const int x1 = std::min(Wm, static_cast<int>(std::ceil(region[2] * Wm)));
  const int y1 = std::min(Hm, static_cast<int>(std::ceil(region[3] * Hm)));
  if (x1 - x0 < 2 || y1 - y0 < 2) return std::nullopt;
  int first_col = x1, last_col = -1, first_row = y1, last_row = -1;
  long long count = 0;
  for (int y = y0; y < y1; ++y) {
    const float* row = mask.row(y);
    for (int x = x0; x < x1; ++x) {
      if (!(row[x] > 0.5f)) continue;
      ++count;
      first_col = std::min(first_col, x);
      last_col = std::max(last_col, x);
      first_row = std::min(first_row, y);
      last_row = std::max(last_row, y);
    }
  }
  // The minimum refers to the whole mask, not the region: a 256x256 mask needs at least 132 set
  // pixels. It also catches the case of no set pixel, where first_col and last_col still hold
  // their starting values.
  if (static_cast<double>(count) < 0.002 * Wm * Hm) return std::nullopt;
  // The +1 turns the last set pixel into the far edge of the box, so a single column has a width
  // of 1 / Wm and not zero.
  return Bounds{static_cast<double>(first_col) / Wm, static_cast<double>(first_row) / Hm,
                static_cast<double>(last_col + 1) / Wm, static_cast<double>(last_row + 1) / Hm};
}

// Takes the largest face whose centre lies in the zone, widened by 0.05 of the picture on each
// side. Of two equal faces the earlier one stays.
std::optional<Box> main_face(const std::vector<Box>& faces, const Bounds& zone) {
  const Bounds z = grown(zone, 0.05);
  std::optional<Box> best;
  for (const auto& f : faces) {
    if (!inside(f.x + f.w / 2, f.y + f.h / 2, z)) continue;
    if (!best || f.w * f.h > best->w * best->h) best = f;
  }
  return best;
}

// A pose belongs to the subject when the mean of its joints falls in the slightly widened box. The
// first match wins, even if a later pose is closer. The pointer refers into `poses`.
const Pose* subject_pose(const std::vector<Pose>& poses, const Box& subject) {
  const Bounds zone =
      grown({subject.x, subject.y, subject.x + subject.w, subject.y + subject.h}, 0.05);
  for (const auto& pose : poses) {
    // A pose without joints has no mean and would divide by zero below.
    if (pose.empty()) continue;
    double sx = 0, sy = 0;
    for (const auto& [name, j] : pose) sx += j.x, sy += j.y;
    if (inside(sx / pose.size(), sy / pose.size(), zone)) return &pose;
  }
  return nullptr;
}

// Returns 1 for facing the right of the picture, -1 for the left and 0 for frontal or unknown.
// Shoulders at 0.40 and 0.50 give a middle of 0.45 and a threshold of 0.035: a nose at 0.49 means
// right, one at 0.47 means frontal. The floor of 0.004 matters in profile, where the shoulders
// nearly coincide.
int pose_direction(const Pose& pose) {
  const Joint* nose = first_joint(pose, "nose");
  const Joint* left = first_joint(pose, "left", "shoulder");
  const Joint* right = first_joint(pose, "right", "shoulder");
  if (!nose || !left || !right) return 0;
  const double mid = (left->x + right->x) / 2, span = std::abs(left->x - right->x);
  const double dx = nose->x - mid, threshold = std::max(0.35 * span, 0.004);
  return dx > threshold ? 1 : dx < -threshold ? -1 : 0;
}

// With boxes alone, the mask, faces, poses and sharpness play no part in the frame.
std::optional<CropRect> compute_crop(const std::vector<Box>& people, const CropParams& params) {
  Scene scene;
  scene.people = people;
  return compute_crop(scene, params);
}

namespace {

// Points of the main runners that a crop must keep: each joint of their poses, and the corners
// of the torso where the bib is worn (from the shoulders and hips, or the middle of the box).
std::vector<std::pair<double, double>> must_keep(const std::vector<Candidate>& subjects,
                                                 const Scene& scene) {
  std::vector<std::pair<double, double>> points;
  for (const auto& s : subjects) {
    const Box& b = s.box;
    points.push_back({b.x + 0.25 * b.w, b.y + 0.2 * b.h});
    points.push_back({b.x + 0.75 * b.w, b.y + 0.6 * b.h});
    if (const Pose* pose = subject_pose(scene.poses, b))
      for (const auto& [name, j] : *pose) points.push_back({j.x, j.y});
  }
  return points;
}

// The frame around the given subjects: union (refined by the mask), padding, size, lead room and
// placement. Absent when it would remove less than 8 % of each dimension.
std::optional<CropRect> frame_around(const std::vector<Candidate>& subjects, const Scene& scene,
                                     const CropParams& p) {
  Bounds u{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& s : subjects) {
    u[0] = std::min(u[0], s.box.x);
    u[1] = std::min(u[1], s.box.y);
    u[2] = std::max(u[2], s.box.x + s.box.w);
    u[3] = std::max(u[3], s.box.y + s.box.h);
  }
  if (p.use_mask && scene.mask) {
    const double gx = 0.08 * (u[2] - u[0]), gy = 0.08 * (u[3] - u[1]);
    if (auto m = mask_bbox_within(*scene.mask, {u[0] - gx, u[1] - gy, u[2] + gx, u[3] + gy}))
      u = *m;
  }

  const double mw = p.margin * (u[2] - u[0]), mh = p.margin * (u[3] - u[1]);
  double px0 = std::max(0.0, u[0] - mw), px1 = std::min(1.0, u[2] + mw);
  double py0 = std::max(0.0, u[1] - 1.5 * mh), py1 = std::min(1.0, u[3] + mh);
  // The silhouette can miss a hand, a foot or a whole runner the segmentation lost: every main
  // runner's joints and torso stay inside with room to spare, whatever the mask says.
  for (const auto& [x, y] : must_keep(subjects, scene)) {
    px0 = std::max(0.0, std::min(px0, x - CROP_JOINT_ROOM));
    px1 = std::min(1.0, std::max(px1, x + CROP_JOINT_ROOM));
    py0 = std::max(0.0, std::min(py0, y - CROP_JOINT_ROOM));
    py1 = std::min(1.0, std::max(py1, y + CROP_JOINT_ROOM));
  }
  const double s = std::max({px1 - px0, py1 - py0, p.min_keep});
  if (s >= 0.92) return std::nullopt;

  double shift = 0;
  if (p.lead_room > 0) {
    const Candidate* main = &subjects.front();
    for (const auto& c : subjects)
      if (c.box.w * c.box.h > main->box.w * main->box.h) main = &c;
    if (const Pose* pose = subject_pose(scene.poses, main->box))
      shift = pose_direction(*pose) * p.lead_room * s;
  }

  double left = (px0 + px1) / 2 - s / 2 + shift;
  left = std::clamp(left, px1 - s, px0);
  left = std::clamp(left, 0.0, 1 - s);

  double top;
  std::optional<Box> face;
  if (p.use_face) face = main_face(scene.faces, u);
  if (face)
    top = face->y + 0.4 * face->h - 0.3 * s;
  else
    top = py0 - 0.35 * (s - (py1 - py0));
  top = std::clamp(top, py1 - s, py0);
  top = std::clamp(top, 0.0, 1 - s);
  return CropRect{left, top, s, s};
}

// A person the frame runs through: more than 1 % of the box on each side of one of its edges.
bool cuts_through(const CropRect& r, const Box& b) {
  // Overlap along each axis, negative when the two are apart. A box from 0.2 to 0.4 with a frame
  // starting at 0.3 overlaps by 0.1, half its width, and counts as cut if it also overlaps
  // vertically.
  const double ox = std::min(b.x + b.w, r[0] + r[2]) - std::max(b.x, r[0]);
  const double oy = std::min(b.y + b.h, r[1] + r[3]) - std::max(b.y, r[1]);
  if (ox <= 0.01 * b.w || oy <= 0.01 * b.h) return false;  // outside the frame
  return ox < 0.99 * b.w || oy < 0.99 * b.h;
}

}  // namespace

std::optional<CropRect> compute_crop(const Scene& scene, const CropParams& p,
                                     std::map<std::string, int>* info) {
  if (scene.people.empty()) return std::nullopt;

  double h_max = 0;
  for (const auto& b : scene.people) h_max = std::max(h_max, b.h);
  std::vector<Candidate> candidates;
  const auto* scores = scene.person_sharpness ? &*scene.person_sharpness : nullptr;
  for (std::size_t i = 0; i < scene.people.size(); ++i) {
    if (scene.people[i].h < 0.5 * h_max) continue;
    std::optional<double> score;
    if (scores && i < scores->size()) score = (*scores)[i];
    candidates.push_back({scene.people[i], score});
  }

  const auto scored = std::count_if(candidates.begin(), candidates.end(),
                                    [](const Candidate& c) { return c.score.has_value(); });
  if (p.prefer_sharp && candidates.size() >= 2 && scored >= 2) {
    double best = -INFINITY;
    for (const auto& c : candidates)
      if (c.score) best = std::max(best, *c.score);
    std::vector<Candidate> kept, dropped;
    // Scores are compared up to the sharp band only: above it they all say "in focus", and a
    // runner is never left out for being less sharp than another sharp one.
    const auto keeps = [&](const Candidate& c) {
      return !c.score ||
             std::min(*c.score, SHARP_SCORE) >= p.sharp_ratio * std::min(best, SHARP_SCORE);
    };
    for (const auto& c : candidates) (keeps(c) ? kept : dropped).push_back(c);
    if (!kept.empty() && !dropped.empty()) {
      // Leaving a blurred person out is meant to frame them out, not to slice through them (a
      // head cut off is worse than no crop): a frame that runs through one frames everybody.
      const auto frame = frame_around(kept, scene, p);
      const bool slices = frame && std::any_of(dropped.begin(), dropped.end(), [&](const auto& d) {
                            return cuts_through(*frame, d.box);
                          });
      if (!slices) {
        if (info) {
          (*info)["sharp_kept"] = static_cast<int>(kept.size());
          (*info)["sharp_total"] = static_cast<int>(candidates.size());
        }
        return frame;
      }
    }
  }
  return frame_around(candidates, scene, p);
}

// Names the reason why the people found are a poor basis for a crop, or returns nothing if there
// is no objection. The height test comes first. The width test looks only at people of at least
// half the tallest height, the same ones compute_crop frames.
std::optional<std::string> weak_crop_evidence(const Scene& scene) {
  double h_max = 0;
  for (const auto& b : scene.people) h_max = std::max(h_max, b.h);
  if (h_max <= 0) return std::nullopt;  // nobody: compute_crop declines by itself
  if (h_max < CROP_MIN_SUBJECT_HEIGHT) return "small_subjects";
  for (const auto& b : scene.people)
    if (b.h >= 0.5 * h_max && b.w > CROP_MAX_SUBJECT_ASPECT * b.h) return "wide_subject";
  return std::nullopt;
}

bool crop_too_small(const CropRect& rect, int width, int height) {
  const int longest = std::max(width, height);
  if (longest <= CROP_MIN_OUTPUT_SIDE) return false;
  // The kept side as apply_rect cuts it.
  return std::nearbyint(rect[2] * longest) < CROP_MIN_OUTPUT_SIDE;
}

develop::Image apply_rect(const develop::Image& img, const CropRect& rect) {
  return cut(img, rect);
}
develop::Plane apply_rect(const develop::Plane& plane, const CropRect& rect) {
  return cut(plane, rect);
}
develop::Image8 apply_rect(const develop::Image8& img, const CropRect& rect) {
  return cut(img, rect);
}

std::vector<Box> remap_boxes(const std::vector<Box>& boxes, const CropRect& r) {
  std::vector<Box> out;
  for (const auto& b : boxes) {
    const double x0 = std::max(0.0, (b.x - r[0]) / r[2]), y0 = std::max(0.0, (b.y - r[1]) / r[3]);
    const double x1 = std::min(1.0, (b.x + b.w - r[0]) / r[2]);
    const double y1 = std::min(1.0, (b.y + b.h - r[1]) / r[3]);
    // Boxes left with 1 % of the frame or less in either direction are dropped, so positions in
    // the result may no longer match those in the input.
    if (x1 - x0 > 0.01 && y1 - y0 > 0.01) out.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return out;
}

}  // namespace trevane::scene
