// Updates against a local feed server on 127.0.0.1 that the web-domain setting names (plain http
// on loopback is allowed for these tests only): the version comparison, the hour-long cache of a
// check, the download with its progress, digest and URL rules, and the routes the page calls.
#include "shell/update.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>

#include "panel_fixture.hpp"
#include "shell/version.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::DownloadState;
using shell::Updater;
using shell::UpdateSettings;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
// comparing with a non-empty package also proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before a caller computes the digest. An existing file is replaced, not extended.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Deterministic bytes that compress badly, like a real package.
std::string package_bytes(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  // The generator below only shifts and xors, so a state of 0 would stay 0 forever; adding 1 makes
  // seed 0 start from 1. The arithmetic is unsigned and wraps by definition. The same seed gives
  // the same bytes on every run, and tests use another seed to get a different package of equal
  // size.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// The published feed and the package files, with counts of what was asked.
class FeedServer {
 public:
  // Routes are registered before the server listens. It takes a free port, so parallel tests do
  // not collide, and the constructor returns only once the server is running, so url() can be used
  // at once.
  FeedServer() {
    http_.Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
      ++feed_requests;
      // Tests replace the feed while server threads answer from it, so both sides take the mutex.
      std::lock_guard guard(mutex_);
      res.status = feed_status_;
      res.set_content(feed_, "application/json");
    });
    http_.Get(R"(/redirect/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++redirect_requests;
      res.status = 302;
      res.set_header("Location", std::string(req.matches[1]));
    });
    http_.Get(R"(/pkg/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests;
      std::string bytes;
      bool with_length = true;
      {
        // The package is copied under the lock and streamed without it. A set_package() during a
        // transfer therefore changes the next response, not the one under way.
        std::lock_guard guard(mutex_);
        bytes = package_;
        with_length = with_length_;
      }
      // Called repeatedly while the response is sent, after the handler has returned, which is why
      // it owns its copy of the bytes. Returning false aborts the transfer.
      auto provider = [this, bytes](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= bytes.size()) {
          // A chunked response has no length to count down, so this call is what ends it.
          sink.done();
          return true;
        }
        // A package of 1 MiB goes out in 16 chunks of 64 KiB, with the pause after each one; a
        // pause of 30 ms spreads it over about half a second.
        const std::size_t n = std::min<std::size_t>(65536, bytes.size() - offset);
        if (!sink.write(bytes.data() + offset, n)) return false;
        return pause_between_chunks();
      };
      // The two branches send the same bytes; only the first announces a Content-Length, and the
      // client's percentage depends on that.
      if (with_length) {
        res.set_content_provider(
            bytes.size(), "application/vnd.debian.binary-package",
            [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return provider(offset, sink);
            });
      } else {
        res.set_chunked_content_provider("application/vnd.debian.binary-package", provider);
      }
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: closing_ is set and the waiters are woken before the server stops,
  // otherwise join() would sit through the pause of a stalled transfer, up to a minute in one
  // test.
  ~FeedServer() {
    {
      // Setting the flag under the mutex means a provider cannot check it, miss the wake-up and
      // then fall asleep.
      std::lock_guard guard(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    http_.stop();
    thread_.join();
  }

  // An empty path gives the bare address with its port.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set_feed(const json& feed, int status = 200) {
    std::lock_guard guard(mutex_);
    feed_ = feed.dump();
    feed_status_ = status;
  }
  // Takes raw text, for bodies that are not valid JSON or not an object.
  void set_feed_text(const std::string& text, int status) {
    std::lock_guard guard(mutex_);
    feed_ = text;
    feed_status_ = status;
  }
  void set_package(std::string bytes, bool with_length = true,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::lock_guard guard(mutex_);
    package_ = std::move(bytes);
    with_length_ = with_length;
    pause_ = pause;
  }
  // Settings that accept this server as the service's web site.
  UpdateSettings settings() const {
    UpdateSettings s;
    s.check_url = url("/version.json");
    // The page offered when the feed gives no url of its own.
    s.download_page_url = "https://kovira.app/trevane";
    // The host without its port: the port of a package URL plays no part in the match.
    s.web_domain = "127.0.0.1";
    s.allow_loopback_http = true;
    return s;
  }

  // Raised by server threads and read by the test thread, hence atomic. Tests that run several
  // cases compare differences, because the counts are never reset.
  std::atomic<int> feed_requests{0}, package_requests{0}, redirect_requests{0};

 private:
  bool pause_between_chunks() {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests and the setters go on during a pause. Only
    // closing_ ends it early; a pause of zero returns immediately.
    wake_.wait_for(lock, pause_, [this] { return closing_; });
    return !closing_;
  }

  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  // Until a test sets a feed, the answer is valid JSON without a version.
  std::string feed_ = "{}";
  int feed_status_ = 200;
  std::string package_;
  bool with_length_ = true;
  std::chrono::milliseconds pause_{0};
};

