// The panel: the local HTTP API behind the page, on one httplib server bound to 127.0.0.1. It owns
// the state the routes share: the signed-in account, the current run of the agent and its last
// result, the log ring and the one preview engine. Every request passes the guard first.
//
// `lock_` serialises the swap of the account and the launch of a run (check and launch are one
// step, so two concurrent starts cannot both pass). Readers take the account and the run through
// atomic shared pointers and keep their copy for the whole request, so a logout or a new start
// never pulls an object from under a handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "develop/options.hpp"
#include "panel/log_ring.hpp"
#include "panel/page_decoding.hpp"
#include "preview/preview.hpp"
#include "service/credentials.hpp"
#include "service/kovira_api.hpp"
#include "shell/config.hpp"
#include "shell/update.hpp"

namespace trevane::shell {
class Desktop;
}
namespace trevane::agent {
class Agent;
}
namespace trevane::looks {
struct Preset;
}

namespace trevane::panel {

// Review images kept in memory before the cache is emptied at once.
inline constexpr std::size_t REVIEW_CACHE_MAX = 300;

// Largest request body accepted: settings and preview requests are a few kilobytes.
inline constexpr std::size_t MAX_BODY = 1 << 20;

struct PanelSetup {
  shell::Locations locations;
  service::CredentialContext credentials;
  shell::Desktop* desktop = nullptr;  // never null; outlives the panel
  std::string token;
  // The page's text at each request (the source tree's copy in developer mode).
  std::function<std::string()> page;
  // Pacing of the agents the panel starts; tests shorten it.
  double scan_interval = 2.0;
  double batch_interval = 15.0;
  // Where updates are published; the default (no feed) never offers one.
  shell::UpdateSettings update;
  // Where the service is, for sign-in (the build's unless the program's configuration says).
  service::ServiceConfig service = service::service_config(shell::Config{});
  // The workers that decode the page's pictures: their command (empty: this program again, as a
  // page worker) and the seconds one picture may take.
  std::vector<std::string> decode_worker;
  double decode_time_limit = PAGE_TIME_LIMIT;
  // Seconds a run's photo may take to develop; absent, the agent's own limit.
  std::optional<double> develop_time_limit;
};

// The page with `const __TOK = "<token>";` placed right after its first <script> tag.
std::string inject_token(const std::string& page, const std::string& token);

class Panel {
 public:
  explicit Panel(PanelSetup setup);
  // Asks a run in progress to stop and waits for it.
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // The guard, the JSON error answers and every route.
  void install(httplib::Server& server);

  LogRing& logs() { return logs_; }
  EventRing& events() { return events_; }
  preview::PreviewEngine& engine() { return engine_; }
  PageDecoding& decoding() { return decoding_; }
  bool running() const;
  // Asks the current run to stop and waits at most `seconds` for it; true when none is left.
  bool stop_run(double seconds);

 private:
  struct Account {
    std::shared_ptr<service::KoviraClient> client;
    std::string email;
  };
  struct Run {
    std::shared_ptr<agent::Agent> agent;
    nlohmann::ordered_json record;   // _last_run without `exit`
    std::atomic<int> exit{INT_MIN};  // INT_MIN while running
    std::atomic<bool> finished{false};
    std::string failure;  // why the run itself failed; written before `finished`, read after
    // Photos of the folder that did not reach their end (sent, or on the event for a dry run
    // developed): what the end card says is left; -1 while running.
    std::atomic<int> unsent{-1};
    std::thread thread;
  };

  // The guard's answer to a request that must not reach its route: status and detail.
  std::optional<std::pair<int, std::string>> refusal(const httplib::Request& req) const;
  void route(httplib::Server& server, const char* method, const char* path,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);

  void index(const httplib::Request& req, httplib::Response& res);
  void login(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void pick_folder(const httplib::Request& req, httplib::Response& res);
  void scan(const httplib::Request& req, httplib::Response& res);
  void render_defaults(const httplib::Request& req, httplib::Response& res);
  void preview_sample(const httplib::Request& req, httplib::Response& res);
  void preview_render(const httplib::Request& req, httplib::Response& res);
  void preview_camera(const httplib::Request& req, httplib::Response& res);
  void save_settings_route(const httplib::Request& req, httplib::Response& res);
  void start(const httplib::Request& req, httplib::Response& res);
  void stop(const httplib::Request& req, httplib::Response& res);
  void status(const httplib::Request& req, httplib::Response& res);
  void disk(const httplib::Request& req, httplib::Response& res);
  void review(const httplib::Request& req, httplib::Response& res);
  void retry_errors(const httplib::Request& req, httplib::Response& res);
  void release(const httplib::Request& req, httplib::Response& res);
  void release_all(const httplib::Request& req, httplib::Response& res);
  void reveal(const httplib::Request& req, httplib::Response& res);
  void reprocess(const httplib::Request& req, httplib::Response& res);
  void review_after(const httplib::Request& req, httplib::Response& res);
  void review_thumb(const httplib::Request& req, httplib::Response& res);
  void lut_import_cube(const httplib::Request& req, httplib::Response& res);
  void lut_create(const httplib::Request& req, httplib::Response& res);
  void lut_import(const httplib::Request& req, httplib::Response& res);
  void update_check(const httplib::Request& req, httplib::Response& res);
  void update_download(const httplib::Request& req, httplib::Response& res);
  void update_progress(const httplib::Request& req, httplib::Response& res);
  void update_install(const httplib::Request& req, httplib::Response& res);
  void check_update(const httplib::Request& req, httplib::Response& res);

  // The folder's session database; 404 "Aucun traitement trouvé dans ce dossier" without one.
  std::filesystem::path review_db(const std::string& folder) const;
  // Served review images, keyed by the folder text as sent, the name and the variant.
  std::shared_ptr<const std::vector<std::uint8_t>> cached_review_image(const std::string& key);
  void cache_review_image(const std::string& key,
                          std::shared_ptr<const std::vector<std::uint8_t>> jpeg);

  develop::DevelopOptions options_from_request(const nlohmann::json& options,
                                               const std::optional<std::string>& lut,
                                               double lut_strength) const;
  void save_settings(const develop::DevelopOptions& opts) const;
  // The folder of a path field: "~" expanded.
  std::filesystem::path expand(const std::string& path) const;
  std::filesystem::path photo_path(const httplib::Request& req, const std::string& folder,
                                   const std::string& name) const;

  PanelSetup setup_;
  LogRing logs_;
  EventRing events_;
  PageDecoding decoding_;  // before the engine, which decodes through it
  preview::PreviewEngine engine_;
  std::mutex lock_;
  std::atomic<std::shared_ptr<const Account>> account_;
  std::atomic<std::shared_ptr<Run>> run_;
  std::mutex review_cache_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> review_cache_;
  std::unique_ptr<shell::Updater> updater_;
};

// A photo file name that can never be a path: refused with 400 "Nom de photo invalide" when
// empty, holding or ending in "/", or beginning with ".".
const std::string& safe_name(const std::string& name);

// The file name a chosen look is stored under in the LUT folder: its stem without control
// characters, slashes or leading dots, with ".cube".
std::string look_file_name(const std::string& stem);

// Names of the .cube files directly inside the LUT folders, without duplicates, sorted.
std::vector<std::string> list_luts(const shell::Locations& where);

// What an imported preset leaves to our own sliders: its non-zero clarity, texture, sharpness
// and dehaze; empty when it sets none.
std::string preset_note(const looks::Preset& preset);

}  // namespace trevane::panel
