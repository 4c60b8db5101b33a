// The agent's service stages against the fake Kovira service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <set>
#include <thread>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "develop/image_io.hpp"
#include "log_capture.hpp"
#include "service/kovira_api.hpp"
#include "shell/recording_desktop.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "support/session_sql.hpp"
#include "support/image_files.hpp"
#include "support/kovira/fake_kovira.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeFault;
using testing::FakeKovira;
using testing::FakeRoute;
using namespace std::chrono_literals;

// The agent's configuration and the names given to hold() must use the same event, or the
// duplicate checks would look at another one.
constexpr std::int64_t EVENT = 42;

struct Bench {
  FakeKovira fake;
  testing::TempDir dir;
  fs::path watch = dir / "photos";
  shell::RecordingDesktop desktop;
  std::shared_ptr<service::KoviraClient> client =
      std::make_shared<service::KoviraClient>(fake.options().email, fake.options().password,
                                              fake.url(), fake.url(), fake.options().anon_key);

  // Answers on loopback take milliseconds: a short read time-out keeps the wait before an
  // unconfirmed photo is asked for on the event (twice the time-out) to seconds.
  Bench() {
    fs::create_directories(watch);
    read_timeout(3.0);
  }
  void read_timeout(double seconds) {
    service::ClientTestHooks hooks;
    hooks.read_timeout = seconds;
    client->set_test_hooks(std::move(hooks));
  }
  // A row waiting for its next try, whatever that try is.
  std::vector<std::string> claim_upload(Agent& a) {
    auto got = a.claim(PhotoStatus::developed, 1, false);
    return got.empty() ? a.claim(PhotoStatus::unconfirmed, 1, false) : got;
  }

  // Intervals are fractions of a second to keep the tests that run the loop short. The client is
  // copied into the configuration here, so replacing b.client only affects agents made afterwards.
  // Another db name gives an agent with no memory of earlier rows over the same watch folder.
  std::unique_ptr<Agent> agent(bool once = true, const std::string& db = "_trevane.db") {
    AgentConfig cfg;
    cfg.watch = watch;
    cfg.event_id = EVENT;
    cfg.opts.max_side = 400;
    cfg.once = once;
    cfg.db_path = dir / db;
    cfg.client = client;
    cfg.scan_interval = 0.2;
    cfg.batch_interval = 0.3;
    cfg.backoff_base = 0.2;
    return std::make_unique<Agent>(std::move(cfg), desktop);
  }

  // A row already developed into a real JPEG, as a previous run would have left it.
  void developed_row(Agent& a, const std::string& stem, int attempts = 0) {
    const fs::path out = watch / "_developed" / (stem + ".jpg");
    fs::create_directories(out.parent_path());
    testing::write_photo(out, 900, 600);
    testing::SessionSql(a.store().path()).run(
        "INSERT INTO photos (src, size, status, out, attempts, updated) VALUES (?, 1, "
        "'developed', ?, ?, 0)",
        {(watch / (stem + ".CR2")).string(), out.string(), static_cast<std::int64_t>(attempts)});
  }

  SqlRow row(Agent& a, const std::string& stem) {
    return testing::SessionSql(a.store().path()).all(
        "SELECT status, attempts, error, photo_id, next_try FROM photos WHERE src = ?",
        {(watch / (stem + ".CR2")).string()})[0];
  }
};

TEST(UploadRun, SinglePassSkipsHeldPhotosUploadsWithThumbnailsAndAnalyses) {
  Bench b;
  b.fake.hold(EVENT, {"IMG_2.jpg"});
  for (int i = 1; i <= 3; ++i)
    testing::write_photo(b.watch / ("IMG_" + std::to_string(i) + ".png"), 1200, 800, i);
  auto a = b.agent();
  EXPECT_EQ(a->run(), 0);

  const auto counts = a->store().counts();
  EXPECT_EQ(counts, (StatusCounts{{PhotoStatus::processed, 2}, {PhotoStatus::skipped_duplicate, 1}}));
  EXPECT_FALSE(fs::exists(b.watch / "_developed" / "IMG_2.jpg"));  // skipped before developing
  const auto uploads = b.fake.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    ASSERT_TRUE(u.thumbnail) << u.filename;
    EXPECT_EQ(*u.thumbnail_filename, fs::path(u.filename).stem().string() + ".webp");
    const auto thumb =
        develop::decode_webp(std::vector<std::uint8_t>(u.thumbnail->begin(), u.thumbnail->end()));
    EXPECT_EQ(thumb.image.width(), 400);  // the 400 px export fits 500 x 500 as it is
  }
  EXPECT_EQ(b.fake.processed().size(), 2u);
  ASSERT_EQ(b.desktop.notifications().size(), 1u);
  EXPECT_EQ(b.desktop.notifications()[0].title, "Terminé ✓");
  EXPECT_EQ(b.desktop.notifications()[0].message, "2 photo(s) en vente");
}