// Polls until the download is no longer running; every state seen on the way is kept.
DownloadState wait_download(const Updater& updater, std::vector<DownloadState>* seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  DownloadState s;
  do {
    s = updater.progress();
    // Recorded before the check, so the final state is in the list too.
    if (seen) seen->push_back(s);
    if (s.state != "downloading" && s.state != "verifying") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "download still running";
  return s;
}

json wait_download(PanelServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json s;
  do {
    s = server.get("/api/update-progress").json();
    // Both working states keep the loop going; any other one, error and idle included, ends it.
    if (s["state"] != "downloading" && s["state"] != "verifying") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "download still running: " << s.dump();
  return s;
}

// A folder that does not exist gives an empty set instead of an exception. Tests can therefore
// check that nothing was left behind whether or not the updater ever created the folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

TEST(UpdateDigest, KnownVectors) {
  testing::TempDir dir;
  const struct {
    std::string bytes, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.bytes);
    EXPECT_EQ(shell::file_sha256(dir / "f"), c.hex);
  }
  // A missing file must throw; an empty result could be mistaken for a digest.
  EXPECT_THROW(shell::file_sha256(dir / "absent"), std::runtime_error);
}

TEST(UpdateCheck, VersionComparisonAgainstTheFeed) {
  FeedServer feed;
  const struct {
    json version;
    bool update;
  } cases[] = {
      {"1.0.68", false},
      {"1.0.69", true},
      {"1.1", true},
      {"1.0.68.1", true},
      {"1.0.7", false},
      {"", false},
      {"1.0.69-rc1", false},  // "69-rc1" is dropped: 1.0 is
                              // older than 1.0.68
      {"2.0.0-beta", true},
      {2, true},
      {1.1, true},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    feed.set_feed({{"version", c.version}, {"url", "https://kovira.app/trevane"}});
    // A new updater for each case, since one that has checked would answer from its cache. The
    // updates folder does not exist, which a check must tolerate.
    Updater updater(feed.settings(), "/nonexistent", "1.0.68");
    const auto answer = updater.check();
    EXPECT_EQ(answer.update, c.update) << c.version.dump();
    EXPECT_EQ(answer.current, "1.0.68");
    if (c.update) {
      EXPECT_EQ(answer.latest,
                c.version.is_string() ? c.version.get<std::string>() : c.version.dump());
    }
  }
}

TEST(UpdateCheck, FeedFieldsAndTheirFallbacks) {
  FeedServer feed;
  // Given in capitals and expected in lower case, the form file_sha256() produces, so that the two
  // can be compared as plain text.
  const std::string digest(64, 'A');
  const struct {
    json feed;
    // The second case has no deb, so the url stands in for it. The third has an empty url, which
    // falls back to the download page from the settings while deb is kept. An absent digest or
    // note becomes an empty string.
    std::string url, deb, sha256, notes;
  } cases[] = {
      {{{"version", "1.0.69"},
        {"url", "https://kovira.app/dl"},
        {"deb", "https://dl.kovira.app/k.deb"},
        {"sha256", digest},
        {"notes", "Corrections"}},
       "https://kovira.app/dl",
       "https://dl.kovira.app/k.deb",
       std::string(64, 'a'),
       "Corrections"},
      {{{"version", "1.0.69"}, {"url", "https://kovira.app/k.deb"}},
       "https://kovira.app/k.deb",
       "https://kovira.app/k.deb",
       "",
       ""},
      {{{"version", "1.0.69"}, {"url", ""}, {"deb", "https://kovira.app/k.deb"}},
       "https://kovira.app/trevane",
       "https://kovira.app/k.deb",
       "",
       ""},
  };
  for (const auto& c : cases) {
    feed.set_feed(c.feed);
    Updater updater(feed.settings(), "/nonexistent", "1.0.68");
    const auto a = updater.check();
    ASSERT_TRUE(a.update) << c.feed.dump();
    EXPECT_EQ(a.latest, "1.0.69");
    EXPECT_EQ(a.url, c.url) << c.feed.dump();
    EXPECT_EQ(a.deb, c.deb) << c.feed.dump();
    EXPECT_EQ(a.sha256, c.sha256) << c.feed.dump();
    EXPECT_EQ(a.notes, c.notes) << c.feed.dump();
  }
}

TEST(UpdateCheck, FailedChecksOfferNothingAndAreCachedForAnHour) {
  FeedServer feed;
  const struct {
    std::string body;
    int status;
    std::string why;
  } failures[] = {{R"({"version":"1.0.69"})", 500, "réseau"},
                  {"<html>oops</html>", 200, "flux illisible"},
                  {"[1, 2]", 200, "flux illisible"}};
  for (const auto& f : failures) {
    feed.set_feed_text(f.body, f.status);
    double now = 5000;
    Updater updater(feed.settings(), "/nonexistent", "1.0.68", [&now] { return now; });
    const int before = feed.feed_requests;
    const auto failed = updater.check();
    EXPECT_FALSE(failed.update) << f.body;
    EXPECT_EQ(failed.unchecked, f.why) << "a failed check says it could not check: " << f.body;
    feed.set_feed({{"version", "1.0.69"}});
    now += 3599;
    EXPECT_FALSE(updater.check().update) << "a failed check is kept for the hour";
    EXPECT_EQ(feed.feed_requests - before, 1);
    now += 2;
    EXPECT_TRUE(updater.check().update);
    EXPECT_EQ(feed.feed_requests - before, 2);
    now += 10;
    EXPECT_TRUE(updater.check().update);
    EXPECT_EQ(feed.feed_requests - before, 2);
  }
  // Nobody listening at all.
  UpdateSettings gone = feed.settings();
  gone.check_url = "http://127.0.0.1:1/version.json";
  const auto unreachable = Updater(gone, "/nonexistent", "1.0.68").check();
  EXPECT_FALSE(unreachable.update);
  EXPECT_EQ(unreachable.unchecked, "réseau");
  // No feed configured is not a failure to check.
  UpdateSettings none = feed.settings();
  none.check_url.clear();
  EXPECT_EQ(Updater(none, "/nonexistent", "1.0.68").check().unchecked, "");
}

TEST(UpdateCheck, AskedCheckRetriesOnlyAFailedAnswer) {
  FeedServer feed;
  double now = 5000;
  feed.set_feed_text("down", 503);
  Updater updater(feed.settings(), "/nonexistent", "1.0.68", [&now] { return now; });
  const int before = feed.feed_requests;
  EXPECT_EQ(updater.check().unchecked, "réseau");
  feed.set_feed({{"version", "1.0.69"}});
  now += 60;
  EXPECT_EQ(updater.check().unchecked, "réseau") << "start-up checks keep the hour";
  EXPECT_TRUE(updater.check(true).update) << "the network is back when the photographer asks";
  EXPECT_EQ(feed.feed_requests - before, 2);
  EXPECT_TRUE(updater.check(true).update);
  EXPECT_EQ(feed.feed_requests - before, 2) << "a good answer is kept for the hour";
}

TEST(UpdateUrl, PackagesComeOnlyFromTheWebDomainOverHttps) {
  UpdateSettings s;
  s.web_domain = "kovira.app";
  // The host must be the domain itself or end in a dot followed by it, which lets dl.kovira.app in
  // and keeps evilkovira.app out. A user name before the host is refused even when the host is
  // right. The .deb ending is looked for in the path alone, in either case: ?sig=1 after it does
  // no harm, and ?x=.deb does not count.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://kovira.app/trevane/KoviraTrevane-1.0.69.deb", true},
      {"https://dl.kovira.app/k.DEB", true},
      {"https://KOVIRA.APP/k.deb?sig=1", true},
      {"http://kovira.app/k.deb", false},
      {"ftp://kovira.app/k.deb", false},
      {"https://evilkovira.app/k.deb", false},
      {"https://kovira.app.evil.test/k.deb", false},
      {"https://kovira.app@evil.test/k.deb", false},
      {"https://user@kovira.app/k.deb", false},
      {"https://kovira.app/k.dmg", false},
      {"https://kovira.app/k?x=.deb", false},
      {"https://kovira.app/k.deb/", false},
      {"kovira.app/k.deb", false},
      {"", false},
      {"http://127.0.0.1/k.deb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::package_url_allowed(c.url, s), c.allowed) << c.url;

  // Plain http only for loopback hosts, and only when the settings allow it.
  s.web_domain = "127.0.0.1";
  // The host matches the domain here, so the scheme alone is the reason for the refusal.
  EXPECT_FALSE(shell::package_url_allowed("http://127.0.0.1:8/k.deb", s));
  s.allow_loopback_http = true;
  EXPECT_TRUE(shell::package_url_allowed("http://127.0.0.1:8/k.deb", s));
  s.web_domain = "kovira.app";
  EXPECT_FALSE(shell::package_url_allowed("http://kovira.app/k.deb", s));
  s.web_domain = "";
  // An empty domain must match no host, not every host.
  EXPECT_FALSE(shell::package_url_allowed("https://kovira.app/k.deb", s));
}

TEST(UpdateUrl, FeedVersionNeverLeavesTheUpdatesFolder) {
  EXPECT_EQ(shell::package_stem("1.0.69"), "KoviraTrevane-1.0.69");
  EXPECT_EQ(shell::package_stem("2.0~rc1+b2"), "KoviraTrevane-2.0~rc1+b2");
  // Each character that is not kept becomes one underscore. The dots survive, but without slashes
  // the result is a single file name and cannot climb out of the folder.
  EXPECT_EQ(shell::package_stem("1.0.69/../../../.bashrc"),
            "KoviraTrevane-1.0.69_.._.._.._.bashrc");
  EXPECT_EQ(shell::package_stem("1 0\n"), "KoviraTrevane-1_0_");
}

// Tests share one server and one temporary folder. The updates folder is only named here, not
// created, and the helper file for the digest is written beside it, so a listing of updates shows
// just what belongs to the updater.
class UpdateDownload : public ::testing::Test {
 protected:
  // A feed announcing 1.0.69 with the package at `deb` and the digest of `package`.
  void publish(const std::string& deb, const std::string& package, bool digest = true) {
    json f = {{"version", "1.0.69"}, {"url", "https://kovira.app/trevane"}, {"deb", deb}};
    // Without a digest the field is left out altogether, not sent empty.
    if (digest) {
      write_file(dir / "digest-input", package);
      f["sha256"] = shell::file_sha256(dir / "digest-input");
    }
    feed.set_feed(f);
  }

  FeedServer feed;
  testing::TempDir dir;
  fs::path updates = dir / "updates";
  // 1 MiB, or 16 chunks from the feed server.
  std::string package = package_bytes(1 << 20);
};

TEST_F(UpdateDownload, RefusedUrlsAreNeverRequested) {
  const std::string refusal =
      "Échec du téléchargement : URL de mise à jour non autorisée (127.0.0.1/*.deb attendu)";
  // Leaves the colon and the port. The localhost URLs built with it reach this very server, so a
  // request that should not be made would show up in its counters.
  const std::string port = feed.url("").substr(std::string("http://127.0.0.1").size());
  const struct {
    // localhost is refused although it is loopback too, because the domain in the settings is
    // 127.0.0.1. In the redirect case the first URL passes the rule and is requested once; it is
    // the target that gets refused.
    std::string deb;
    int redirects;
  } cases[] = {
      {"http://localhost" + port + "/pkg/k.deb", 0},
      {feed.url("/pkg/k.dmg"), 0},
      {feed.url("/pkg/k.deb.zip"), 0},
      {"https://evil.test/pkg/k.deb", 0},
      {"", 0},  // falls back to the feed's url, the download page
      // A redirect is held to the same rule as the feed's URL.
      {feed.url("/redirect/http://localhost" + port + "/pkg/k.deb"), 1},
  };
  // The package and its digest are right in every case, so the URL is the only thing that can
  // cause the error.
  feed.set_package(package);
  for (const auto& c : cases) {
    publish(c.deb, package);
    const int redirects_before = feed.redirect_requests;
    Updater updater(feed.settings(), updates, "1.0.68");
    // The start itself is accepted; the refusal shows up later, in the progress.
    ASSERT_TRUE(updater.start_download());
    const DownloadState s = wait_download(updater);
    EXPECT_EQ(s.state, "error") << c.deb;
    EXPECT_EQ(s.msg, refusal) << c.deb;
    EXPECT_EQ(feed.redirect_requests - redirects_before, c.redirects) << c.deb;
    EXPECT_FALSE(updater.ready_package());
  }
  // Checked after the loop to cover all the cases together, the redirect included.
  EXPECT_EQ(feed.package_requests, 0);
  EXPECT_TRUE(names_in(updates).empty());
}

TEST_F(UpdateDownload, WrongDigestLeavesNoPartFile) {
  feed.set_package(package);
  // The announced digest belongs to a package of the same size made from seed 8, so only the
  // digest can tell the two apart.
  publish(feed.url("/pkg/k.deb"), package_bytes(1 << 20, 8));
  Updater updater(feed.settings(), updates, "1.0.68");
  ASSERT_TRUE(updater.start_download());
  const DownloadState s = wait_download(updater);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.msg, "Échec du téléchargement : empreinte SHA-256 invalide — téléchargement rejeté");
  // A mismatch is final for this attempt: the package is not fetched a second time.
  EXPECT_EQ(feed.package_requests, 1);
  EXPECT_TRUE(names_in(updates).empty());
  EXPECT_FALSE(updater.ready_package());

  // From "error" a new start downloads again, and succeeds once the digest matches.
  feed.set_package(package_bytes(1 << 20, 8));
  // The same updater still holds the announced digest; what has changed is the package on the
  // server, which now fits it.
  const auto again = updater.start_download();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "downloading");
  EXPECT_EQ(wait_download(updater).state, "done");
  // The package stands alone under its final name, with no partial file beside it.
  EXPECT_EQ(names_in(updates), std::set<std::string>{"KoviraTrevane-1.0.69.deb"});
}

