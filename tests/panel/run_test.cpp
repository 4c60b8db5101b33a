// Runs of the real agent started and watched through the API: validation, one winner among
// concurrent starts, a dry run from start to its end, a real run that outlives a sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "develop/options.hpp"
#include "panel_fixture.hpp"
#include "support/image_files.hpp"
#include "support/kovira/fake_kovira.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Members are built in the order they are declared and torn down in reverse, and the fixture
// depends on it: the fake service must exist before its address goes into the environment, and the
// environment must be set before the server starts. The constructor body runs last, so the photos
// appear once the server is already up.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    fs::create_directories(photos);
    // Five photos, p0.jpg to p4.jpg; the counts of 5 asserted in the tests come from this loop.
    for (int i = 0; i < 5; ++i)
      testing::write_photo(photos / ("p" + std::to_string(i) + ".jpg"), 320, 240, i + 1);
  }

  // Keeps the HTTP status in last_status as a side effect, so a test can compare the returned body
  // directly and still look at the status.
  json start(json body) { return answer(server.post_json("/api/start", body)); }
  json answer(const Answer& a) {
    last_status = a.status;
    return a.json();
  }
  json quick_options() const {
    return {{"crop_enabled", false}, {"blur_check", false}, {"straighten_enabled", false}};
  }
  // Polls the status until the run is over, as the page does.
  json wait_for_end(double seconds = 60) {
    // The polling loop asks at least once whatever the limit. On timeout it records a failure
    // without throwing and returns the last status, so the caller's own checks still run and show
    // more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json status;
    do {
      status = server.get("/api/status").json();
      if (!status["running"].get<bool>()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "run still going: " << status.dump();
    return status;
  }
  void sign_in() {
    const Answer a = server.post_json(
        "/api/login", {{"email", fake.options().email}, {"password", fake.options().password}});
    // A fatal assertion in a helper returns from the helper only; the calling test goes on without
    // a session.
    ASSERT_EQ(a.status, 200) << a.body;
  }

  testing::FakeKovira fake;
  ScopedEnv api{"KOVIRA_API", fake.url()};
  ScopedEnv auth{"KOVIRA_SUPABASE_URL", fake.url()};
  ScopedEnv key{"KOVIRA_SUPABASE_ANON_KEY", fake.options().anon_key};
  testing::TempDir dir;
  fs::path photos = dir / "photos";
  PanelServer server{dir.path()};
  int last_status = 0;
};

TEST_F(RunTest, StartRefusesWhatCannotRun) {
  fs::create_directories(dir / "elsewhere");
  // A second name for the photo folder. It differs from the folder as text, so the refusal further
  // down holds only if the paths are resolved before they are compared.
  fs::create_directory_symlink(photos, dir / "link");
  const std::string folder = photos.string();
  // The first case is a real run and stops at the missing session. The others ask for a dry run,
  // which needs no session, and so get as far as the check of the folder, export folder or LUT
  // they are about.
  const struct {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"watch", folder}, {"event_id", 42}}, 401, "Connecte-toi d'abord"},
      {{{"watch", "  "}, {"event_id", 0}, {"dry_run", true}},
       400,
       "Choisis d'abord un dossier de photos (étape 2)."},
      {{{"watch", (dir / "absent").string()}, {"event_id", 0}, {"dry_run", true}},
       400,
       "Dossier introuvable : " + (dir / "absent").string()},
      {{{"watch", folder}, {"event_id", 0}, {"dry_run", true}, {"out", folder + "/"}},
       400,
       "Le dossier d'export ne peut pas être le dossier des photos (il doit rester propre)."},
      {{{"watch", folder}, {"event_id", 0}, {"dry_run", true}, {"out", (dir / "link").string()}},
       400,
       "Le dossier d'export ne peut pas être le dossier des photos (il doit rester propre)."},
      {{{"watch", folder}, {"event_id", 0}, {"dry_run", true}, {"lut", "../../etc/x.cube"}},
       400,
       "LUT introuvable : ../../etc/x.cube"},
  };
  for (const auto& c : cases) {
    const json out = start(c.body);
    EXPECT_EQ(last_status, c.status) << c.body;
    EXPECT_EQ(out["detail"], c.detail) << c.body;
  }
  sign_in();
  // Signed in, the same real run gets past the session check and is refused for event 0, a value
  // that the dry runs are allowed to use.
  EXPECT_EQ(start({{"watch", folder}, {"event_id", 0}})["detail"],
            "Choisis un event de destination (étape 2).");
  EXPECT_FALSE(server.get("/api/status").json()["running"].get<bool>());
  // A refused start must leave no trace, not even the default export folder inside the photos.
  EXPECT_FALSE(fs::exists(photos / "_developed"));
}