// After a session reset, photos already on the event are recognised even when their names
// travel escaped in the upload form; a name that merely looks like another's escaped form is a
// photo of its own, sent and found under its own name.
TEST(UploadRun, SessionResetSkipsPhotosWhoseNamesTravelEscaped) {
  Bench b;
  const std::vector<std::string> names = {"say \"cheese\".png", "say %22cheese%22.png",
                                          "finish\nline.png", "plain.png"};
  for (std::size_t i = 0; i < names.size(); ++i)
    testing::write_photo(b.watch / names[i], 300, 200, static_cast<int>(i));
  {
    auto first = b.agent();
    EXPECT_EQ(first->run(), 0);
    EXPECT_EQ(first->store().counts(), (StatusCounts{{PhotoStatus::processed, 4}}));
  }
  std::set<std::string> stored;
  for (const auto& u : b.fake.uploads()) stored.insert(u.filename);
  EXPECT_EQ(stored, (std::set<std::string>{"say %22cheese%22.jpg", "say %2522cheese%2522.jpg",
                                           "finish%0Aline.jpg", "plain.jpg"}));
  LogCapture log;
  auto again = b.agent(true, "reset.db");
  EXPECT_EQ(again->run(), 0);
  EXPECT_EQ(again->store().counts(), (StatusCounts{{PhotoStatus::skipped_duplicate, 4}}));
  EXPECT_EQ(b.fake.uploads().size(), 4u);
  EXPECT_EQ(log.count_containing("⏭ déjà sur l'event, ignorée : say \"cheese\".jpg"), 1);
}

// A RAW + JPEG pair is one photo on the event: uploaded once, or skipped whole when the event
// already holds its name.
TEST(UploadRun, PairIsUploadedOnceOrSkippedWhole) {
  Bench b;
  b.fake.hold(EVENT, {"HELD.jpg"});
  for (const char* stem : {"PAIR", "HELD"}) {
    testing::write_dng(b.watch / (std::string(stem) + ".dng"), testing::synthetic_photo(320, 240));
    testing::write_photo(b.watch / (std::string(stem) + ".jpg"), 320, 240);
  }
  auto a = b.agent();
  EXPECT_EQ(a->run(), 0);
  EXPECT_EQ(a->store().counts(),
            (StatusCounts{{PhotoStatus::processed, 1}, {PhotoStatus::skipped_duplicate, 3}}));
  ASSERT_EQ(b.fake.uploads().size(), 1u);
  EXPECT_EQ(b.fake.uploads()[0].filename, "PAIR.jpg");
  EXPECT_EQ(text_or(testing::SessionSql(a->store().path()).all("SELECT src FROM photos WHERE status = 'processed'")[0][0]),
            (b.watch / "PAIR.dng").string());
}

// The RAW chosen for a pair cannot be developed (a card cut the CR2 short; a DNG the decoder
// cannot read, as a GoPro's GPR renamed): the camera's JPEG of the same stem is developed and
// sent in its place instead of staying skipped as the same photo.
TEST(UploadRun, APairWhoseRawFailsIsSentFromItsJpeg) {
  Bench b;
  std::ofstream(b.watch / "A.CR2", std::ios::binary) << "II*\0 a CR2 cut short by the card";
  testing::write_dng(b.watch / "B.dng", testing::synthetic_photo(320, 240, 1));
  fs::resize_file(b.watch / "B.dng", 400);
  testing::write_photo(b.watch / "A.JPG", 320, 240, 2);
  testing::write_photo(b.watch / "B.jpg", 320, 240, 3);
  auto a = b.agent();
  EXPECT_EQ(a->run(), 1);  // the damaged RAWs stay in the review as failures
  std::map<std::string, std::string> statuses;
  for (const auto& r : testing::SessionSql(a->store().path()).all("SELECT src, status FROM photos"))
    statuses[fs::path(text_or(r[0])).filename().string()] = text_or(r[1]);
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"A.CR2", "error_dev"},
                                                          {"A.JPG", "processed"},
                                                          {"B.dng", "error_dev"},
                                                          {"B.jpg", "processed"}}));
  std::multiset<std::string> sent;
  for (const auto& u : b.fake.uploads()) sent.insert(u.filename);
  EXPECT_EQ(sent, (std::multiset<std::string>{"A.jpg", "B.jpg"}));
}