TEST_F(UpdateDownload, FeedWithoutDigestIsOfferedButNeverInstallable) {
  feed.set_package(package);
  publish(feed.url("/pkg/k.deb"), package, false);
  Updater updater(feed.settings(), updates, "1.0.68");
  const auto check = updater.check();
  // The user still learns of the new version; only the automatic download is closed.
  EXPECT_TRUE(check.update);
  EXPECT_EQ(check.sha256, "");
  ASSERT_TRUE(updater.start_download());
  const DownloadState s = wait_download(updater);
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.msg.find("Échec du téléchargement : aucune empreinte SHA-256"), std::string::npos);
  EXPECT_NE(s.msg.find("téléchargement manuel"), std::string::npos) << s.msg;
  // The missing digest is noticed before any transfer, so no bytes are fetched that could not be
  // verified.
  EXPECT_EQ(feed.package_requests, 0);
  EXPECT_FALSE(updater.ready_package());
}

TEST_F(UpdateDownload, ProgressNeedsTheContentLength) {
  for (const bool with_length : {true, false}) {
    // Each round gets its own folder. In a shared one the second round would find the finished
    // package of the first and skip the transfer.
    testing::TempDir where;
    // 16 chunks with 30 ms between them last far longer than the 5 ms between polls, so states in
    // the middle of the transfer are seen.
    feed.set_package(package, with_length, std::chrono::milliseconds(30));
    publish(feed.url("/pkg/k.deb"), package);
    Updater updater(feed.settings(), where.path(), "1.0.68");
    ASSERT_TRUE(updater.start_download());
    std::vector<DownloadState> seen;
    const DownloadState end = wait_download(updater, &seen);
    EXPECT_EQ(end.state, "done") << end.msg;
    EXPECT_EQ(end.pct, 100);
    std::set<int> downloading_pcts;
    // The verifying and done states are left out, as the limits below apply to the transfer only.
    for (const auto& s : seen)
      if (s.state == "downloading") downloading_pcts.insert(s.pct);
    if (with_length) {
      EXPECT_TRUE(std::any_of(downloading_pcts.begin(), downloading_pcts.end(),
                              [](int p) { return p > 0 && p < 100; }));
      // The set is sorted, so its last element is the highest percentage seen. It stops at 99
      // because 100 is kept for a package that is ready.
      EXPECT_LE(*downloading_pcts.rbegin(), 99);
    } else {
      // Without a Content-Length there is no total to divide by, so the percentage stays at 0
      // until the end.
      EXPECT_EQ(downloading_pcts, std::set<int>{0});
    }
  }
}

