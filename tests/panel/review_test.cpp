// The review routes on real session databases: one written row by row for the exact rules, and
// one written by a real dry run of the agent, changed while that agent keeps running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include "agent/store.hpp"
#include "develop/image_io.hpp"
#include "panel_fixture.hpp"
#include "support/image_files.hpp"
#include "support/kovira/fake_kovira.hpp"
#include "support/session_sql.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ReviewTest : public ::testing::Test {
 protected:
  ReviewTest() { fs::create_directories(photos); }

  // The folder's database as the agent makes it, written to row by row beside the routes.
  testing::SessionSql& db() {
    if (!sql) {
      const fs::path file = server.locations().session_db(photos, true);
      agent::Store{file};
      sql = std::make_unique<testing::SessionSql>(file);
    }
    return *sql;
  }
  // `crop`: the kept frame as "[left, top, width, height]", empty for none.
  void row(const std::string& name, const std::string& status, double updated,
           const std::string& out = "", const std::string& crop = "") {
    std::vector<agent::SqlValue> frame(4, nullptr);
    if (!crop.empty())
      for (std::size_t i = 0; i < 4; ++i) frame[i] = json::parse(crop)[i].get<double>();
    db().run("INSERT INTO photos (src, status, out, crop_x, crop_y, crop_w, crop_h, error, updated) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {(photos / name).string(), status, out.empty() ? agent::SqlValue(nullptr) : agent::SqlValue(out),
              frame[0], frame[1], frame[2], frame[3],
              status.rfind("error", 0) == 0 ? agent::SqlValue("échec " + name) : agent::SqlValue(nullptr),
              updated});
  }
  std::string status_of(const std::string& name) {
    const auto rows = db().all("SELECT status FROM photos WHERE src = ?", {(photos / name).string()});
    return rows.empty() ? "" : agent::text_or(rows[0][0]);
  }
  json list(const std::string& query = "") {
    return server.get("/api/review?path=" + photos.string() + query).json();
  }
  Answer post(const std::string& route, const json& body) { return server.post_json(route, body); }

  testing::FakeKovira fake;
  ScopedEnv api{"KOVIRA_API", fake.url()};
  ScopedEnv auth{"KOVIRA_SUPABASE_URL", fake.url()};
  ScopedEnv key{"KOVIRA_SUPABASE_ANON_KEY", fake.options().anon_key};
  testing::TempDir dir;
  fs::path photos = dir / "photos";
  PanelServer server{dir.path()};
  std::unique_ptr<testing::SessionSql> sql;
};

TEST_F(ReviewTest, FolderWithoutDatabaseHasNothingToReview) {
  for (const Answer& a : {server.get("/api/review?path=" + photos.string()),
                          post("/api/retry-errors", {{"path", photos.string()}}),
                          server.get("/api/review-after?path=" + photos.string() + "&name=a.jpg")}) {
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.json()["detail"], "Aucun traitement trouvé dans ce dossier");
  }
  // Asking about a folder must not create a session for it.
  EXPECT_FALSE(fs::exists(server.locations().session_dir(photos)));
}

