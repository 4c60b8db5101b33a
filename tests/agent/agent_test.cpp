#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "agent/log.hpp"
#include "develop/image_io.hpp"
#include "log_capture.hpp"
#include "shell/recording_desktop.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "support/session_sql.hpp"
#include "support/image_files.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testing::TempDir dir;
  fs::path watch = dir / "photos";
  shell::RecordingDesktop desktop;
  Fixture() { fs::create_directories(watch); }

  // A scan interval of 0 lets two scans in a row judge stability, which the scan tests rely on;
  // the stability tests give a real interval.
  std::unique_ptr<Agent> agent(bool once = true, develop::DevelopOptions opts = fast_options(),
                               double scan_interval = 0) {
    AgentConfig cfg;
    cfg.watch = watch;
    cfg.event_id = 7;
    cfg.opts = opts;
    cfg.once = once;
    cfg.scan_interval = scan_interval;
    // The session folder sits beside the watched one, so the database files are not among the
    // entries a scan looks at.
    cfg.db_path = dir / "session" / "_trevane.db";
    fs::create_directories(cfg.db_path.parent_path());
    return std::make_unique<Agent>(std::move(cfg), desktop);
  }

  static develop::DevelopOptions fast_options() {
    develop::DevelopOptions o;
    o.max_side = 400;
    return o;
  }

  std::map<std::string, std::string> statuses(Agent& a) {
    std::map<std::string, std::string> out;
    for (const auto& r : testing::SessionSql(a.store().path()).all("SELECT src, status FROM photos"))
      out[fs::path(text_or(r[0])).filename().string()] = text_or(r[1]);
    return out;
  }
};

// Number texts keep a ".0" on whole values and enough digits to read back to the same double,
// which is why 0.1 + 0.2 shows its rounding error. 1e16 and 1e-5 take the exponent form, while 1e6
// and -0.00012 stay plain.
TEST(LogLine, FormatAndNumberTexts) {
  EXPECT_EQ(format_log_line(9, 5, 7, "✦ développée A.jpg (3.41 s)"),
            "09:05:07 · ✦ développée A.jpg (3.41 s)");
  EXPECT_EQ(float_text(3.41), "3.41");
  EXPECT_EQ(float_text(2.0), "2.0");
  EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(float_text(1.2), "1.2");
  EXPECT_EQ(float_text(1e6), "1000000.0");
  EXPECT_EQ(float_text(-0.00012), "-0.00012");
  EXPECT_EQ(float_text(1e-5), "1e-05");
  EXPECT_EQ(float_text(1e16), "1e+16");
  EXPECT_EQ(float_text(0.0), "0.0");
  // Cut by characters, not bytes: each é takes two bytes in UTF-8, so a limit of 2 keeps four
  // bytes here.
  EXPECT_EQ(cut_chars("ééé", 2), "éé");
  EXPECT_EQ(cut_chars(std::string(400, 'x'), 300).size(), 300u);
}

