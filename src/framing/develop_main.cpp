// trevane-develop: develops one photo file with the given (or default) settings and prints the
// result as JSON. Thin by design: everything it does is the pipeline's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "develop/huge_pages.hpp"
#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "develop/parallel.hpp"
#include "develop/resample.hpp"
#include "framing/develop_file.hpp"
#include "scene/detectors.hpp"
#include "scene/scene.hpp"
#include "shell/environment.hpp"

namespace {

constexpr const char* USAGE =
    "Usage : trevane-develop [--settings FICHIER] [--] SOURCE DESTINATION\n"
    "        trevane-develop --scene SOURCE [--draw IMAGE.jpg]\n"
    "        trevane-develop --sample DESTINATION.jpg\n"
    "Développe une photo (RAW, JPEG, PNG, WebP) en JPEG prêt à la vente et affiche le résultat "
    "en JSON.\n";

// Only a regular file (or a link to one) is developed. Opening a FIFO to read waits for a writer
// that may never come, and a device or a folder is no photo: the source is opened without
// waiting and looked at before the pipeline reads it.
bool is_regular_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // missing or unreadable: the pipeline says which, in its words
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

// A generated picture with gradients, edges and a skin-like disc: enough to exercise every
// correction without shipping a photo.
void write_sample(const std::string& dest) {
  using namespace trevane::develop;
  Image img(1600, 1067);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      float* p = &img.at(x, y);
      const float fx = static_cast<float>(x) / img.width(),
                  fy = static_cast<float>(y) / img.height();
      p[0] = 0.1f + 0.5f * fx;
      p[1] = 0.15f + 0.35f * fy;
      p[2] = 0.3f + 0.2f * (1 - fx);
      const float dx = x - 800.0f, dy = y - 500.0f;
      if (dx * dx + dy * dy < 200.0f * 200.0f) {
        p[0] = 0.55f;
        p[1] = 0.38f;
        p[2] = 0.3f;
      }
      if ((x / 40 + y / 40) % 9 == 0) p[0] = p[1] = p[2] = 0.05f;
    }
  write_file_atomic(dest, encode_jpeg(quantise(img), 92, std::nullopt));
}

// The photo with what was detected drawn over it: the person mask tinted blue, people in green,
// faces in red, joints in yellow.
void draw_scene(const trevane::develop::Image& img, const trevane::scene::Scene& scene,
                const std::string& dest) {
  using namespace trevane::develop;
  Image8 px = fit_within(quantise(img), 1600, Filter::triangle);
  const int W = px.width(), H = px.height();
  auto dot = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    px.at(x, y, 0) = r, px.at(x, y, 1) = g, px.at(x, y, 2) = b;
  };
  auto rect = [&](const Box& bx, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const int x0 = int(bx.x * W), y0 = int(bx.y * H), x1 = int((bx.x + bx.w) * W),
              y1 = int((bx.y + bx.h) * H);
    for (int t = 0; t < 3; ++t) {
      for (int x = x0; x <= x1; ++x) dot(x, y0 + t, r, g, b), dot(x, y1 - t, r, g, b);
      for (int y = y0; y <= y1; ++y) dot(x0 + t, y, r, g, b), dot(x1 - t, y, r, g, b);
    }
  };
  if (scene.mask) {
    const Plane& m = *scene.mask;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (m.at(std::min(m.width() - 1, x * m.width() / W),
                 std::min(m.height() - 1, y * m.height() / H)) > 0.5f) {
          std::uint8_t* q = &px.at(x, y, 0);
          q[0] = static_cast<std::uint8_t>(q[0] / 2);
          q[1] = static_cast<std::uint8_t>(q[1] / 2 + 40);
          q[2] = static_cast<std::uint8_t>(q[2] / 2 + 110);
        }
  }
  for (const auto& p : scene.people) rect(p, 0, 230, 0);
  for (const auto& f : scene.faces) rect(f, 230, 0, 0);
  for (const auto& pose : scene.poses)
    for (const auto& [name, jt] : pose)
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) dot(int(jt.x * W) + dx, int(jt.y * H) + dy, 255, 220, 0);
  write_file_atomic(dest, encode_jpeg(px, 85, std::nullopt));
}

}  // namespace

int main(int argc, char** argv) {
  trevane::develop::take_buffers_from_one_heap();
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  trevane::scene::keep_detector_scratch(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  // One photo and nothing else running: its passes may use every core.
  trevane::develop::set_pixel_threads(trevane::develop::usable_cores());
  try {
    if ((args.size() == 2 || (args.size() == 4 && args[2] == "--draw")) && args[0] == "--scene") {
      // What the detectors see in the photo, without developing it: the tool to understand a
      // surprising crop or straightening.
      // Detected on the analysis copy, as the develop plan detects it.
      const auto photo = trevane::framing::load_plan_photo(args[1], {}, false, 0);
      const auto scene = trevane::scene::detect_scene(*photo.analysis);
      auto j = trevane::scene::to_json(scene);
      j["vision_available"] = trevane::scene::vision_available();
      if (args.size() == 4) draw_scene(*photo.analysis, scene, args[3]);
      std::cout << j.dump(2) << "\n";
      return 0;
    }
    if (args.size() == 2 && args[0] == "--sample") {
      write_sample(args[1]);
      return 0;
    }
    std::vector<std::string> positional;
    std::string settings;
    bool options_done = false;  // after "--", a name starting with a dash is a file name
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (options_done) {
        positional.push_back(args[i]);
      } else if (args[i] == "--") {
        options_done = true;
      } else if (args[i] == "--help" || args[i] == "-h") {
        std::cout << USAGE;
        return 0;
      } else if (args[i] == "--settings" && i + 1 < args.size()) {
        settings = args[++i];
      } else if (!args[i].empty() && args[i][0] == '-' && args[i] != "-") {
        std::cerr << "Option inconnue : " << args[i] << "\n" << USAGE;
        return 2;
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 2) {
      std::cerr << USAGE;
      return 2;
    }
    if (!is_regular_source(positional[0])) {
      std::cerr << "Erreur : " << positional[0] << " n'est pas un fichier photo ordinaire\n";
      return 1;
    }
    const auto options = settings.empty() ? trevane::develop::DevelopOptions{}
                                          : trevane::develop::read_settings(settings);
    const auto result = trevane::framing::develop_file(positional[0], positional[1], options);
    std::cout << result.to_json().dump(2) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Erreur : " << e.what() << "\n";
    return 1;
  }
}