TEST_F(ReviewTest, FailuresFirstThenBlurredThenTheRestNewestFirst) {
  for (int i = 0; i < 10; ++i) row("up" + std::to_string(i) + ".jpg", "uploaded", 100 + i);
  for (int i = 0; i < 3; ++i) row("blur" + std::to_string(i) + ".jpg", "flagged_blurry", 200 + i);
  for (int i = 0; i < 5; ++i)
    row("err" + std::to_string(i) + ".jpg", i % 2 ? "error_upload" : "error_dev", 50 + i);
  row("wait.jpg", "pending", 999);
  row("crop.jpg", "processed", 10, "", "[0.1, 0.2, 0.75, 0.75]");
  row("kept.jpg", "received_without_id", 20);  // on the event, its answer lost
  db().run("UPDATE photos SET horizon = 1.5 WHERE src LIKE '%up0.jpg'");
  db().run("UPDATE photos SET horizon = 0.04 WHERE src LIKE '%up1.jpg'");

  const json page = list();
  EXPECT_EQ(page["total"], 20);
  EXPECT_EQ(page["counts"], json::parse(R"({"error_dev": 3, "error_upload": 2,
            "flagged_blurry": 3, "processed": 1, "received_without_id": 1, "uploaded": 10})"));
  EXPECT_EQ(page["fcounts"], json::parse(R"({"all": 20, "crop": 1, "horizon": 1, "blur": 3,
            "errors": 5, "plain": 11, "received": 1})"));
  std::vector<std::string> names;
  for (const auto& it : page["items"]) names.push_back(it["name"]);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9),
            (std::vector<std::string>{"err4.jpg", "err3.jpg", "err2.jpg", "err1.jpg", "err0.jpg",
                                      "blur2.jpg", "blur1.jpg", "blur0.jpg", "up9.jpg"}));
  EXPECT_EQ(names.back(), "crop.jpg");
  const json& failed = page["items"][0];
  EXPECT_EQ(failed["failed"], true);
  EXPECT_EQ(failed["error"], "échec err4.jpg");
  EXPECT_EQ(page["items"][5]["blurry"], true);
  EXPECT_FALSE(page["items"][5].contains("error"));
  EXPECT_EQ(page["items"][19]["keep"], 0.75);
  EXPECT_EQ(page["items"][18]["name"], "kept.jpg");
  EXPECT_EQ(page["items"][18]["received"], true);
  EXPECT_EQ(page["items"][17]["received"], false);

  EXPECT_EQ(list("&limit=0")["limit"], 1);
  EXPECT_EQ(list("&limit=0")["items"].size(), 1u);
  EXPECT_EQ(list("&limit=1000")["limit"], 300);
  EXPECT_EQ(list("&offset=17&limit=5")["items"].size(), 3u);
}

TEST_F(ReviewTest, ActionsChangeExactlyTheRowsTheyName) {
  row("up_fail.jpg", "error_upload", 1, (dir / "out" / "up_fail.jpg").string());
  row("dev_fail.jpg", "error_dev", 2);
  row("up_nofile.jpg", "error_upload", 3);
  row("b1.jpg", "flagged_blurry", 4, "x");
  row("b2.jpg", "flagged_blurry", 5, "y");
  row("b3.jpg", "flagged_blurry", 6, "z");
  row("done.jpg", "developed", 7, "w", "[0, 0, 0.8, 0.8]");
  row("sent.jpg", "uploaded", 8, "v");

  EXPECT_EQ(post("/api/retry-errors", {{"path", photos.string()}}).json(), json({{"reset", 3}}));
  EXPECT_EQ(status_of("up_fail.jpg"), "developed");
  EXPECT_EQ(status_of("dev_fail.jpg"), "pending");
  EXPECT_EQ(status_of("up_nofile.jpg"), "pending");

  EXPECT_EQ(post("/api/release", {{"path", photos.string()}, {"name", "b1.jpg"}}).json(),
            json({{"released", "b1.jpg"}}));
  const Answer again = post("/api/release", {{"path", photos.string()}, {"name", "b1.jpg"}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["detail"], "Photo introuvable ou déjà libérée");
  EXPECT_EQ(post("/api/release-all", {{"path", photos.string()}}).json(), json({{"released", 2}}));
  EXPECT_EQ(status_of("b3.jpg"), "developed");

  // Signed out: only what was developed or failed to develop goes back.
  const json out = post("/api/reprocess", {{"path", photos.string()}, {"event_id", 42}}).json();
  EXPECT_EQ(out, json({{"reset", 5}, {"resynced", 0}}));
  EXPECT_EQ(status_of("sent.jpg"), "uploaded");
  const auto rows = db().all("SELECT out, crop_w FROM photos WHERE src = ?",
                             {(photos / "done.jpg").string()});
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][0]));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][1]));
}