TEST_F(UpdateDownload, MatchingPackageOnDiskIsDoneWithoutRequest) {
  feed.set_package(package);
  publish(feed.url("/pkg/k.deb"), package);
  // This must be exactly the name the updater builds from version 1.0.69, or the file would not be
  // recognised.
  const fs::path present = updates / "KoviraTrevane-1.0.69.deb";
  // A matching package is taken as it is; one that does not match is fetched anew.
  const struct {
    std::string on_disk;
    // The complete file needs no request. The one cut to its first 1000 bytes has the right name
    // but the wrong digest, so it costs one.
    int requests;
  } cases[] = {{package, 0}, {package.substr(0, 1000), 1}};
  for (const auto& c : cases) {
    write_file(present, c.on_disk);
    const int before = feed.package_requests;
    // A new updater knows nothing of the round before and has to judge by the file on disk.
    Updater updater(feed.settings(), updates, "1.0.68");
    ASSERT_TRUE(updater.start_download());
    const DownloadState s = wait_download(updater);
    EXPECT_EQ(s.state, "done");
    EXPECT_EQ(s.pct, 100);
    EXPECT_EQ(s.msg, "Prête à installer");
    EXPECT_EQ(s.path, present.string());
    EXPECT_EQ(feed.package_requests - before, c.requests);
    EXPECT_EQ(read_file(present), package);
  }
}

