// The run events the page reads: each kind renders the journal's line word for word, and real
// runs emit every photo under its exact file name, each line written from its event.
#include "agent/run_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "agent/agent.hpp"
#include "log_capture.hpp"
#include "service/kovira_api.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "support/kovira/fake_kovira.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;

RunEvent event(EventKind kind, std::string photo, EventDetail detail = {}) {
  return {1.0, kind, std::move(photo), std::move(detail)};
}

TEST(RunEvents, EachKindRendersTheJournalsLine) {
  EventDetail developed;
  developed.seconds = 3.41;
  EventDetail framed = developed;
  framed.crop = 0.78;
  framed.angle = 1.44;
  EventDetail levelled_only;
  levelled_only.seconds = 2.0;
  levelled_only.angle = -0.5;
  EventDetail blurred;
  blurred.sharpness = 12.5;
  blurred.threshold = 40.0;
  EventDetail sibling;
  sibling.same_as = "IMG_7.dng";
  EventDetail sent;
  sent.photo_id = 9001;
  EventDetail retry;
  retry.try_no = 3;
  retry.delay = 20;
  retry.network = true;
  retry.message = std::string(90, 'x');
  EventDetail local_retry = retry;
  local_retry.network = false;
  local_retry.message = "fichier développé introuvable";
  EventDetail dev_error;
  dev_error.stage = "develop";
  dev_error.message = "fichier illisible";
  EventDetail abandon;
  abandon.stage = "upload";
  abandon.message = "HTTP 413 : trop grand";
  EventDetail analysed;
  analysed.count = 20;
  EventDetail summary;
  summary.counts = SummaryCounts{2, 1, 0, 5, 0, 0, 0};
  EventDetail final_summary;
  final_summary.counts = SummaryCounts{0, 0, 0, 30, 2, 1, 4};
  final_summary.final = true;

  const struct {
    RunEvent event;
    std::string line;
  } cases[] = {
      {event(EventKind::detected, "IMG_12 (2).jpg"), "＋ détectée IMG_12 (2).jpg"},
      {event(EventKind::developed, "IMG_12 (2).jpg", developed),
       "✦ développée IMG_12 (2).jpg (3.41 s)"},
      {event(EventKind::developed, "IMG_0412.CR3", framed),
       "✦ développée IMG_0412.CR3 (3.41 s, crop 78 %, horizon +1.4°)"},
      {event(EventKind::developed, "a.png", levelled_only),
       "✦ développée a.png (2.0 s, horizon -0.5°)"},
      {event(EventKind::blurred, "A.jpg", blurred),
       "⚠ écartée (floue) A.jpg — netteté 12.5 < 40.0 (récupérable dans la revue)"},
      {event(EventKind::skipped, "IMG_7.jpg", sibling),
       "⏭ même photo que IMG_7.dng, ignorée : IMG_7.jpg"},
      // The service knows a photo by its developed name.
      {event(EventKind::skipped, "IMG_2.CR3"), "⏭ déjà sur l'event, ignorée : IMG_2.jpg"},
      {event(EventKind::uploaded, "IMG_2.CR3", sent), "↑ uploadée IMG_2.jpg → photo 9001"},
      {event(EventKind::retry, "B (1).png", retry),
       "↻ upload B (1).jpg raté (" + std::string(80, 'x') + ") — retente dans 20s"},
      {event(EventKind::retry, "B.png", local_retry),
       "⚠ upload B.jpg interrompu : fichier développé introuvable — nouvel essai dans 20s"},
      {event(EventKind::error, "E.jpg", dev_error),
       "✗ ERREUR développement E.jpg : fichier illisible"},
      {event(EventKind::error, "E.nef", abandon), "✗ ABANDON upload E.jpg : HTTP 413 : trop grand"},
      {event(EventKind::analysed, "", analysed), "🧠 analyse IA lancée sur 20 photo(s)"},
      {event(EventKind::redeveloped, "IMG_7.CR2"),
       "↺ IMG_7.CR2 : fichier développé vide ou tronqué — développée à nouveau"},
      {event(EventKind::summary, "", summary),
       "— 2 en attente · 1 à uploader · 0 à analyser · 5 en vente"},
      {event(EventKind::summary, "", final_summary),
       "Terminé — 0 en attente · 0 à uploader · 0 à analyser · 30 en vente · 2 en erreur · 1 "
       "écartée(s) (flou) · 4 doublons ignorés"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.line) << kind_name(c.event.kind);
}

// Every event's line is in the log, stamped with the event's own time.
void expect_lines_from_events(LogCapture& log) {
  const auto lines = log.lines();
  for (const auto& e : log.events()) {
    const auto t = static_cast<std::time_t>(e.time);
    std::tm local{};
    localtime_r(&t, &local);
    const std::string line =
        format_log_line(local.tm_hour, local.tm_min, local.tm_sec, event_text(e));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
}

std::vector<std::string> photos_of(LogCapture& log, EventKind kind) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.kind == kind) out.push_back(e.photo);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RunEvents, ADryRunNamesEachPhotoExactly) {
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  testing::write_photo(watch / "IMG_12 (2).jpg", 320, 240, 1);
  testing::write_photo(watch / "IMG_12.jpg", 320, 240, 2);
  std::ofstream(watch / "E (copie).jpg") << "pas une image du tout";
  shell::RecordingDesktop desktop;
  LogCapture log;
  AgentConfig cfg;
  cfg.watch = watch;
  cfg.once = true;
  cfg.scan_interval = 0;
  cfg.opts.max_side = 400;
  cfg.db_path = dir / "_trevane.db";
  Agent agent(std::move(cfg), desktop);
  EXPECT_EQ(agent.run(), 1);

  using V = std::vector<std::string>;
  EXPECT_EQ(photos_of(log, EventKind::detected),
            (V{"E (copie).jpg", "IMG_12 (2).jpg", "IMG_12.jpg"}));
  EXPECT_EQ(photos_of(log, EventKind::developed), (V{"IMG_12 (2).jpg", "IMG_12.jpg"}));
  EXPECT_EQ(photos_of(log, EventKind::error), V{"E (copie).jpg"});
  for (const auto& e : log.events()) {
    if (e.kind == EventKind::developed) {
      EXPECT_TRUE(e.detail.seconds.has_value());
    }
    if (e.kind == EventKind::error) {
      EXPECT_EQ(e.detail.stage, "develop");
    }
  }
  const RunEvent last = log.events().back();
  EXPECT_EQ(last.kind, EventKind::summary);
  EXPECT_TRUE(last.detail.final.value_or(false));
  EXPECT_EQ(last.detail.counts->developed, 2);
  EXPECT_EQ(last.detail.counts->errors, 1);
  expect_lines_from_events(log);
  EXPECT_TRUE(agent.current().developing.empty());
}