// An upload the service kept although its answer never came (the service stalled past the
// client's time-out) is found on the event before it is sent again.
// An upload the client gave up on while the slow service went on and stored it: the photo waits
// twice the read time-out from the start of its try, then the event is asked, and it is kept as
// received (never a duplicate, never sent again).
TEST(UploadTask, TimedOutUploadTheServiceKeptIsNotSentAgain) {
  Bench b;
  LogCapture log;
  b.read_timeout(0.5);
  auto a = b.agent();
  b.developed_row(*a, "A");
  b.fake.fail_next(FakeRoute::upload, FakeFault::stalled(1500ms));
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  a->upload_task(a->claim(PhotoStatus::developed, 1, false).at(0));
  EXPECT_EQ(text_or(b.row(*a, "A")[0]), "unconfirmed");
  EXPECT_GE(real_or(b.row(*a, "A")[4]), started + 1.0);  // not asked for before then
  EXPECT_TRUE(a->claim(PhotoStatus::unconfirmed, 1, true).empty());
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (b.fake.uploads().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(b.fake.uploads().size(), 1u);  // the service finished it after the client left

  a->upload_task(a->claim(PhotoStatus::unconfirmed, 1, false).at(0));
  EXPECT_EQ(text_or(b.row(*a, "A")[0]), "received_without_id");
  EXPECT_EQ(b.fake.uploads().size(), 1u);
  EXPECT_EQ(b.fake.count(FakeRoute::upload), 1u);
  EXPECT_EQ(log.count_containing("↑ A.jpg envoyée sans accusé de réception — lance son analyse "
                                 "depuis le tableau de bord"),
            1);
  EXPECT_EQ(log.count_containing("déjà sur l'event"), 0);
  EXPECT_NE(a->summary().find("1 envoyée sans accusé de réception"), std::string::npos);
}

// The service keeps the photo and its answer is lost: a 500, a 200 that is not JSON, an answer
// later than the read time-out, a connection cut before the answer. The photo is accepted once,
// is kept as received without an id, and the run says so; the same faults without the photo
// kept send it again. The other photo of the folder goes on sale as usual.
TEST(UploadRun, AnswersLostAfterTheServiceKeptThePhotoNeverSendItTwice) {
  struct Case {
    const char* what;
    FakeFault fault;
    PhotoStatus ends;
  } cases[] = {
      {"500 after storing", FakeFault::json(500, {{"detail", "boom"}}).after_serving(),
       PhotoStatus::received_without_id},
      {"not JSON after storing", FakeFault::text(200, "<html>OK</html>").after_serving(),
       PhotoStatus::received_without_id},
      {"stall after storing", FakeFault::stalled(2500ms).after_serving(),
       PhotoStatus::received_without_id},
      {"cut after storing", FakeFault::cut_connection().after_serving(),
       PhotoStatus::received_without_id},
      {"500, nothing stored", FakeFault::json(500, {{"detail", "boom"}}), PhotoStatus::processed},
      // Stored after the client gave up (1 s) but before the event is asked (2 s after the try).
      {"stall, stored late", FakeFault::stalled(1300ms), PhotoStatus::received_without_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.read_timeout(1.0);
    LogCapture log;
    testing::write_photo(b.watch / "A.png", 600, 400, 1);
    testing::write_photo(b.watch / "B.png", 600, 400, 2);
    // The first upload to arrive is A's: B waits for its turn behind it.
    b.fake.fail_next(FakeRoute::upload, c.fault);
    auto a = b.agent();
    EXPECT_EQ(a->run(), 0);
    std::map<std::string, int> accepted;
    for (const auto& u : b.fake.uploads()) ++accepted[u.filename];
    EXPECT_EQ(accepted, (std::map<std::string, int>{{"A.jpg", 1}, {"B.jpg", 1}}));
    const auto counts = a->store().counts();
    const int received = count_of(counts, PhotoStatus::received_without_id);
    EXPECT_EQ(received + count_of(counts, PhotoStatus::processed), 2);
    EXPECT_EQ(received, c.ends == PhotoStatus::received_without_id ? 1 : 0);
    EXPECT_EQ(count_of(counts, PhotoStatus::skipped_duplicate), 0);
    if (received) {
      EXPECT_GE(log.count_containing("1 envoyée sans accusé de réception — lance son analyse "
                                     "depuis le tableau de bord"),
                1);
    }
  }
}

// Photo tools rename files and cards get copied twice: a source whose content this folder
// already sent (or is sending right now) is the same photo under another name, not a new sale.
// A different photo is still sent, whatever its name.
TEST(UploadRun, ARenamedOrCopiedPhotoIsNotSoldAgain) {
  Bench b;
  LogCapture log;
  testing::write_photo(b.watch / "A.png", 600, 400, 1);
  testing::write_photo(b.watch / "B.png", 600, 400, 2);
  EXPECT_EQ(b.agent()->run(), 0);
  ASSERT_EQ(b.fake.uploads().size(), 2u);

  fs::rename(b.watch / "A.png", b.watch / "A_renommée.png");
  fs::copy_file(b.watch / "B.png", b.watch / "B copie.png");
  testing::write_photo(b.watch / "C.png", 600, 400, 3);
  // Two copies of one new photo arriving together, developed side by side.
  testing::write_photo(b.watch / "D.png", 600, 400, 4);
  fs::copy_file(b.watch / "D.png", b.watch / "D bis.png");
  auto again = b.agent();
  EXPECT_EQ(again->run(), 0);
  std::set<std::string> sent;
  for (const auto& u : b.fake.uploads()) EXPECT_TRUE(sent.insert(u.filename).second) << u.filename;
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent.count("A.jpg") && sent.count("B.jpg") && sent.count("C.jpg"));
  EXPECT_EQ(sent.count("D.jpg") + sent.count("D bis.jpg"), 1u);
  EXPECT_EQ(again->store().counts(),
            (StatusCounts{{PhotoStatus::processed, 4}, {PhotoStatus::skipped_duplicate, 3}}));
  EXPECT_EQ(log.count_containing("⏭ même photo que A.png, ignorée : A_renommée.png"), 1);
  EXPECT_EQ(log.count_containing("⏭ même photo que B.png, ignorée : B copie.png"), 1);
  EXPECT_EQ(log.count_containing("⏭ même photo que D"), 1);
}

// A crash between the service accepting a photo and the row's update leaves the row "developed":
// the next run finds the name on the event and does not send it again.
// Exports emptied or cut short after a dry run (a full disk, a power cut, an editor) are developed
// again before they leave: the service only ever receives whole JPEGs, each with its thumbnail.
TEST(UploadRun, AnEmptiedOrCutExportIsDevelopedAgainBeforeItLeaves) {
  Bench b;
  for (int i = 1; i <= 3; ++i)
    testing::write_photo(b.watch / ("IMG_" + std::to_string(i) + ".png"), 1200, 800, i);
  {
    AgentConfig cfg;
    cfg.watch = b.watch;
    cfg.opts.max_side = 400;
    cfg.once = true;
    cfg.db_path = b.dir / "_trevane.db";
    cfg.scan_interval = 0.2;
    Agent dry(std::move(cfg), b.desktop);
    EXPECT_EQ(dry.run(), 0);
  }
  const fs::path emptied = b.watch / "_developed" / "IMG_1.jpg";
  const fs::path cut = b.watch / "_developed" / "IMG_2.jpg";
  fs::resize_file(emptied, 0);
  fs::resize_file(cut, fs::file_size(cut) / 2);

  LogCapture logs;
  auto a = b.agent();
  EXPECT_EQ(a->run(), 0);
  EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::processed, 3}}));
  EXPECT_EQ(logs.count_containing(std::string("IMG_1.png : ") + INCOMPLETE_EXPORT_TEXT), 1);
  EXPECT_EQ(logs.count_containing(std::string("IMG_2.png : ") + INCOMPLETE_EXPORT_TEXT), 1);
  const auto uploads = b.fake.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& u : uploads) {
    EXPECT_TRUE(u.thumbnail) << u.filename;
    const auto decoded =
        develop::decode_jpeg(std::vector<std::uint8_t>(u.file.begin(), u.file.end()));
    EXPECT_EQ(decoded.image.width(), 400) << u.filename;
  }
  EXPECT_TRUE(develop::is_whole_jpeg(emptied));
  EXPECT_TRUE(develop::is_whole_jpeg(cut));
}