TEST_F(UpdateDownload, DestroyingTheUpdaterAbortsAStalledDownload) {
  // The server sends the first 64 KiB and then pauses for a minute, so the transfer is still
  // unfinished when the updater goes out of scope.
  feed.set_package(package, true, std::chrono::milliseconds(60'000));
  publish(feed.url("/pkg/k.deb"), package);
  {
    Updater updater(feed.settings(), updates, "1.0.68");
    // The loop after this waits until the package has been requested; otherwise the updater could
    // be destroyed before there was a transfer to abort.
    ASSERT_TRUE(updater.start_download());
    while (feed.package_requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Looked at as soon as the destructor has returned, so the partial file must be gone by then and
  // not at some later time.
  EXPECT_TRUE(names_in(updates).empty());
}

TEST(UpdateRoutes, WithoutFeedNothingIsOffered) {
  testing::TempDir dir;
  PanelServer server(dir.path());
  // The whole object is compared: without an update the answer has no latest version and no URL.
  EXPECT_EQ(server.get("/api/update-check").json(),
            json({{"update", false}, {"current", shell::VERSION}}));
  // Asking for a download when there is nothing to fetch is not an error; the state stays idle and
  // the message says so.
  EXPECT_EQ(server.post("/api/update-download", "").json(),
            json({{"state", "idle"}, {"msg", "À jour"}, {"pct", 0}}));
  EXPECT_EQ(server.get("/api/update-progress").json()["state"], "idle");
  const Answer install = server.post("/api/update-install", "");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(install.json(), json({{"detail", "Aucune mise à jour téléchargée"}}));
  EXPECT_EQ(server.post("/api/check-update", "").json(), json({{"ok", false}, {"bundle", false}}));
}

TEST(UpdateRoutes, TwoStartsDownloadOnceAndInstallOpensThePackage) {
  FeedServer feed;
  testing::TempDir dir;
  const std::string package = package_bytes(1 << 20);
  // 16 chunks with 20 ms between them take about 320 ms, which leaves time for the second start to
  // arrive during the download.
  feed.set_package(package, true, std::chrono::milliseconds(20));
  write_file(dir / "digest-input", package);
  feed.set_feed({{"version", "1.0.69"},
                 {"deb", feed.url("/pkg/KoviraTrevane-1.0.69.deb")},
                 {"sha256", shell::file_sha256(dir / "digest-input")}});
  // The server receives the settings that accept the local feed; the previous test leaves them
  // out.
  PanelServer server(dir.path(), nullptr, nullptr, feed.settings());

  const json check = server.get("/api/update-check").json();
  EXPECT_EQ(check["update"], true);
  EXPECT_EQ(check["latest"], "1.0.69");
  // The feed has no url, so the page from the settings is given.
  EXPECT_EQ(check["url"], "https://kovira.app/trevane");

  const Answer early = server.post("/api/update-install", "");
  // An update that is known but not downloaded cannot be installed yet.
  EXPECT_EQ(early.status, 400);

  const json first = server.post("/api/update-download", "").json();
  EXPECT_EQ(first, json({{"state", "downloading"},
                         {"pct", 0},
                         {"msg", "Téléchargement…"},
                         {"path", nullptr},
                         {"version", "1.0.69"}}));
  // A start during a download joins it and answers its current state. The transfer may already
  // have reached the digest check, so both states are accepted.
  const json second = server.post("/api/update-download", "").json();
  EXPECT_TRUE(second["state"] == "downloading" || second["state"] == "verifying") << second;

  const json end = wait_download(server);
  const fs::path expected = dir / "app" / "updates" / "KoviraTrevane-1.0.69.deb";
  EXPECT_EQ(end, json({{"state", "done"},
                       {"pct", 100},
                       {"msg", "Prête à installer"},
                       {"path", expected.string()},
                       {"version", "1.0.69"}}));
  EXPECT_EQ(read_file(expected), package);
  // Only the finished package may remain in the folder.
  EXPECT_EQ(names_in(expected.parent_path()), std::set<std::string>{expected.filename()});

  // Done for the latest version: a start only answers the state.
  EXPECT_EQ(server.post("/api/update-download", "").json()["state"], "done");
  // Three starts, one transfer. The feed was asked once as well, since the check and the starts
  // share the cached answer.
  EXPECT_EQ(feed.package_requests, 1);
  EXPECT_EQ(feed.feed_requests, 1);

  const Answer install = server.post("/api/update-install", "");
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.json(), json({{"ok", true}}));
  // Installing hands the package to the desktop, and the fixture's desktop records the path;
  // exactly one opening is expected.
  EXPECT_EQ(server.desktop().opened(), std::vector<fs::path>{expected});

  // The package gone from disk: nothing to install any more.
  fs::remove(expected);
  // The state alone is not enough: the file must still be there at the moment of installing.
  EXPECT_EQ(server.post("/api/update-install", "").status, 400);
}

}  // namespace
}  // namespace trevane::panel