// The event is asked under the names the uploads sent: photos whose names travel escaped (a quote,
// a line break, a percent sign) are found there and stay as they are.
TEST_F(ReviewTest, ReprocessSendsAgainWhatTheEventLost) {
  std::vector<std::string> on_event;
  for (int i = 0; i < 10; ++i) {
    row("p" + std::to_string(i) + ".NEF", i < 5 ? "uploaded" : "processed", i, "o");
    if (i != 3 && i != 7) on_event.push_back("p" + std::to_string(i) + ".jpg");
  }
  for (const char* name : {"say \"hi\".NEF", "two\nlines.NEF", "100%.NEF"}) row(name, "processed", 20, "o");
  for (const char* stored : {"say %22hi%22.jpg", "two%0Alines.jpg", "100%25.jpg"}) on_event.push_back(stored);
  db().run("UPDATE photos SET photo_id = 7");
  fake.hold(42, on_event);
  ASSERT_EQ(server.post_json("/api/login", {{"email", fake.options().email},
                                            {"password", fake.options().password}}).status, 200);
  EXPECT_EQ(post("/api/reprocess", {{"path", photos.string()}, {"event_id", 42}}).json(),
            json({{"reset", 2}, {"resynced", 2}}));
  EXPECT_EQ(status_of("p3.NEF"), "pending");
  EXPECT_EQ(status_of("p7.NEF"), "pending");
  EXPECT_EQ(status_of("p4.NEF"), "uploaded");
  for (const char* name : {"say \"hi\".NEF", "two\nlines.NEF", "100%.NEF"}) EXPECT_EQ(status_of(name), "processed") << name;
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(
      db().all("SELECT photo_id FROM photos WHERE src LIKE '%p3.NEF'")[0][0]));

  fake.fail_next(testing::FakeRoute::check_duplicates, testing::FakeFault::json(500, {}));
  EXPECT_EQ(post("/api/reprocess", {{"path", photos.string()}, {"event_id", 42}}).json(),
            json({{"reset", 0}, {"resynced", 0}}));
}