TEST(Store, SharesTheFileWithReaders) {
  testing::TempDir dir;
  const fs::path db = dir / "_trevane.db";
  Store store(db);
  EXPECT_EQ(text_or(testing::SessionSql(db).all("PRAGMA journal_mode")[0][0]), "wal");

  // A reader on its own connection beside a busy writer never sees "database is locked".
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) store.add_detected("/p/" + std::to_string(i) + ".jpg", 1);
    done = true;
  });
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(reader, 5000);
  int reads = 0;
  while (!done || reads < 5) {
    ASSERT_EQ(sqlite3_exec(reader, "SELECT COUNT(*) FROM photos", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(reader);
    ++reads;
  }
  writer.join();
  sqlite3_close(reader);
}

TEST(Scan, AcceptsOnlyStableEligibleFilesOnce) {
  Fixture f;
  auto a = f.agent();
  testing::write_photo(f.watch / "A.jpg", 64, 48);
  // None of the entries from here to the subfolder may be accepted: an empty file, a leading dot,
  // a leading underscore, a .tif extension and a photo one level down.
  std::ofstream(f.watch / "empty.jpg").close();
  testing::write_photo(f.watch / ".hidden.jpg", 64, 48);
  testing::write_photo(f.watch / "_tmp.jpg", 64, 48);
  testing::write_photo(f.watch / "notes.tif", 64, 48);
  fs::create_directories(f.watch / "sub");
  testing::write_photo(f.watch / "sub" / "deep.jpg", 64, 48);
  {
    std::ofstream grow(f.watch / "growing.CR2", std::ios::binary);
    grow << std::string(1000, 'r');
  }
  EXPECT_EQ(a->scan_once(), 0);  // first sight: nothing is stable yet
  // The size goes from 1000 to 1500 bytes, so the sighting made by the first scan no longer
  // counts.
  std::ofstream(f.watch / "growing.CR2", std::ios::binary | std::ios::app) << std::string(500, 'r');
  EXPECT_EQ(a->scan_once(), 1);  // A.jpg; growing.CR2 changed size
  EXPECT_EQ(a->scan_once(), 1);  // growing.CR2, the first scan after it stopped
  EXPECT_EQ(a->scan_once(), 0);
  EXPECT_EQ(f.statuses(*a),
            (std::map<std::string, std::string>{{"A.jpg", "pending"}, {"growing.CR2", "pending"}}));
  // Deleted and copied again: never accepted twice.
  fs::remove(f.watch / "A.jpg");
  // This scan sees the folder without the file, and the new copy differs in size and content. The
  // last scan would be the accepting one if the existing row did not block its path.
  a->scan_once();
  testing::write_photo(f.watch / "A.jpg", 80, 60, 5);
  a->scan_once();
  EXPECT_EQ(a->scan_once(), 0);
}

// Two sightings of the same size and time are not enough when they are close together: the file
// must have kept them for a whole scan interval.
TEST(Scan, StabilityNeedsAWholeScanIntervalBetweenSightings) {
  // With an interval of 0.4 s, the scans fall at about 0, 0, 0.25 and 0.45 s after the first
  // sighting, and the last alone is late enough.
  Fixture f;
  auto a = f.agent(true, Fixture::fast_options(), 0.4);
  testing::write_photo(f.watch / "A.jpg", 64, 48);
  EXPECT_EQ(a->scan_once(), 0);
  EXPECT_EQ(a->scan_once(), 0);  // back to back, as the start-up scans and the loop's first
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(a->scan_once(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a->scan_once(), 1);  // unchanged since its first sighting 0.45 s ago
  // A change restarts the interval from the scan that saw it.
  testing::write_photo(f.watch / "B.jpg", 64, 48);
  a->scan_once();
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  // The old size had already lasted 0.45 s, so a scan that compared times without noticing the ten
  // added bytes would accept B.jpg here.
  std::ofstream(f.watch / "B.jpg", std::ios::binary | std::ios::app) << std::string(10, 'x');
  EXPECT_EQ(a->scan_once(), 0);
  EXPECT_EQ(a->scan_once(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(a->scan_once(), 1);
}

// A photo still being copied in small bursts when the agent starts is taken only once complete.
TEST(Run, PhotoBeingCopiedAtStartIsTakenWhole) {
  Fixture f;
  LogCapture log;
  // Written outside the watched folder first, so the copier can feed the finished bytes in piece
  // by piece.
  testing::write_photo(f.dir / "whole.jpg", 640, 480, 3);
  std::string bytes;
  {
    std::ifstream in(f.dir / "whole.jpg", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto a = f.agent(false, Fixture::fast_options(), 0.5);
  std::atomic<bool> copied{false};
  std::thread copier([&] {
    std::ofstream out(f.watch / "IMG_1.jpg", std::ios::binary);
    // Rounding up gives at most 40 pieces, so the copy lasts about 2.4 s, several scan intervals,
    // while each 60 ms pause is far below the 0.5 s a file must stay unchanged.
    const std::size_t chunk = bytes.size() / 40 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      out.write(bytes.data() + at,
                static_cast<std::streamsize>(std::min(chunk, bytes.size() - at)));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    copied = true;
  });
  std::thread stopper([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the line of a developed photo or of a failed one; the 60 s limit requests the stop
    // even if neither appears.
    while (log.count_containing("IMG_1.jpg (") + log.count_containing("développement IMG_1") == 0 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->request_stop();
  });
  a->run();
  copier.join();
  stopper.join();
  EXPECT_TRUE(copied);
  EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"IMG_1.jpg", "developed"}}));
  EXPECT_EQ(log.count_containing("✗ ERREUR"), 0);
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The files already in the folder are developed while the stability wait runs. One that is
// rewritten after its development ahead (a card copied again over it) must come out of its new
// content, the unchanged one out of the development made ahead; no temporary output stays behind.
TEST(Run, FilesDevelopedAheadOfTheStabilityWaitComeOutOfTheirFinalContent) {
  Fixture f;
  testing::write_photo(f.watch / "a.jpg", 640, 480, 3);
  testing::write_photo(f.watch / "b.jpg", 640, 480, 4);
  auto a = f.agent(true, Fixture::fast_options(), 1.0);
  const fs::path out = default_out_dir(f.watch);
  std::atomic<bool> rewritten{false};
  std::thread rewriter([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (fs::directory_iterator it(out, ec), stop; !ec && it != stop; it.increment(ec))
        if (it->path().filename().string().find("-ahead-b.jpg") != std::string::npos) {
          testing::write_photo(f.watch / "b.jpg", 600, 400, 5);
          rewritten = true;
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  a->run();
  rewriter.join();
  ASSERT_TRUE(rewritten) << "b.jpg was never developed ahead";
  EXPECT_EQ(f.statuses(*a),
            (std::map<std::string, std::string>{{"a.jpg", "developed"}, {"b.jpg", "developed"}}));
  for (const char* name : {"a", "b"}) {
    const fs::path again = f.dir / (std::string(name) + "_again.jpg");
    framing::develop_file(f.watch / (std::string(name) + ".jpg"), again, Fixture::fast_options());
    EXPECT_TRUE(file_bytes(out / (std::string(name) + ".jpg")) == file_bytes(again))
        << name << ".jpg is not the development of its final content";
  }
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_NE(e.path().filename().string().rfind(".trevane-", 0), 0u) << e.path();

  // Taken up again, the folder holds nothing left to develop: nothing is developed ahead.
  a.reset();
  auto again = f.agent(true, Fixture::fast_options(), 1.0);
  std::atomic<bool> running{true}, developed_ahead{false};
  std::thread watcher([&] {
    while (running) {
      std::error_code ec;
      for (fs::directory_iterator it(out, ec), stop; !ec && it != stop; it.increment(ec))
        if (it->path().filename().string().find("-ahead-") != std::string::npos)
          developed_ahead = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  again->run();
  running = false;
  watcher.join();
  EXPECT_FALSE(developed_ahead);
}

// A copy that pauses long enough to be taken half-written fails its development; once the copy
// goes on and the file is stable again it is taken again, whether the run is still watching or
// a later run finds it completed. An unchanged failure stays as it is.
TEST(Run, AFileThatChangesAfterItFailedIsTakenAgain) {
  Fixture f;
  // Three different photos: identical ones would be one photo.
  std::map<std::string, std::string> photos;
  unsigned seed = 3;
  for (const char* name : {"LATER.jpg", "CUT.jpg", "PAUSED.jpg"}) {
    testing::write_photo(f.dir / name, 640, 480, ++seed);
    std::ifstream in(f.dir / name, std::ios::binary);
    photos[name].assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each photo is written in two halves, the second once the test says.
  const auto write_part = [&](const std::string& name, bool second) {
    const std::string& bytes = photos[name];
    const std::size_t half = bytes.size() / 2;
    std::ofstream out(f.watch / name, std::ios::binary | std::ios::app);
    out.write(bytes.data() + (second ? half : 0),
              static_cast<std::streamsize>(second ? bytes.size() - half : half));
  };
  write_part("LATER.jpg", false);
  write_part("CUT.jpg", false);
  {
    auto a = f.agent(true, Fixture::fast_options(), 0.2);
    EXPECT_EQ(a->run(), 1);
    EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"CUT.jpg", "error_dev"},
                                                                 {"LATER.jpg", "error_dev"}}));
  }
  // Completed while no run watched: the next run takes it again; the one left cut stays failed.
  write_part("LATER.jpg", true);
  {
    auto a = f.agent(true, Fixture::fast_options(), 0.2);
    EXPECT_EQ(a->run(), 1);
    EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"CUT.jpg", "error_dev"},
                                                                 {"LATER.jpg", "developed"}}));
  }
  // Completed while the run watches it, after its failure.
  LogCapture log;
  auto a = f.agent(false, Fixture::fast_options(), 0.2);
  std::thread copier([&] {
    write_part("PAUSED.jpg", false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.count_containing("ERREUR développement PAUSED.jpg") == 0 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_part("PAUSED.jpg", true);
    while (log.count_containing("✦ développée PAUSED.jpg") == 0 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->request_stop();
  });
  a->run();
  copier.join();
  EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"CUT.jpg", "error_dev"},
                                                               {"LATER.jpg", "developed"},
                                                               {"PAUSED.jpg", "developed"}}));
  EXPECT_TRUE(develop::is_whole_jpeg(f.watch / "_developed" / "PAUSED.jpg"));
}

// A copy that pauses for a few scans is taken half-written and fails, but the copy goes on: that
// failure was never one, so the run says nothing of it (no error line, no first-error
// notification) and the photo simply develops once whole. A file that stays cut has its line,
// once it has stayed as it was for a while.
TEST(Run, APausedCopyThatFailedShowsNoErrorLineUnlessItStaysCut) {
  Fixture f;
  std::map<std::string, std::string> photos;
  unsigned seed = 11;
  for (const char* name : {"PAUSED.jpg", "CUT.jpg"}) {
    testing::write_photo(f.dir / name, 640, 480, ++seed);
    std::ifstream in(f.dir / name, std::ios::binary);
    photos[name].assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto write_part = [&](const std::string& name, bool second) {
    const std::string& bytes = photos[name];
    const std::size_t half = bytes.size() / 2;
    std::ofstream out(f.watch / name, std::ios::binary | std::ios::app);
    out.write(bytes.data() + (second ? half : 0),
              static_cast<std::streamsize>(second ? bytes.size() - half : half));
  };
  LogCapture log;
  auto a = f.agent(false, Fixture::fast_options(), 0.2);
  std::thread copier([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto wait_for = [&](const std::function<bool()>& done) {
      while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    write_part("PAUSED.jpg", false);
    write_part("CUT.jpg", false);
    wait_for([&] { return f.statuses(*a)["PAUSED.jpg"] == "error_dev"; });
    write_part("PAUSED.jpg", true);  // within a scan of the failure
    wait_for([&] {
      return log.count_containing("✦ développée PAUSED.jpg") == 1 &&
             log.count_containing("ERREUR développement CUT.jpg") == 1;
    });
    a->request_stop();
  });
  a->run();
  copier.join();
  EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"CUT.jpg", "error_dev"},
                                                                {"PAUSED.jpg", "developed"}}));
  EXPECT_EQ(log.count_containing("ERREUR développement PAUSED.jpg"), 0);
  EXPECT_EQ(log.count_containing("ERREUR développement CUT.jpg"), 1);
  std::vector<std::string> first_errors;
  for (const auto& n : f.desktop.notifications())
    if (n.title == "⚠ Première erreur") first_errors.push_back(n.message);
  EXPECT_EQ(first_errors, std::vector<std::string>{"CUT.jpg — regarde la revue."});
}

