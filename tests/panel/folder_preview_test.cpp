// Folder, preview and settings routes: what the page reads about a folder, the live renders, and
// the settings file, with the hostile names and paths a page could send.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "develop/options.hpp"
#include "panel_fixture.hpp"
#include "support/image_files.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The server takes `dir / "home"` as its home folder, so `~/photos` in a request means `photos`.
// `dir` is declared first because the other two members are built from its path, and the
// constructor body can use them because members are initialised before it runs.
class FolderTest : public ::testing::Test {
 protected:
  FolderTest() {
    fs::create_directories(photos);
    testing::write_photo(photos / "a.jpg", 400, 300, 1);
    testing::write_photo(photos / "b b.jpg", 300, 400, 2);
  }
  testing::TempDir dir;
  PanelServer server{dir.path()};
  fs::path photos = dir / "home" / "photos";
};

TEST_F(FolderTest, ScanCountsPhotosByKindInNameOrder) {
  testing::TempDir d;
  // Three of these six names count. The leading dot and underscore rule out two, and the extension
  // rules out `notes.txt`. `c.png` is counted under `jpeg`, which gives 2 with `b.jpg`, and
  // `a.NEF` is the one raw file.
  for (const char* n : {"c.png", "a.NEF", "b.jpg", ".hidden.jpg", "_x.jpg", "notes.txt"})
    std::ofstream(d / n) << "x";
  // A folder with a photo's extension must not be counted as a photo.
  fs::create_directory(d / "sub.jpg");
  EXPECT_EQ(server.get("/api/scan?path=" + d.path().string()).json(),
            json::parse(R"({"ok": true, "count": 3, "raw": 1, "jpeg": 2,
                            "sample": ["a.NEF", "b.jpg", "c.png"]})"));
  EXPECT_EQ(server.get("/api/scan?path=~/photos").json()["count"], 2);
  EXPECT_EQ(server.get("/api/scan?path=/nowhere/at/all").json(),
            json({{"ok", false}, {"reason", "Dossier introuvable"}}));
}

TEST_F(FolderTest, FolderChooserAnswersAPathWithItsSlashOrCancelled) {
  // One answer is queued for two requests. The first gets the path with a slash added, and the
  // second finds the queue empty, which reads as a cancelled dialog.
  server.desktop().queue_answer(fs::path("/home/ana/Photos"));
  EXPECT_EQ(server.post("/api/pick-folder", "").json(), json({{"path", "/home/ana/Photos/"}}));
  EXPECT_EQ(server.post("/api/pick-folder", R"({"prompt": "Dossier \"export\""})").json(),
            json({{"cancelled", true}}));
  // An empty body falls back to the default prompt. In the second prompt the double quotes are
  // dropped, so `Dossier "export"` reaches the desktop as `Dossier export`.
  EXPECT_EQ(server.desktop().prompts(),
            (std::vector<std::string>{"Dossier de photos à envoyer", "Dossier export"}));
}

TEST_F(FolderTest, DiskMeasuresTheNearestExistingFolder) {
  // None of `x`, `y` and `z` exists, so the route has to climb to `photos` to have something to
  // measure.
  const json out = server.get("/api/disk?path=" + (photos / "x" / "y" / "z").string()).json();
  EXPECT_EQ(out["ok"], true);
  EXPECT_GT(out["total_gb"].get<double>(), 0.0);
  EXPECT_GE(out["total_gb"].get<double>(), out["free_gb"].get<double>());
}