TEST_F(ReviewTest, ImagesAreTheRecordedFilesAndNothingElse) {
  fs::create_directories(dir / "out");
  testing::write_photo(photos / "a.jpg", 2000, 1000, 1);
  testing::write_photo(dir / "out" / "a.jpg", 1800, 900, 2);
  row("a.jpg", "developed", 1, (dir / "out" / "a.jpg").string(), "[0.25, 0.25, 0.5, 0.5]");
  testing::write_photo(photos / "plain.jpg", 400, 300, 3);
  row("plain.jpg", "pending", 2);
  // Rows a page must never turn into a read elsewhere.
  testing::write_photo(dir / "secret.jpg", 300, 200, 4);
  // The stored path climbs out of the folder and its output lies outside too. Asking for
  // `secret.jpg` looks for that name directly under `photos`, matches no row and gives 404.
  db().run("INSERT INTO photos (src, status, out) VALUES (?, 'developed', ?)",
           {(photos / ".." / "secret.jpg").string(), (dir / "secret.jpg").string()});
  std::ofstream(dir / "private.txt") << "not for the page";
  // The link has an accepted name and a row of its own, so it gets as far as being read. The
  // answer must then be an error that shows nothing of the text behind it.
  fs::create_symlink(dir / "private.txt", photos / "link.jpg");
  row("link.jpg", "error_dev", 3);

  const std::string base = "?path=" + photos.string() + "&name=";
  const Answer after = server.get("/api/review-after" + base + "a.jpg");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.headers.at("Content-Type"), "image/jpeg");
  const auto after_px = develop::decode_jpeg(std::vector<std::uint8_t>(after.body.begin(), after.body.end())).image;
  // 1800 x 900 is halved so that the longer side is 900.
  EXPECT_EQ(after_px.width(), 900);
  EXPECT_EQ(after_px.height(), 450);

  const Answer thumb = server.get("/api/review-thumb" + base + "a.jpg");
  ASSERT_EQ(thumb.status, 200);
  const auto px = develop::decode_jpeg(std::vector<std::uint8_t>(thumb.body.begin(), thumb.body.end())).image;
  EXPECT_EQ(px.width(), 900);
  // The 2000 x 1000 source is sent as 900 x 450, so the left edge lies at 0.25 x 900 = 225. Row
  // 150 is between the frame's top at 112.5 and its bottom at 337.5.
  EXPECT_GT(px.at(225, 150, 1), 250);  // the white outline at the kept frame's left edge
  const auto plain = server.get("/api/review-thumb" + base + "plain.jpg");
  EXPECT_EQ(plain.status, 200);

  // The source exists, but its row records no output.
  EXPECT_EQ(server.get("/api/review-after" + base + "plain.jpg").json()["detail"],
            "Pas encore développée");
  // `%2F` becomes a slash once the query is decoded, so the check has to look at the decoded name.
  for (const char* name : {"..%2Fsecret.jpg", "%2Fetc%2Fpasswd", "a%2Fb.jpg", ".hidden"}) {
    EXPECT_EQ(server.get(std::string("/api/review-thumb") + base + name).status, 400) << name;
    EXPECT_EQ(server.get(std::string("/api/review-after") + base + name).status, 400) << name;
  }
  EXPECT_EQ(server.get("/api/review-thumb" + base + "secret.jpg").status, 404);
  const Answer link = server.get("/api/review-thumb" + base + "link.jpg");
  EXPECT_EQ(link.status, 500);
  EXPECT_EQ(link.body.find("not for the page"), std::string::npos);
  EXPECT_EQ(post("/api/reveal", {{"path", photos.string()}, {"name", "a/b.jpg"}}).status, 400);
  EXPECT_EQ(post("/api/reveal", {{"path", photos.string()}, {"name", "a.jpg"}}).json(),
            json({{"ok", true}}));
  // One entry shows that the refused `a/b.jpg` did not reach the desktop.
  EXPECT_EQ(server.desktop().revealed(), (std::vector<fs::path>{photos / "a.jpg"}));
  EXPECT_EQ(post("/api/reveal", {{"path", photos.string()}, {"name", "zz.jpg"}}).status, 404);
}

// Whatever the size of the files, the page is never sent more than 900 px on a side and nothing
// is enlarged; the browser is told to keep none of the pictures, refusals included.
TEST_F(ReviewTest, ImagesStayWithinTheirBoundAndOutOfTheBrowserCache) {
  struct Case {
    const char* name;
    int src_w, src_h, out_w, out_h;          // files on disk
    int thumb_w, thumb_h, after_w, after_h;  // what the page receives
  };
  // `tall.jpg` is 1400 high and shrinks by 900 / 1400, which takes its width from 700 to 450. Its
  // 600 x 1200 output also ends at 450 x 900. `small.jpg` is under the bound both ways and keeps
  // its sizes.
  const Case cases[] = {{"tall.jpg", 700, 1400, 600, 1200, 450, 900, 450, 900},
                        {"small.jpg", 400, 300, 300, 200, 400, 300, 300, 200}};
  fs::create_directories(dir / "out");
  for (const Case& c : cases) {
    testing::write_photo(photos / c.name, c.src_w, c.src_h, 5);
    testing::write_photo(dir / "out" / c.name, c.out_w, c.out_h, 6);
    row(c.name, "developed", 1, (dir / "out" / c.name).string());
  }
  const std::string base = "?path=" + photos.string() + "&name=";
  // Decodes the body, so the sizes come from the picture itself and not from a header.
  auto pixels = [](const Answer& a) {
    return develop::decode_jpeg(std::vector<std::uint8_t>(a.body.begin(), a.body.end())).image;
  };
  for (const Case& c : cases) {
    for (const auto& [route, w, h] : {std::tuple{"/api/review-thumb", c.thumb_w, c.thumb_h},
                                      std::tuple{"/api/review-after", c.after_w, c.after_h}}) {
      const Answer a = server.get(route + base + c.name);
      ASSERT_EQ(a.status, 200) << route << " " << c.name;
      EXPECT_EQ(a.headers.at("Cache-Control"), "no-store") << route;
      const auto px = pixels(a);
      EXPECT_EQ(px.width(), w) << route << " " << c.name;
      EXPECT_EQ(px.height(), h) << route << " " << c.name;
    }
  }
  // Without a kept frame the source comes back as it is: neither darkened nor outlined.
  const auto thumb = pixels(server.get("/api/review-thumb" + base + "small.jpg"));
  const auto source = develop::decode_jpeg(develop::read_file(photos / "small.jpg")).image;
  double diff = 0;
  for (int y = 0; y < thumb.height(); ++y)
    for (int x = 0; x < thumb.width(); ++x)
      for (int ch = 0; ch < 3; ++ch) diff += std::abs(thumb.at(x, y, ch) - source.at(x, y, ch));
  // The mean difference per channel, on a scale of 0 to 255. Below 3 leaves room for JPEG
  // compression, while darkening the picture would go well past it.
  EXPECT_LT(diff / (thumb.width() * thumb.height() * 3.0), 3.0);

  for (const char* route : {"/api/review-thumb", "/api/review-after"}) {
    const Answer refused = server.get(route + base + "zz.jpg");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.headers.at("Cache-Control"), "no-store") << route;
  }
}