TEST(Scan, VanishedFolderIsWaitedFor) {
  Fixture f;
  auto a = f.agent();
  testing::write_photo(f.watch / "A.jpg", 64, 48);
  a->scan_once();
  fs::rename(f.watch, f.dir / "away");
  EXPECT_EQ(a->scan_once(), 0);
  fs::rename(f.dir / "away", f.watch);
  EXPECT_EQ(a->scan_once(), 1);  // what was seen before the outage still counts as stable
}

TEST(Claim, NeverHandsOneRowToTwoTasks) {
  Fixture f;
  auto a = f.agent();
  for (int i = 0; i < 300; ++i)
    testing::SessionSql(a->store().path()).run("INSERT INTO photos (src, size, updated) VALUES (?, 1, 0)",
                   {(f.watch / ("P" + std::to_string(1000 + i) + ".jpg")).string()});
  const auto first = a->claim(PhotoStatus::pending, 3, false);
  EXPECT_EQ(first, (std::vector<std::string>{(f.watch / "P1000.jpg").string(),
                                             (f.watch / "P1001.jpg").string(),
                                             (f.watch / "P1002.jpg").string()}));
  std::mutex m;
  std::multiset<std::string> handed(first.begin(), first.end());
  std::vector<std::thread> claimers;
  for (int t = 0; t < 6; ++t)
    claimers.emplace_back([&] {
      for (int k = 0; k < 30; ++k) {
        const auto got = a->claim(PhotoStatus::pending, 4, true);
        std::lock_guard g(m);
        handed.insert(got.begin(), got.end());
      }
    });
  for (auto& t : claimers) t.join();
  EXPECT_EQ(handed.size(), 300u);
  for (const auto& s : handed) ASSERT_EQ(handed.count(s), 1u) << s;
  EXPECT_TRUE(a->claim(PhotoStatus::pending, 5, false).empty());
  a->release(first[0]);
  EXPECT_EQ(a->claim(PhotoStatus::pending, 5, false), std::vector<std::string>{first[0]});
}