// A crash between the service accepting a photo and the row's update leaves the row "developed":
// the next run finds the name on the event and does not send it again.
TEST(UploadRun, StartUpChecksDevelopedRowsAgainstTheEvent) {
  Bench b;
  // Holding the name while the row still says developed reproduces the state such a crash leaves.
  b.fake.hold(EVENT, {"SENT.jpg"});
  auto a = b.agent();
  b.developed_row(*a, "SENT");
  b.developed_row(*a, "FRESH");
  // No source photo is in the watch folder: the run works from the two rows already in the
  // database.
  EXPECT_EQ(a->run(), 0);
  EXPECT_EQ(text_or(b.row(*a, "SENT")[0]), "skipped_duplicate");
  EXPECT_EQ(text_or(b.row(*a, "FRESH")[0]), "processed");
  ASSERT_EQ(b.fake.uploads().size(), 1u);
  EXPECT_EQ(b.fake.uploads()[0].filename, "FRESH.jpg");
}

TEST(UploadRun, ANameThatIsNotUtf8FailsThatPhotoAlone) {
  Bench b;
  testing::write_photo(b.watch / "IMG_1.jpg", 600, 400, 1);
  testing::write_photo(b.watch / "IMG_\xE9t\xE9.jpg", 600, 400, 2);  // Latin-1 bytes
  testing::write_photo(b.watch / "IMG_3.jpg", 600, 400, 3);
  auto a = b.agent();
  EXPECT_EQ(a->run(), 1);
  EXPECT_EQ(a->store().counts(),
            (StatusCounts{{PhotoStatus::error_upload, 1}, {PhotoStatus::processed, 2}}));
  const auto failed = testing::SessionSql(a->store().path()).all("SELECT src, error FROM photos WHERE status = 'error_upload'");
  EXPECT_EQ(fs::path(text_or(failed[0][0])).filename(), "IMG_\xE9t\xE9.jpg");
  EXPECT_NE(text_or(failed[0][1]).find("non UTF-8"), std::string::npos);
  EXPECT_EQ(b.fake.uploads().size(), 2u);
}