TEST_F(RunTest, DryRunGoesFromStartToItsEnd) {
  const json body = {
      {"watch", photos.string()}, {"event_id", 0}, {"dry_run", true}, {"options", quick_options()}};
  EXPECT_EQ(start(body), json({{"started", true}}));
  const json status = wait_for_end();
  EXPECT_EQ(status["counts"], json({{"developed", 5}}));
  EXPECT_EQ(status["last_run"]["exit"], 0);
  EXPECT_EQ(status["last_run"]["dry_run"], true);
  EXPECT_EQ(status["last_run"]["watch"], photos.string());
  EXPECT_EQ(status["last_run"]["out"], (photos / "_developed").string());
  EXPECT_TRUE(std::regex_match(status["last_run"]["started"].get<std::string>(),
                               std::regex("\\d\\d:\\d\\d:\\d\\d")));
  int developed_lines = 0;
  for (const auto& line : status["logs"])
    if (line.get<std::string>().find("✦ développée") != std::string::npos) ++developed_lines;
  EXPECT_EQ(developed_lines, 5) << status["logs"];
  EXPECT_EQ(server.panel().logs().size(), status["logs"].size());
  // The same story as typed events, each with the journal's line.
  std::set<std::string> developed;
  for (const auto& e : status["events"]) {
    const std::string text = e["text"];
    EXPECT_EQ(
        std::count_if(status["logs"].begin(), status["logs"].end(),
                      [&](const json& l) { return l.get<std::string>().ends_with(" · " + text); }),
        1)
        << text;
    EXPECT_TRUE(e["time"].is_number() && e["detail"].is_object()) << e;
    if (e["kind"] == "developed") developed.insert(e["photo"].get<std::string>());
  }
  EXPECT_EQ(developed, (std::set<std::string>{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}));
  EXPECT_EQ(status["events"].back()["kind"], "summary");
  EXPECT_EQ(status["events"].back()["detail"]["final"], true);
  EXPECT_EQ(status["current"], json({{"developing", json::array()}, {"uploading", json::array()}}));
  EXPECT_EQ(status["last_run"]["stopped"], false);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(fs::exists(photos / "_developed" / ("p" + std::to_string(i) + ".jpg")));
  // The run's settings became the defaults the agent's command line reads.
  const auto saved = develop::read_settings(server.locations().settings_path);
  EXPECT_FALSE(saved.crop_enabled);
}

TEST_F(RunTest, OfTwoConcurrentStartsExactlyOneLaunches) {
  const json body = {{"watch", photos.string()},
                     {"event_id", 0},
                     {"dry_run", true},
                     {"once", false},
                     {"options", quick_options()}};
  auto a = std::async(std::launch::async, [&] { return server.post_json("/api/start", body); });
  auto b = std::async(std::launch::async, [&] { return server.post_json("/api/start", body); });
  std::multiset<int> statuses{a.get().status, b.get().status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
  EXPECT_TRUE(server.get("/api/status").json()["running"].get<bool>());
  EXPECT_EQ(answer(server.post("/api/start", body.dump()))["detail"], "Un envoi est déjà en cours");
  EXPECT_EQ(server.post("/api/stop", "").json(), json({{"stopping", true}}));
  const json status = wait_for_end();
  EXPECT_FALSE(status["last_run"]["exit"].is_null());
  EXPECT_EQ(status["last_run"]["stopped"], true);  // what every tab tells of this run's end
}

// While a photo is on its way, the status names it exactly under `current`; its events follow.
TEST_F(RunTest, StatusNamesThePhotoBeingUploadedExactly) {
  for (int i = 0; i < 5; ++i) fs::remove(photos / ("p" + std::to_string(i) + ".jpg"));
  testing::write_photo(photos / "IMG_12 (2).jpg", 320, 240, 9);
  fake.fail_next(testing::FakeRoute::upload,
                 testing::FakeFault::stalled(std::chrono::milliseconds(3000)));
  sign_in();
  EXPECT_EQ(start({{"watch", photos.string()}, {"event_id", 42}, {"options", quick_options()}}),
            json({{"started", true}}));
  json seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const json status = server.get("/api/status").json();
    if (!status["current"]["uploading"].empty() || !status["running"].get<bool>()) {
      seen = status["current"];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, json({{"developing", json::array()}, {"uploading", {"IMG_12 (2).jpg"}}}));
  const json status = wait_for_end(120);
  std::vector<std::string> story;
  for (const auto& e : status["events"])
    if (e["kind"] != "summary")
      story.push_back(e["kind"].get<std::string>() + " " + e["photo"].get<std::string>());
  EXPECT_EQ(story, (std::vector<std::string>{"detected IMG_12 (2).jpg", "developed IMG_12 (2).jpg",
                                             "uploaded IMG_12 (2).jpg", "analysed "}));
}

TEST_F(RunTest, SigningOutLeavesARealRunUploading) {
  sign_in();
  const json body = {{"watch", photos.string()}, {"event_id", 42}, {"options", quick_options()}};
  EXPECT_EQ(start(body), json({{"started", true}}));
  // Sent while the run is going; the session ends for the page, and the uploads counted below must
  // still all arrive.
  server.post("/api/logout", "");
  EXPECT_FALSE(server.get("/api/status").json()["connected"].get<bool>());
  const json status = wait_for_end(120);
  EXPECT_EQ(status["last_run"]["exit"], 0) << status["logs"];
  EXPECT_EQ(fake.uploads().size(), 5u);
  // A real run counts its photos as processed, where the dry run counts them as developed.
  EXPECT_EQ(status["counts"], json({{"processed", 5}})) << status["logs"];
}

}  // namespace
}  // namespace trevane::panel