TEST(Run, SinglePassDryRunOverMixedPhotos) {
  Fixture f;
  LogCapture log;
  testing::write_photo(f.watch / "A.jpg", 320, 240, 1);
  testing::write_photo(f.watch / "B.png", 320, 240, 2);
  testing::write_photo(f.watch / "C.webp", 320, 240, 3);
  testing::write_dng(f.watch / "D.dng", testing::synthetic_photo(320, 240, 4));
  std::ofstream(f.watch / "E.jpg") << "pas une image du tout";
  auto a = f.agent();
  EXPECT_EQ(a->run(), 1);

  EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"A.jpg", "developed"},
                                                                {"B.png", "developed"},
                                                                {"C.webp", "developed"},
                                                                {"D.dng", "developed"},
                                                                {"E.jpg", "error_dev"}}));
  const auto err = testing::SessionSql(a->store().path()).all("SELECT error FROM photos WHERE status = 'error_dev'");
  EXPECT_FALSE(text_or(err[0][0]).empty());
  for (const char* name : {"A", "B", "C", "D"}) {
    EXPECT_TRUE(fs::exists(f.watch / "_developed" / (std::string(name) + ".jpg"))) << name;
    EXPECT_EQ(log.count_containing(std::string("✦ développée ") + name + "."), 1) << name;
  }
  EXPECT_EQ(log.count_containing("✗ ERREUR développement E.jpg : "), 1);
  EXPECT_EQ(log.count_containing("Terminé — 0 en attente · 4 à uploader · 0 à analyser · 0 en "
                                 "vente · 1 en erreur"),
            1);
  const auto notes = f.desktop.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (shell::RecordedNotification{"⚠ Première erreur", "E.jpg — regarde la revue.",
                                                   "Basso"}));
  EXPECT_EQ(notes[1], (shell::RecordedNotification{"Terminé avec 1 erreur(s)",
                                                   "0 en vente — voir la revue.", "Basso"}));
  EXPECT_FALSE(f.desktop.awake());
  EXPECT_EQ(f.desktop.keep_awake_starts(), 1);
}