TEST(UploadTask, BackOffThenGiveUpRules) {
  struct Case {
    const char* stem;
    int attempts_before;
    std::vector<FakeFault> faults;
    std::size_t tries;
    const char* status;
    int attempts_after;
    FakeRoute route = FakeRoute::upload;
  } cases[] = {
      {"net_twice",
       0,
       {FakeFault::cut_connection(), FakeFault::cut_connection()},
       3,
       "uploaded",
       2},
      {"too_large",
       0,
       {FakeFault::json(413, {{"detail", "Fichier trop gros"}})},
       1,
       "error_upload",
       0},
      // A server error may come after the photo was kept: the event is asked before a new try.
      {"ninth", 8, {FakeFault::json(503, {{"detail", "maintenance"}})}, 1, "unconfirmed", 9},
      {"tenth", 9, {FakeFault::json(503, {{"detail", "maintenance"}})}, 1, "error_upload", 9},
      // The authentication server down for a moment: the photo waits, it is not given up.
      {"auth_down",
       0,
       {FakeFault::text(503, "<html>Service Unavailable</html>")},
       2,
       "uploaded",
       1,
       FakeRoute::password_grant},
  };
  for (const auto& c : cases) {
    Bench b;
    auto a = b.agent();
    b.developed_row(*a, c.stem, c.attempts_before);
    for (const auto& f : c.faults) b.fake.fail_next(c.route, f);
    const std::string src = (b.watch / (std::string(c.stem) + ".CR2")).string();
    for (std::size_t k = 0; k < c.tries; ++k) {
      const auto claimed = b.claim_upload(*a);
      if (claimed.empty()) break;
      a->upload_task(claimed[0]);
    }
    const SqlRow r = b.row(*a, c.stem);
    EXPECT_EQ(text_or(r[0]), c.status) << c.stem;
    EXPECT_EQ(int_or(r[1]), c.attempts_after) << c.stem;
    if (std::string(c.status) == "uploaded") {
      EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[2])) << "error cleared";
      EXPECT_GT(int_or(r[3]), 0);
    } else {
      EXPECT_FALSE(text_or(r[2]).empty()) << c.stem;
    }
    if (std::string(c.stem) == "ninth") {
      EXPECT_GT(real_or(r[4]), 0.0);
    }
    EXPECT_EQ(b.fake.uploads().size(), std::string(c.status) == "uploaded" ? 1u : 0u);
  }
}