// Files deleted after the run: each route says what is missing, and a picture already served
// keeps being served from memory.
TEST_F(ReviewTest, FilesThatVanishedAfterTheRunAreReportedNotServed) {
  fs::create_directories(dir / "out");
  for (const char* name : {"seen.jpg", "gone.jpg"}) {
    testing::write_photo(photos / name, 600, 400, 7);
    testing::write_photo(dir / "out" / name, 600, 400, 8);
    row(name, "developed", 1, (dir / "out" / name).string());
  }
  const std::string base = "?path=" + photos.string() + "&name=";
  ASSERT_EQ(server.get("/api/review-thumb" + base + "seen.jpg").status, 200);
  ASSERT_EQ(server.get("/api/review-after" + base + "seen.jpg").status, 200);
  for (const char* name : {"seen.jpg", "gone.jpg"}) {
    fs::remove(photos / name);
    fs::remove(dir / "out" / name);
  }

  const Answer thumb = server.get("/api/review-thumb" + base + "gone.jpg");
  EXPECT_EQ(thumb.status, 500);
  EXPECT_EQ(thumb.json()["detail"], "Fichier introuvable : gone.jpg");
  const Answer after = server.get("/api/review-after" + base + "gone.jpg");
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.json()["detail"], "Fichier développé introuvable");
  const Answer reveal = post("/api/reveal", {{"path", photos.string()}, {"name", "gone.jpg"}});
  EXPECT_EQ(reveal.status, 404);
  EXPECT_EQ(reveal.json()["detail"], "Photo introuvable");
  EXPECT_TRUE(server.desktop().revealed().empty());

  EXPECT_EQ(server.get("/api/review-thumb" + base + "seen.jpg").status, 200);
  EXPECT_EQ(server.get("/api/review-after" + base + "seen.jpg").status, 200);
}

// "Retraiter" develops again what lost its developed file: the photos waiting to be sent, and
// the blurred ones, which could never be released without it; a blurred photo that still has
// its file stays set aside.
TEST_F(ReviewTest, ReprocessDevelopsAgainWhatLostItsDevelopedFile) {
  fs::create_directories(dir / "out");
  testing::write_photo(dir / "out" / "flou_garde.jpg", 300, 200, 3);
  row("flou_garde.jpg", "flagged_blurry", 1, (dir / "out" / "flou_garde.jpg").string());
  row("flou_perdu.jpg", "flagged_blurry", 2, (dir / "out" / "flou_perdu.jpg").string());
  row("pret_perdu.jpg", "developed", 3, (dir / "out" / "pret_perdu.jpg").string());
  const json out = post("/api/reprocess", {{"path", photos.string()}}).json();
  EXPECT_EQ(out, json({{"reset", 2}, {"resynced", 0}}));
  EXPECT_EQ(status_of("flou_garde.jpg"), "flagged_blurry");
  EXPECT_EQ(status_of("flou_perdu.jpg"), "pending");
  EXPECT_EQ(status_of("pret_perdu.jpg"), "pending");
  const auto rows = db().all("SELECT out FROM photos WHERE src = ?", {(photos / "flou_perdu.jpg").string()});
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][0]));
}