// A profile that cannot be read costs the photo nothing but a line in the log, which comes back
// from the develop worker with the result.
TEST(Run, PhotoWithAnUnusableColourProfileIsDevelopedWithOneWarning) {
  Fixture f;
  LogCapture log;
  const develop::Image8 pixels = develop::quantise(testing::synthetic_photo(320, 240, 5));
  const std::vector<std::uint8_t> garbage(700, 0x5A);
  develop::write_file_atomic(f.watch / "F.jpg",
                             develop::encode_jpeg(pixels, 92, std::nullopt, garbage));
  testing::write_photo(f.watch / "G.jpg", 320, 240, 6);
  auto a = f.agent();
  EXPECT_EQ(a->run(), 0);
  EXPECT_EQ(f.statuses(*a),
            (std::map<std::string, std::string>{{"F.jpg", "developed"}, {"G.jpg", "developed"}}));
  EXPECT_EQ(log.count_containing("⚠ F.jpg : profil couleur illisible, photo lue comme sRGB"), 1);
  EXPECT_EQ(log.count_containing("profil couleur"), 1);
}

// Sources sharing a stem are one photo: one is developed into the one export name, the others
// are skipped with a line saying which source stands for them.
TEST(Run, SourcesSharingAStemAreOnePhoto) {
  // Retouching decides the RAW and JPEG pair alone: with it on the DNG is developed, with it off
  // the JPEG. The other entries resolve the same way in both cases.
  struct Case {
    bool adjust;
    std::map<std::string, std::string> statuses;
  } cases[] = {
      {true,
       {{"IMG_0412.dng", "developed"},
        {"IMG_0412.JPG", "skipped_duplicate"},
        {"x.JPG", "developed"},
        {"x.jpg", "skipped_duplicate"},
        {"dup.jpg", "developed"},
        {"dup.png", "skipped_duplicate"},
        {"solo.png", "developed"}}},
      {false,
       {{"IMG_0412.dng", "skipped_duplicate"},
        {"IMG_0412.JPG", "developed"},
        {"x.JPG", "developed"},
        {"x.jpg", "skipped_duplicate"},
        {"dup.jpg", "developed"},
        {"dup.png", "skipped_duplicate"},
        {"solo.png", "developed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adjust ? "retouching on" : "retouching off");
    Fixture f;
    LogCapture log;
    testing::write_dng(f.watch / "IMG_0412.dng", testing::synthetic_photo(320, 240, 1));
    testing::write_photo(f.watch / "IMG_0412.JPG", 320, 240, 2);
    // Two distinct files on a case-sensitive file system, yet both would export to x.jpg.
    testing::write_photo(f.watch / "x.JPG", 320, 240, 3);
    testing::write_photo(f.watch / "x.jpg", 320, 240, 4);
    testing::write_photo(f.watch / "dup.jpg", 320, 240, 5);
    testing::write_photo(f.watch / "dup.png", 320, 240, 6);
    testing::write_photo(f.watch / "solo.png", 320, 240, 7);
    develop::DevelopOptions o = Fixture::fast_options();
    o.adjust_enabled = c.adjust;
    auto a = f.agent(true, o);
    EXPECT_EQ(a->run(), 0);

    EXPECT_EQ(f.statuses(*a), c.statuses);
    std::set<std::string> exported;
    // Seven sources leave exactly four exports, and x.JPG gives x.jpg: the extension is rewritten
    // in lower case.
    for (const auto& e : fs::directory_iterator(f.watch / "_developed"))
      exported.insert(e.path().filename().string());
    EXPECT_EQ(exported, (std::set<std::string>{"IMG_0412.jpg", "x.jpg", "dup.jpg", "solo.jpg"}));
    EXPECT_EQ(log.count_containing("✦ développée "), 4);
    const std::string kept = c.adjust ? "IMG_0412.dng" : "IMG_0412.JPG";
    const std::string skipped = c.adjust ? "IMG_0412.JPG" : "IMG_0412.dng";
    EXPECT_EQ(log.count_containing("⏭ même photo que " + kept + ", ignorée : " + skipped), 1);
    EXPECT_EQ(log.count_containing("⏭ même photo que dup.jpg, ignorée : dup.png"), 1);
    EXPECT_EQ(log.count_containing("Terminé — 0 en attente · 4 à uploader · 0 à analyser · 0 en "
                                   "vente · 3 doublons ignorés"),
              1);
  }
}

// A sibling still being copied keeps its place, and one arriving after its photo was developed
// is not developed again.
TEST(Run, LateSiblingsDoNotDevelopThePhotoTwice) {
  Fixture f;
  LogCapture log;
  auto a = f.agent();
  auto accept = [&] {
    a->scan_once();
    a->scan_once();
  };
  auto develop_pending = [&] {
    for (const auto& src : a->claim(PhotoStatus::pending, 10, false)) a->dev_task(src);
  };
  testing::write_photo(f.watch / "IMG_7.jpg", 320, 240, 1);
  accept();
  // The RAW is in the folder but not accepted yet: its JPEG gives way to it.
  testing::write_dng(f.watch / "IMG_7.dng", testing::synthetic_photo(320, 240, 2));
  develop_pending();
  EXPECT_EQ(f.statuses(*a),
            (std::map<std::string, std::string>{{"IMG_7.jpg", "skipped_duplicate"}}));
  accept();
  develop_pending();
  testing::write_photo(f.watch / "IMG_7.webp", 320, 240, 3);
  accept();
  develop_pending();
  EXPECT_EQ(f.statuses(*a),
            (std::map<std::string, std::string>{{"IMG_7.dng", "developed"},
                                                {"IMG_7.jpg", "skipped_duplicate"},
                                                {"IMG_7.webp", "skipped_duplicate"}}));
  EXPECT_EQ(log.count_containing("⏭ même photo que IMG_7.dng, ignorée : IMG_7.jpg"), 1);
  EXPECT_EQ(log.count_containing("⏭ même photo que IMG_7.dng, ignorée : IMG_7.webp"), 1);
  EXPECT_EQ(log.count_containing("✦ développée "), 1);
}

// What a shared or FTP folder may hold beside photos: a FIFO named like a photo (reading it would
// wait forever), a folder named x.jpg, a link to a system file, names with a newline, quotes or a
// leading dash. The run ends, photos are developed under their own names, and the rest is
// ignored or fails alone.
TEST(Run, HostileEntriesInTheFolder) {
  Fixture f;
  LogCapture log;
  ASSERT_EQ(::mkfifo((f.watch / "trap.jpg").c_str(), 0644), 0);
  fs::create_directories(f.watch / "x.jpg");
  fs::create_symlink("/etc/passwd", f.watch / "passwd.jpg");
  testing::write_photo(f.dir / "elsewhere.jpg", 320, 240, 1);
  fs::create_symlink(f.dir / "elsewhere.jpg", f.watch / "link.jpg");
  const std::vector<std::string> odd{"a\nb.jpg", "it's \"q\".jpg", "-rf.jpg"};
  for (std::size_t i = 0; i < odd.size(); ++i)
    testing::write_photo(f.watch / odd[i], 320, 240, static_cast<unsigned>(i + 2));
  auto a = f.agent();
  EXPECT_EQ(a->run(), 1);  // the system file is the one error
  EXPECT_EQ(f.statuses(*a), (std::map<std::string, std::string>{{"a\nb.jpg", "developed"},
                                                                {"it's \"q\".jpg", "developed"},
                                                                {"-rf.jpg", "developed"},
                                                                {"link.jpg", "developed"},
                                                                {"passwd.jpg", "error_dev"}}));
  for (const auto& name : odd) EXPECT_TRUE(fs::is_regular_file(f.watch / "_developed" / name));
  const auto err = testing::SessionSql(a->store().path()).all("SELECT error FROM photos WHERE status = 'error_dev'");
  EXPECT_EQ(text_or(err[0][0]).find("root:"), std::string::npos);  // nothing of it is quoted
  EXPECT_EQ(log.count_containing("trap.jpg"), 0);
  EXPECT_EQ(log.count_containing("x.jpg"), 0);
}

TEST(Run, CleanDryRunAnnouncesReadyPhotosAndBoundsTheDevelopQueue) {
  Fixture f;
  for (int i = 0; i < 10; ++i)
    testing::write_photo(f.watch / ("IMG_" + std::to_string(i) + ".jpg"), 200, 150, i + 1);
  auto a = f.agent();
  EXPECT_EQ(a->run(), 0);
  EXPECT_LE(a->peak_dev_outstanding(), 4);
  EXPECT_GE(a->peak_dev_outstanding(), 3);
  EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::developed, 10}}));
  ASSERT_EQ(f.desktop.notifications().size(), 1u);
  EXPECT_EQ(f.desktop.notifications()[0],
            (shell::RecordedNotification{"Test terminé ✓", "10 photo(s) prêtes", "Glass"}));
}