// "Réessayer les erreurs" on an upload given up at its tenth try: when that try had no usable
// answer the photo may be on the event, so it is asked for there before anything is sent; a try
// the service refused outright is simply sent again.
TEST(UploadTask, RetriedUploadErrorAsksTheEventWhenItsLastTryWasUnconfirmed) {
  struct Case {
    const char* stem;
    FakeFault last_try;
    PhotoStatus after_retry;
    PhotoStatus ends;
    std::size_t accepted;
    std::size_t asked;
  } cases[] = {
      {"kept_500", FakeFault::json(500, {{"detail", "boom"}}).after_serving(),
       PhotoStatus::unconfirmed, PhotoStatus::received_without_id, 1, 1},
      {"lost_500", FakeFault::json(500, {{"detail", "boom"}}), PhotoStatus::unconfirmed,
       PhotoStatus::uploaded, 1, 1},
      {"refused_413", FakeFault::json(413, {{"detail", "Fichier trop gros"}}),
       PhotoStatus::developed, PhotoStatus::uploaded, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    Bench b;
    auto a = b.agent();
    b.developed_row(*a, c.stem, 9);
    b.fake.fail_next(FakeRoute::upload, c.last_try);
    a->upload_task(b.claim_upload(*a).at(0));
    const std::string src = (b.watch / (std::string(c.stem) + ".CR2")).string();
    ASSERT_EQ(a->store().photo(src)->status, PhotoStatus::error_upload);
    b.fake.clear_requests();

    EXPECT_EQ(a->store().retry_errors(), 1);
    EXPECT_EQ(a->store().photo(src)->status, c.after_retry);
    a->upload_task(b.claim_upload(*a).at(0));
    EXPECT_EQ(a->store().photo(src)->status, c.ends);
    EXPECT_EQ(b.fake.uploads().size(), c.accepted);
    EXPECT_EQ(b.fake.count(FakeRoute::check_duplicates), c.asked);
  }
}

// An answer the client cannot read (the photo may well be stored) and a developed file that
// vanished are failures like any other: counted, delayed, one line each, given up at the tenth.
TEST(UploadTask, FailuresOutsideServiceErrorsAreCountedAndBounded) {
  struct Case {
    const char* stem;
    int attempts_before;
    std::optional<FakeFault> fault;  // absent: the developed file is removed instead
    const char* status;
    int attempts_after;
    const char* line;
    const char* error;
  } cases[] = {
      {"not_json", 0, FakeFault::text(200, "<html>Merci !</html>"), "unconfirmed", 1,
       "↻ upload not_json.jpg raté (", "pas du JSON"},
      {"no_id", 0, FakeFault::json(200, {{"ok", true}}), "unconfirmed", 1,
       "↻ upload no_id.jpg raté (", "sans id"},
      {"no_id_tenth", 9, FakeFault::json(200, {{"id", "abc"}}), "error_upload", 9,
       "✗ ABANDON upload no_id_tenth.jpg : ", "sans id"},
      {"vanished", 0, std::nullopt, "developed", 1,
       "⚠ upload vanished.jpg interrompu : ", "lecture impossible"},
      {"vanished_tenth", 9, std::nullopt, "error_upload", 9,
       "✗ ABANDON upload vanished_tenth.jpg : ", "lecture impossible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    Bench b;
    LogCapture log;
    auto a = b.agent();
    b.developed_row(*a, c.stem, c.attempts_before);
    if (c.fault)
      b.fake.fail_next(FakeRoute::upload, *c.fault);
    else
      fs::remove(b.watch / "_developed" / (std::string(c.stem) + ".jpg"));
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    a->upload_task(a->claim(PhotoStatus::developed, 1, false).at(0));

    const SqlRow r = b.row(*a, c.stem);
    EXPECT_EQ(text_or(r[0]), c.status);
    EXPECT_EQ(int_or(r[1]), c.attempts_after);
    EXPECT_NE(text_or(r[2]).find(c.error), std::string::npos) << text_or(r[2]);
    if (std::string(c.status) != "error_upload") {
      EXPECT_GT(real_or(r[4]), before);
    }
    EXPECT_EQ(b.fake.count(FakeRoute::upload), c.fault ? 1u : 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(c.line), std::string::npos) << log.lines()[0];
    // Only the network and the service make the page warn of an unstable connection.
    EXPECT_EQ(log.count_containing("retente dans"), c.fault && c.attempts_before < 9 ? 1 : 0);
    EXPECT_EQ(b.desktop.notifications().size(), c.attempts_before == 9 ? 1u : 0u);
  }
}

// The running loop counts every try of an answer it cannot read: each upload the service saw is
// an attempt on the row and one log line, however fast the ticks go.
TEST(UploadRun, UnreadableSuccessIsNotSentAtEveryTick) {
  Bench b;
  LogCapture log;
  auto a = b.agent(false);
  b.developed_row(*a, "IMG_0412");
  b.fake.fail_next(FakeRoute::upload, FakeFault::text(200, "<html>OK</html>"), 1000);
  std::thread runner([&] { a->run(); });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (b.fake.count(FakeRoute::upload) < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  a->request_stop();
  runner.join();
  a.reset();  // joins an upload still running, so its try is recorded
  const auto tries = b.fake.count(FakeRoute::upload);
  EXPECT_GE(tries, 3u);
  const auto rows = testing::SessionSql(b.dir / "_trevane.db").all("SELECT status, attempts FROM photos");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_or(rows[0][0]), "unconfirmed");  // its answers never said what became of it
  EXPECT_EQ(int_or(rows[0][1]), static_cast<std::int64_t>(tries));
  EXPECT_EQ(static_cast<std::size_t>(log.count_containing("↻ upload IMG_0412.jpg raté")), tries);
}

// A whole JPEG whose pixels the thumbnail's decoder refuses (its coded data damaged between
// intact markers) still leaves, without a thumbnail, and the log says so once.
TEST(UploadTask, UnreadableThumbnailStillUploads) {
  LogCapture log;
  Bench b;
  auto a = b.agent();
  b.developed_row(*a, "odd");
  const fs::path odd = b.watch / "_developed" / "odd.jpg";
  std::string bytes;
  {
    std::ifstream in(odd, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t scan = bytes.find("\xff\xda");
  ASSERT_NE(scan, std::string::npos);
  for (std::size_t at = scan + (bytes.size() - scan) / 3; at + 4 < bytes.size() - 2; at += 97)
    bytes.replace(at, 4, "\xff\xd3\xff\xd6");
  std::ofstream(odd, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(develop::is_whole_jpeg(odd));
  ASSERT_FALSE(make_thumbnail(odd));
  a->upload_task(a->claim(PhotoStatus::developed, 1, false)[0]);
  EXPECT_EQ(text_or(b.row(*a, "odd")[0]), "uploaded");
  ASSERT_EQ(b.fake.uploads().size(), 1u);
  EXPECT_FALSE(b.fake.uploads()[0].thumbnail);
  EXPECT_EQ(log.count_containing("⚠ odd.jpg : vignette impossible (Image illisible"), 1);
}

TEST(TriggerAnalysis, BatchesOfTwentyLowestIdsFirst) {
  Bench b;
  auto a = b.agent();
  for (int i = 0; i < 45; ++i)
    testing::SessionSql(a->store().path()).run(
        "INSERT INTO photos (src, size, status, photo_id, updated) VALUES (?, 1, 'uploaded', ?, 0)",
        {"/p/" + std::to_string(i) + ".jpg", static_cast<std::int64_t>(500 - i)});
  std::vector<std::size_t> sizes;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(a->trigger_analysis());
    sizes.push_back(b.fake.processed().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 40, 45}));
  const auto first = b.fake.requests(FakeRoute::process_selected)[0];
  EXPECT_EQ(nlohmann::json::parse(first.body).front(), 456);  // 500 - 44, the lowest
  EXPECT_TRUE(a->trigger_analysis());  // nothing left: success without a request
  EXPECT_EQ(b.fake.count(FakeRoute::process_selected), 3u);
}

TEST(UploadRun, OutageMakesPhotosWaitThenLeaveOnce) {
  Bench b;
  auto a = b.agent(false);
  for (int i = 0; i < 4; ++i) b.developed_row(*a, "OUT_" + std::to_string(i));
  // Their first try comes after the start-up sign-in, which needs the service.
  testing::SessionSql(a->store().path()).run(
      "UPDATE photos SET next_try = ?",
      {std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
       1.0});
  std::thread runner([&] { a->run(); });
  while (b.fake.count(FakeRoute::check_duplicates) == 0) std::this_thread::sleep_for(5ms);
  b.fake.go_down();
  // Wait, however slow the machine, until every photo has failed at least twice.
  double max_next_try = 0;
  int min_attempts = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (min_attempts < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    min_attempts = 1 << 30;
    for (const auto& r : testing::SessionSql(a->store().path()).all("SELECT status, attempts, next_try FROM photos")) {
      // Unconfirmed only while a try is on its way: a refused connection sent nothing.
      EXPECT_TRUE(text_or(r[0]) == "developed" || text_or(r[0]) == "unconfirmed") << text_or(r[0]);
      min_attempts = std::min<int>(min_attempts, static_cast<int>(int_or(r[1])));
      max_next_try = std::max(max_next_try, real_or(r[2]));
    }
  }
  const int max_attempts = min_attempts;
  EXPECT_GE(max_attempts, 2);
  EXPECT_GT(max_next_try, 0.0);
  b.fake.come_back();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end &&
         a->store().counts() != StatusCounts{{PhotoStatus::processed, 4}})
    std::this_thread::sleep_for(50ms);
  a->request_stop();
  runner.join();
  EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::processed, 4}}));
  EXPECT_EQ(b.fake.uploads().size(), 4u);  // none twice
}