TEST(RunEvents, AnUploadRetriedThenSentTellsItsTriesAndItsId) {
  testing::FakeKovira fake;
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  testing::write_photo(watch / "IMG_12 (2).png", 600, 400, 3);
  fake.fail_next(testing::FakeRoute::upload, testing::FakeFault{}, 1);
  shell::RecordingDesktop desktop;
  LogCapture log;
  AgentConfig cfg;
  cfg.watch = watch;
  cfg.event_id = 42;
  cfg.once = true;
  cfg.scan_interval = 0.2;
  cfg.batch_interval = 0.3;
  cfg.backoff_base = 0.2;
  cfg.opts.max_side = 400;
  cfg.db_path = dir / "_trevane.db";
  cfg.client =
      std::make_shared<service::KoviraClient>(fake.options().email, fake.options().password,
                                              fake.url(), fake.url(), fake.options().anon_key);
  Agent agent(std::move(cfg), desktop);
  EXPECT_EQ(agent.run(), 0);

  std::vector<EventKind> kinds;
  for (const auto& e : log.events())
    if (e.kind != EventKind::summary) kinds.push_back(e.kind);
  EXPECT_EQ(kinds,
            (std::vector<EventKind>{EventKind::detected, EventKind::developed, EventKind::retry,
                                    EventKind::uploaded, EventKind::analysed}));
  for (const auto& e : log.events()) {
    if (e.kind == EventKind::retry) {
      EXPECT_EQ(e.photo, "IMG_12 (2).png");
      EXPECT_EQ(e.detail.try_no, 1);
      EXPECT_EQ(e.detail.network, true);
      EXPECT_NEAR(e.detail.delay.value_or(0), 0.2, 1e-9);
    }
    if (e.kind == EventKind::uploaded) {
      EXPECT_EQ(e.photo, "IMG_12 (2).png");
      EXPECT_GT(e.detail.photo_id.value_or(0), 0);
    }
    if (e.kind == EventKind::analysed) {
      EXPECT_EQ(e.detail.count, 1);
    }
  }
  EXPECT_EQ(log.count_containing("↑ uploadée IMG_12 (2).jpg → photo "), 1);
  expect_lines_from_events(log);
}

}  // namespace
}  // namespace trevane::agent