TEST(Run, BlurredPhotoIsHeldBackWithItsScore) {
  Fixture f;
  LogCapture log;
  testing::write_photo(f.watch / "A.jpg", 200, 150);
  develop::DevelopOptions o = Fixture::fast_options();
  o.blur_threshold = 1e6;
  auto a = f.agent(true, o);
  a->run();
  const auto rows = testing::SessionSql(a->store().path()).all("SELECT status, sharpness, out FROM photos");
  EXPECT_EQ(text_or(rows[0][0]), "flagged_blurry");
  EXPECT_GT(real_or(rows[0][1]), 0.0);
  EXPECT_EQ(log.count_containing("⚠ écartée (floue) A.jpg — netteté "), 1);
  EXPECT_EQ(log.count_containing("< 1000000.0 (récupérable dans la revue)"), 1);
}

TEST(Run, StopPostsNothingAndKeepsUnfinishedRows) {
  Fixture f;
  LogCapture log;
  for (int i = 0; i < 6; ++i)
    testing::write_photo(f.watch / ("S" + std::to_string(i) + ".jpg"), 1600, 1200, i + 1);
  develop::DevelopOptions slow;  // full size: slow enough to be caught mid-run
  auto a = f.agent(false, slow);
  std::thread stopper([&] {
    while (log.count_containing("＋ détectée") < 6)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a->request_stop();
  });
  EXPECT_EQ(a->run(), 0);
  stopper.join();
  EXPECT_TRUE(f.desktop.notifications().empty());
  EXPECT_EQ(log.count_containing("Terminé — "), 1);
  a.reset();  // joins the tasks that were running
  Fixture* fp = &f;
  (void)fp;
  const auto db = f.dir / "session" / "_trevane.db";
  Store store(db);
  int total = 0;
  for (const auto& [status, n] : store.counts()) {
    EXPECT_TRUE(status == PhotoStatus::pending || status == PhotoStatus::developed) << status;
    total += n;
  }
  EXPECT_EQ(total, 6);
}

}  // namespace
}  // namespace trevane::agent