TEST_F(FolderTest, PreviewRoutesRenderWhatWasAskedForAsDataUrls) {
  EXPECT_EQ(server.get("/api/preview-sample?path=~/photos&limit=99").json(),
            json::parse(R"({"photos": ["a.jpg", "b b.jpg"], "total": 2})"));
  // `sideways` is not a known picture. It is ignored rather than refused, and the frame asked for
  // beside it is still rendered.
  const Answer a = server.post_json(
      "/api/preview-render",
      {{"path", "~/photos"}, {"name", "b b.jpg"}, {"want", {"frame", "sideways"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json out = a.json();
  // `/9j/` is the base64 form of the bytes FF D8 FF that open a JPEG, so this checks the content
  // as well as the declared type.
  EXPECT_EQ(out["image"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_TRUE(out.contains("frame"));
  EXPECT_FALSE(out.contains("before"));
  for (const auto& [key, value] : out["metrics"].items())
    EXPECT_TRUE(value.is_number_float() || value.is_array()) << key;
  const json both = server.post_json(
      "/api/preview-render", {{"path", photos.string()}, {"name", "a.jpg"}, {"want", {"before"}}})
                        .json();
  EXPECT_TRUE(both.contains("before"));
  EXPECT_FALSE(both.contains("frame"));

  const Answer camera = server.get("/api/preview-camera?path=~/photos&name=a.jpg");
  EXPECT_EQ(camera.status, 200);
  EXPECT_EQ(camera.headers.at("Content-Type"), "image/jpeg");
}

TEST_F(FolderTest, PreviewNeverReachesOutsideTheFolder) {
  // The target is a real photo next to `photos`. If the name were simply joined to the folder, the
  // render would succeed, so the 400 has to come from the check on the name.
  fs::create_directories(dir / "home" / "secret");
  testing::write_photo(dir / "home" / "secret" / "s.jpg", 64, 64, 9);
  for (const char* name : {"../secret/s.jpg", "dir/a.jpg", ".a.jpg", "a.jpg/", ""}) {
    const Answer a = server.post_json("/api/preview-render", {{"path", "~/photos"}, {"name", name}});
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.json()["detail"], "Nom de photo invalide");
    EXPECT_EQ(server.get(std::string("/api/preview-camera?path=~/photos&name=") + name).status, 400);
  }
  // A well-formed name with no file behind it passes the name check and gets a different answer
  // from each route.
  EXPECT_EQ(server.post_json("/api/preview-render", {{"path", "~/photos"}, {"name", "zz.jpg"}})
                .json()["detail"],
            "Photo introuvable");
  EXPECT_EQ(server.get("/api/preview-camera?path=~/photos&name=zz.jpg").json(),
            json({{"detail", "Not Found"}}));
  EXPECT_EQ(server.get("/api/preview-sample?path=~/nothing").status, 404);

  // The first three bytes look like a JPEG, so the name and the signature both pass and the
  // failure comes from decoding.
  std::ofstream(photos / "broken.jpg") << "\xFF\xD8\xFF not really";
  const Answer broken =
      server.post_json("/api/preview-render", {{"path", "~/photos"}, {"name", "broken.jpg"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_FALSE(broken.json()["detail"].get<std::string>().empty());
}

TEST_F(FolderTest, SettingsKeepLooksAndProfilesInsideTheirFolders) {
  const auto& where = server.locations();
  fs::create_directories(where.luts_dir);
  // The smallest cube: size 2 needs 2 x 2 x 2 = 8 rows, with red changing fastest. These rows map
  // each colour to itself.
  std::ofstream(where.luts_dir / "look.cube")
      << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  fs::create_directories(where.profiles_dir);
  std::ofstream(where.profiles_dir / "house.npz") << "x";
  // This file exists, so when it is turned down below the reason is its place outside
  // `profiles_dir`.
  std::ofstream(dir / "outside.npz") << "x";

  // Returns the settings as read back from disk, so the checks that follow concern what was
  // written and not what the route answered.
  auto save = [&](const json& body) {
    const Answer a = server.post_json("/api/save-settings", body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["saved"], where.settings_path.string());
    return develop::read_settings(where.settings_path);
  };
  // The folders in front of `look.cube` are dropped and the name is looked up in `luts_dir`. It
  // wins over `lut_path`, 1.7 is brought down to 1.0, and the outside profile is left out without
  // failing the save.
  auto s = save({{"lut", "some/folders/look.cube"}, {"lut_strength", 1.7},
                 {"options", {{"color_profile", (dir / "outside.npz").string()},
                              {"lut_path", "/etc/passwd"}}}});
  EXPECT_EQ(s.lut_path, fs::canonical(where.luts_dir / "look.cube"));
  EXPECT_EQ(s.lut_strength, 1.0);
  EXPECT_FALSE(s.color_profile);
  // A path containing `..` is accepted when it resolves to a file inside `profiles_dir`, and it is
  // stored in its resolved form.
  s = save({{"lut", "look.cube"}, {"lut_strength", -0.2},
            {"options", {{"color_profile", (where.profiles_dir / ".." / "profiles" / "house.npz").string()}}}});
  EXPECT_EQ(s.lut_strength, 0.0);
  EXPECT_EQ(s.color_profile, fs::canonical(where.profiles_dir / "house.npz"));
  // With no `lut` in the body, `lut_path` is not taken as a substitute, and the look from the
  // previous save is not carried over.
  s = save({{"options", {{"lut_path", "/etc/passwd"}, {"saturation", 1.3}}}});
  EXPECT_FALSE(s.lut_path);
  EXPECT_EQ(s.saturation, 1.3);

  const Answer missing = server.post_json("/api/save-settings", {{"lut", "nope.cube"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["detail"], "LUT introuvable : nope.cube");

  const json defaults = server.get("/api/render-defaults").json();
  EXPECT_EQ(defaults["luts"], json({"look.cube"}));
  // The refused save just before left the file alone, so 1.3 from the last good save is still
  // there.
  EXPECT_EQ(defaults["saved"]["saturation"], 1.3);
  EXPECT_EQ(defaults["version"], "1.0.68");
  EXPECT_EQ(defaults["defaults"]["adjust_enabled"], false);
  // An unreadable settings file counts as no saved settings, and the route still answers.
  std::ofstream(where.settings_path) << "{broken";
  EXPECT_TRUE(server.get("/api/render-defaults").json()["saved"].is_null());
}

// The page's button and a start, or several tabs, save at the same moment: every save answers,
// and the file left is one of them, whole.
TEST_F(FolderTest, ParallelSavesAllSucceedAndLeaveOneWholeFile) {
  std::vector<std::thread> pages;
  std::vector<int> statuses(100, 0);
  for (int i = 0; i < 100; ++i)
    pages.emplace_back([&, i] {
      statuses[i] = server.post_json("/api/save-settings",
                                     {{"options", {{"jpeg_quality", 1 + i}}}})
                        .status;
    });
  for (auto& t : pages) t.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(statuses[i], 200) << "save " << i;
  const auto saved = develop::read_settings(server.locations().settings_path);
  EXPECT_GE(saved.jpeg_quality, 1);
  EXPECT_LE(saved.jpeg_quality, 100);
  for (const auto& entry : fs::directory_iterator(server.locations().app_dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << entry.path() << " left behind";
}

}  // namespace
}  // namespace trevane::panel