TEST_F(ReviewTest, ChangesDuringARunArePickedUpAndNothingIsDevelopedTwice) {
  for (int i = 0; i < 3; ++i) testing::write_photo(photos / ("ok" + std::to_string(i) + ".jpg"), 320, 240, i + 1);
  // The signature is that of a JPEG and the rest is not, so this photo ends in `error_dev`. The
  // space after the last escape matters: without it the `c` of `cut` would be read as another hex
  // digit.
  std::ofstream(photos / "broken.jpg") << "\xFF\xD8\xFF cut short";
  // With the blur check off, none of the test pictures can be set aside as blurred, so the good
  // ones are expected to end as `developed`.
  const json options = {{"crop_enabled", false}, {"straighten_enabled", false}, {"blur_check", false}};
  // With `once` false the agent keeps watching after the first pass, which the rest of the test
  // depends on.
  ASSERT_EQ(server.post_json("/api/start", {{"watch", photos.string()}, {"event_id", 0},
                                            {"dry_run", true}, {"once", false},
                                            {"options", options}}).status, 200);
  // Polls up to 300 times with 100 ms between tries, about 30 seconds plus the requests. On a
  // timeout it records a failure with the last status and returns null, and the test goes on.
  auto wait_for = [&](const std::function<bool(const json&)>& done) {
    for (int i = 0; i < 300; ++i) {
      const json s = server.get("/api/status").json();
      if (done(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "timed out: " << server.get("/api/status").json().dump();
    return json();
  };
  wait_for([](const json& s) { return s["counts"].value("developed", 0) == 3 && s["counts"].value("error_dev", 0) == 1; });
  // Reprocessing is refused while the agent runs, whereas the retry that follows is accepted.
  EXPECT_EQ(post("/api/reprocess", {{"path", photos.string()}}).status, 409);

  testing::write_photo(photos / "broken.jpg", 320, 240, 9);  // mended on disk
  // Just the failed row goes back to waiting, and the running agent has to notice it without a
  // restart.
  EXPECT_EQ(post("/api/retry-errors", {{"path", photos.string()}}).json(), json({{"reset", 1}}));
  // The row changes before its log line is written: wait for both.
  const json s = wait_for([](const json& st) {
    return st["counts"].value("developed", 0) == 4 &&
           st["logs"].dump().find("développée broken.jpg") != std::string::npos;
  });
  server.post("/api/stop", "");
  std::map<std::string, int> developed;
  for (const auto& line : s["logs"]) {
    const std::string text = line;
    const std::string marker = "✦ développée ";
    const auto at = text.find(marker);
    if (at == std::string::npos) continue;
    const auto from = at + marker.size();
    // The name runs from the end of the marker to the next space. If there is no space, `find`
    // returns `npos` and the rest of the line is taken.
    ++developed[text.substr(from, text.find(' ', from) - from)];
  }
  // Once per photo: the retry developed the mended file and did not touch the three that were
  // done.
  EXPECT_EQ(developed, (std::map<std::string, int>{{"broken.jpg", 1}, {"ok0.jpg", 1}, {"ok1.jpg", 1}, {"ok2.jpg", 1}}))
      << s["logs"];
  // No `error_dev` entry remains, so the mended photo's row was updated and not added beside the
  // old one.
  EXPECT_EQ(list()["counts"], json({{"developed", 4}}));
}

}  // namespace
}  // namespace trevane::panel
