// The settings screen must show what the agent sends: every race and horizon photo developed by
// develop_file and rendered by the preview is levelled by the same angle, cut to the same
// rectangle, and looks the same once both are brought to one small size. With
// TREVANE_AGREEMENT_DUMP naming a folder, both pictures of every photo are left there to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "develop/image_io.hpp"
#include "develop/resample.hpp"
#include "framing/develop_file.hpp"
#include "preview/preview.hpp"
#include "preview/reduced_copy.hpp"
#include "support/fixtures.hpp"

namespace trevane::preview {
namespace {

namespace fs = std::filesystem;
using develop::DevelopOptions;
using develop::Image8;

// The two developments run their corrections at different sizes (the agent's at the photo's own,
// up to 3000 px, the preview's at its analysis copy of at most 1400 px) and from differently
// reduced pixels: the dosages are measured on what each one sees and clarity's radius is in
// pixels, so fine detail differs. What the photographer judges on the settings screen is tone,
// colour and framing: both pictures are compared at COMPARE_SIDE px on their long side, by the
// mean absolute difference over every 8-bit value and its 99th percentile.
constexpr int COMPARE_SIDE = 320;
// A cropped frame is developed from fewer pixels in the preview (half its side for the reduced
// race photos), which the tone curves' local measures feel most: the bounds hold for it too.
constexpr double MAX_MEAN_LEVELS = 6.0;
constexpr int MAX_P99_LEVELS = 28;

struct Difference {
  double mean = 0;
  int p99 = 0;
};

Difference compare(const Image8& agent, const Image8& preview) {
  const Image8 b = develop::fit_within(preview, COMPARE_SIDE, develop::Filter::triangle);
  const Image8 a = develop::resize(agent, b.width(), b.height(), develop::Filter::triangle);
  std::vector<int> histogram(256, 0);
  double sum = 0;
  const std::size_t n = static_cast<std::size_t>(b.width()) * b.height() * 3;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = std::abs(int(a.data()[i]) - int(b.data()[i]));
    sum += d;
    ++histogram[d];
  }
  Difference out{sum / double(n), 0};
  for (std::size_t seen = 0; out.p99 < 255; ++out.p99)
    if ((seen += histogram[out.p99]) >= n * 99 / 100) break;
  return out;
}

std::optional<std::vector<double>> preview_rect(const develop::Metrics& m) {
  if (!m.contains("crop_rect")) return std::nullopt;
  return std::get<std::vector<double>>(m.get("crop_rect"));
}

std::string text(const std::optional<double>& v) {
  return v ? std::to_string(*v) : "-";
}

TEST(OneDevelopPlan, PreviewAndAgentLevelCropAndDevelopEveryFixtureAlike) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  if (!scene::vision_available()) GTEST_SKIP() << "detector models absent";
  testing::TempDir out;
  PreviewEngine engine;
  int photos = 0;
  for (const char* folder : {"race", "horizon", "race reduced"}) {
    std::vector<fs::path> files;
    const bool reduced = std::string(folder) == "race reduced";
    for (const auto& e : fs::directory_iterator(fixtures / (reduced ? "race" : folder)))
      if (develop::is_image(e.path()))
        files.push_back(reduced ? reduced_copy(e.path(), out.path()) : e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& photo : files) {
      SCOPED_TRACE(photo.filename().string());
      ++photos;
      const DevelopOptions options;
      const framing::DevelopResult agent = framing::develop_file(photo, out / "agent.jpg", options);
      DevelopOptions preview_options = options;
      const Rendered shown = engine.render(photo, preview_options);

      std::optional<double> shown_angle;
      if (shown.metrics.contains("horizon")) shown_angle = shown.metrics.number("horizon");
      const auto shown_rect = preview_rect(shown.metrics);
      const Difference diff =
          compare(develop::decode_jpeg(develop::read_file(out / "agent.jpg")).image,
                  develop::decode_jpeg(shown.jpeg).image);
      std::ostringstream line;
      line << photo.filename().string() << " angle " << text(agent.horizon) << " / "
           << text(shown_angle) << " crop " << (agent.crop_rect ? "yes" : "no") << " / "
           << (shown_rect ? "yes" : "no")
           << (shown.metrics.contains("crop_declined")
                   ? " declined " + std::get<std::string>(shown.metrics.get("crop_declined"))
                   : std::string())
           << " mean " << diff.mean << " p99 " << diff.p99;
      std::cout << line.str() << "\n";
      if (const char* sheet = std::getenv("TREVANE_AGREEMENT_DUMP")) {
        const fs::path stem = fs::path(sheet) / photo.stem();
        fs::copy_file(out / "agent.jpg", stem.string() + "_agent.jpg",
                      fs::copy_options::overwrite_existing);
        develop::write_file_atomic(stem.string() + "_preview.jpg", shown.jpeg);
      }

      EXPECT_EQ(agent.horizon, shown_angle);
      EXPECT_EQ(agent.crop_rect.has_value(), shown_rect.has_value());
      if (agent.crop_rect && shown_rect) {
        for (int i = 0; i < 4; ++i) EXPECT_NEAR((*agent.crop_rect)[i], (*shown_rect)[i], 5e-5);
      }
      EXPECT_LE(diff.mean, MAX_MEAN_LEVELS);
      EXPECT_LE(diff.p99, MAX_P99_LEVELS);
    }
  }
  EXPECT_GT(photos, 10);
}

}  // namespace
}  // namespace trevane::preview