// At the venue the network comes and goes: a service out of reach when the run starts (refused
// connections, a token endpoint answering 503, an event check that stalls past the read
// time-out) does not stop it. Photos are developed at once, uploads wait, and once sign-in and
// the event check go through every photo is sent once.
TEST(UploadRun, AServiceOutOfReachAtStartDevelopsAtOnceAndSendsWhenItAnswers) {
  struct Case {
    const char* what;
    std::function<void(FakeKovira&)> break_it, mend_it;
  } cases[] = {
      {"connection refused", [](FakeKovira& f) { f.go_down(); },
       [](FakeKovira& f) { f.come_back(); }},
      {"503 on the token endpoint",
       [](FakeKovira& f) {
         f.fail_next(FakeRoute::password_grant, FakeFault::json(503, {{"msg", "maintenance"}}),
                     1000);
       },
       [](FakeKovira& f) { f.clear_faults(FakeRoute::password_grant); }},
      {"stalled event check",
       [](FakeKovira& f) {
         f.fail_next(FakeRoute::check_duplicates, FakeFault::stalled(3000ms), 1000);
       },
       [](FakeKovira& f) { f.clear_faults(FakeRoute::check_duplicates); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.read_timeout(1.0);
    for (int i = 1; i <= 2; ++i)
      testing::write_photo(b.watch / ("IMG_" + std::to_string(i) + ".png"), 600, 400, i);
    c.break_it(b.fake);
    LogCapture log;
    auto a = b.agent();
    std::optional<int> status;
    std::thread runner([&] { status = a->run(); });
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (log.count_containing("✦ développée") < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count_containing("✦ développée"), 2);
    EXPECT_GE(log.count_containing("⚠ service injoignable"), 1);
    EXPECT_EQ(b.fake.uploads().size(), 0u);  // uploads wait for the service
    c.mend_it(b.fake);
    runner.join();  // a single pass: it ends once both photos are on sale
    EXPECT_EQ(status, 0);
    EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::processed, 2}}));
    EXPECT_EQ(b.fake.uploads().size(), 2u);
    EXPECT_EQ(log.count_containing("Connecté — event 42 accessible"), 1);
  }
}

// A refusal cannot change by waiting: a forbidden event ends the run with its message, whether
// it comes at the start or when the service answers again after an outage.
TEST(UploadRun, AForbiddenEventEndsTheRunEvenAfterAnOutage) {
  for (const bool outage_first : {false, true}) {
    SCOPED_TRACE(outage_first ? "after an outage" : "at the start");
    Bench b;
    testing::write_photo(b.watch / "A.png", 600, 400);
    if (outage_first)
      b.fake.fail_next(FakeRoute::password_grant, FakeFault::json(503, {{"msg", "down"}}), 2);
    b.fake.fail_next(FakeRoute::check_duplicates, FakeFault::json(403, {{"detail", "interdit"}}),
                     1);
    auto a = b.agent();
    try {
      a->run();
      ADD_FAILURE() << "the run went on";
    } catch (const service::ApiError& e) {
      EXPECT_EQ(e.status, 403);
    }
    EXPECT_EQ(b.fake.uploads().size(), 0u);
  }
}

TEST(UploadRun, RefusedSignInEndsTheRunBeforeScanning) {
  Bench b;
  testing::write_photo(b.watch / "A.jpg", 300, 200);
  // Replaced before b.agent() copies it, so the agent signs in with the wrong password.
  b.client = std::make_shared<service::KoviraClient>(
      b.fake.options().email, "mauvais", b.fake.url(), b.fake.url(), b.fake.options().anon_key);
  auto a = b.agent();
  EXPECT_THROW(a->run(), service::ApiError);
  // A.jpg is in the folder but has no row, so the scan never took place.
  EXPECT_TRUE(a->store().counts().empty());
  // The exception must not leave the computer kept awake.
  EXPECT_FALSE(b.desktop.awake());
}

TEST(UploadRun, SinglePassGivesUpOnAnUnavailableAnalysis) {
  Bench b;
  testing::write_photo(b.watch / "A.jpg", 300, 200);
  b.fake.fail_next(FakeRoute::process_selected, FakeFault::json(503, {{"detail", "IA en panne"}}),
                   100);
  auto a = b.agent();
  EXPECT_EQ(a->run(), 0);
  EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::uploaded, 1}}));
  EXPECT_GE(b.fake.count(FakeRoute::process_selected), 3u);
}

}  // namespace
}  // namespace trevane::agent
