// The hot-folder agent: watches one folder, accepts each photo as soon as its writer closes it
// (or once its size and time are stable, for what the folder watch cannot see), develops it into
// the export folder and keeps every photo's state in the folder's session
// database, so a crash or a stop resumes where it left off. The worker pools only execute what
// the table says.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/develop_worker.hpp"
#include "agent/folder_watch.hpp"
#include "agent/run_events.hpp"
#include "agent/store.hpp"
#include "agent/worker_pool.hpp"
#include "base/text.hpp"
#include "develop/options.hpp"

namespace trevane::shell {
class Desktop;
}
namespace trevane::service {
class KoviraClient;
}

namespace trevane::agent {

inline constexpr double SCAN_INTERVAL = 2.0;
inline constexpr double BATCH_INTERVAL = 15.0;
inline constexpr int BATCH_SIZE = 20;
inline constexpr int DEV_WORKERS = 2;
// Tasks claimed beyond the busy workers, ready to take a worker the moment it is free.
inline constexpr int DEV_QUEUED = 2;
inline constexpr int UPLOAD_WORKERS = 3;
inline constexpr int MAX_ATTEMPTS = 10;
inline constexpr double SUMMARY_INTERVAL = 30.0;
// The loop runs on wake-ups (a photo finished in the folder, a task done, a timer due), but never
// more often than this: a task that ends at once without changing its row must not spin it.
inline constexpr double MIN_PASS_GAP = 0.05;

std::filesystem::path default_out_dir(const std::filesystem::path& watch);

// The file's size and time now, following links; absent when it cannot be read.
std::optional<FileState> file_state(const std::string& path);

// Python-style shortest repr of a float ("3.41", "2.0"): the agent's log lines and stored texts
// print numbers the way the page and older databases expect.
std::string float_text(double v);
using base::cut_chars;

struct AgentConfig {
  std::filesystem::path watch;
  std::int64_t event_id = 0;
  develop::DevelopOptions opts;
  bool once = false;
  std::optional<std::filesystem::path> out_dir;
  std::filesystem::path db_path;  // the session database file
  // Absent for a dry run: develop only, nothing leaves the machine.
  std::shared_ptr<service::KoviraClient> client;
  // Pacing of the loop; tests shorten them, the program keeps the defaults.
  double scan_interval = SCAN_INTERVAL;
  double batch_interval = BATCH_INTERVAL;
  double backoff_base = 5.0;
  // Seconds development waits after the export folder ran out of space before it tries again.
  double disk_full_pause = 30.0;
  // The program started for each develop slot, argv style; empty: this program again as a
  // develop worker (the usual case; tests start a worker that misbehaves on purpose).
  std::vector<std::string> develop_worker;
  // Seconds one photo may spend in its worker before it is given up as unreadable: far beyond
  // what a 60-megapixel RAW takes on a slow machine, so only a hung decoder reaches it.
  double develop_time_limit = 300.0;
  // Develops in the agent's own process, without the protection of a worker: only for measuring
  // what the workers cost.
  bool develop_in_process = false;
};

// The developed JPEG fitted within 500 x 500 as WebP quality 80; absent on any failure, which
// `failure` (when given) then names in French for the log, unless the file is gone (the upload's
// own read says that).
std::optional<std::vector<std::uint8_t>> make_thumbnail(const std::filesystem::path& jpeg,
                                                        std::string* failure = nullptr);

class Agent {
 public:
  // Opens the store and starts the pools. `desktop` receives notifications and keep-awake; it
  // must outlive the agent.
  Agent(AgentConfig config, shell::Desktop& desktop);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One scan of the folder; returns the number of rows it inserted.
  int scan_once();
  // Inserts the rows of the files the folder watch saw finished (closed by their writer or moved
  // in whole) without waiting for the stability rule; returns the number of rows it inserted.
  // Does nothing before the run has started watching.
  int intake_finished();
  std::string summary();
  SummaryCounts summary_counts();
  bool everything_done();
  // Keeps the machine awake around _run; returns 0, or 1 when photos ended in error.
  int run();

  void request_stop();
  bool stop_requested() const { return stop_.load(); }
  Store& store() { return *store_; }
  const std::filesystem::path& out_dir() const { return out_dir_; }

  // Exposed for tests of the claiming rules; the loop is their only production caller.
  std::vector<std::string> claim(PhotoStatus from_status, int limit, bool respect_next_try);
  void release(const std::string& src);
  void dev_task(const std::string& src);
  void upload_task(const std::string& src);
  void dedup_against_server();
  // True on success or when nothing was waiting.
  bool trigger_analysis();
  // Largest number of develop tasks seen outstanding at once in this run.
  int peak_dev_outstanding() const { return peak_dev_.load(); }
  DevelopWorkers& develop_workers() { return *dev_workers_; }
  // Photos in a worker's hands right now; read by the panel's status route.
  CurrentPhotos::Snapshot current() const { return current_.snapshot(); }

 private:
  int run_loop();
  void start_analysis_if_due(double& last_batch);
  void submit_claimed(PhotoStatus status, int workers, bool respect_next_try, WorkerPool& pool,
                      int& active, const std::function<void(const std::string&)>& task);
  bool only_uploaded_or_terminal();
  void finish_running_work(double max_wait);
  void notify_first_error(const std::string& what);
  // The summary line as an event; `final` for the one that ends the run ("Terminé — ").
  void emit_summary(bool final);
  // The session database refused a write: every later step would repeat work it cannot record,
  // so the run ends with this failure (said once) instead of going round.
  void store_failed(const std::exception& e);
  // A develop that failed because the export folder is full: not the photo's fault, its row stays
  // "pending" and development pauses.
  void pause_for_full_disk(const std::string& error);
  // Said once when the session database is deleted or replaced under the run.
  void warn_if_session_database_gone();
  bool database_gone_said_ = false;
  // While the first scans judge the files already in the folder (the stability wait), the idle
  // develop workers develop them ahead, in the order the claims will take them, into temporary
  // files (develop_ahead.cpp): nothing is accepted or recorded for a file before the rule accepts
  // it. Runs the wait itself and returns once `seconds` have passed (or at a stop).
  void develop_ahead_during(double seconds);
  // The development made ahead of `src` when it read the file exactly as it is now (`now`): its
  // output is moved to `out` and its result returned. Waits for one still under way; drops one
  // of a file that changed since.
  std::optional<framing::DevelopResult> take_developed_ahead(const std::string& src,
                                                             const std::optional<FileState>& now,
                                                             const std::filesystem::path& out);
  // The temporary outputs of developments ahead that no claim took (a duplicate, a file that
  // changed or went away), removed at the end of the run.
  void drop_developed_ahead();
  struct Ahead {
    std::optional<FileState> read;  // the file as it was before and after the development
    std::optional<framing::DevelopResult> result;
    std::filesystem::path temp;
    bool done = false;
  };
  std::mutex ahead_lock_;
  std::condition_variable ahead_done_;
  std::map<std::string, Ahead> ahead_;
  // Both write the skip of `src` when they return another source.
  std::optional<std::string> sibling_to_defer_to(const std::string& src, const std::string& out);
  std::optional<std::string> same_content_as(const std::string& src);
  void fail_develop_and_fall_back(const std::string& src, const std::string& out,
                                  const std::string& error, const std::optional<FileState>& tried);
  // Failed sources whose file is whole again and differs from what was tried go back to
  // "pending"; called by the scan with what it saw.
  void retake_changed_failures(double now);
  // A failed source whose file now differs from what was tried: it is still being written, or
  // was replaced, and will be taken again once it is stable.
  bool failure_may_be_retaken();
  // A failure of a file written moments ago may only be a copy that paused: its line (and the
  // first-error notification) waits until the file has stayed as it was for a while, and goes
  // unsaid when the file changes and is taken again. Called by the scan; `final` at the end of
  // the run says what still waits.
  void hold_failure_line(const std::string& src, RunEvent failed);
  bool written_moments_ago(const std::string& src, const std::optional<FileState>& tried);
  void settle_held_failures(bool final);
  struct UploadFailure {
    std::string detail;
    bool fatal;             // the same upload cannot succeed later
    bool from_service;      // an answer or a network failure, as opposed to a local one
    bool may_have_arrived;  // the service may hold the photo: ask the event before a new try
    double ask_after;       // not before then (seconds since the epoch; 0: the back-off alone)
  };
  void record_failed_upload(const std::string& src, const std::string& name, std::int64_t attempts,
                            const UploadFailure& failure);
  std::optional<bool> on_the_event(const std::string& src, const std::string& name,
                                   const Store::UploadRow& row);
  void send_photo(const std::string& src, const std::string& name, const std::filesystem::path& out,
                  std::int64_t attempts);
  // Sign-in and the event check while the service may be out of reach (upload_stage.cpp).
  bool connect_to_service();
  void start_reconnecting();
  void take_reconnection();
  bool sleep_unless_stopped(double seconds);
  // Wakes the loop from its wait: work may be waiting (a task ended, a file finished).
  void wake();
  // Waits until woken, stopped, or `seconds` have passed.
  void wait_for_wake(double seconds);
  // Seconds until the loop has something due by the clock: the next scan, summary, analysis
  // trigger, end of a development pause or upload retry.
  double seconds_to_next_due(double last_scan, double last_summary, double last_batch);
  // An upload was put off: the loop wakes when its retry is due (steady clock, seconds).
  void retry_due_at(double when);

  AgentConfig cfg_;
  shell::Desktop& desktop_;
  std::filesystem::path out_dir_;
  std::unique_ptr<Store> store_;
  std::atomic<bool> stop_{false};
  // Set at the end of a run once the wait for running work is over: service calls still waiting
  // on the network are abandoned, so ending never waits for a stalled server.
  std::atomic<bool> abandon_{false};
  // Guards the stop flags and `woken_`; the one condition the loop waits on between passes.
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool woken_ = false;
  std::multiset<double> retries_;  // steady-clock times of put-off uploads, under stop_mutex_

  // What a scan saw of a file, and since when (steady clock) it has looked exactly so. A file is
  // stable once it has kept its size and time for a whole scan interval, however close together
  // the scans that observe it run: the start-up scans and the loop's first scan follow each
  // other within a fraction of a second, and a copy in progress must not look finished to them.
  struct Sighting {
    std::uintmax_t size;
    std::int64_t mtime_ns;
    double since;
    bool seen_before;  // by an earlier scan, unchanged
  };
  std::unordered_map<std::string, Sighting> seen_;
  // Failed developments and the file each read, so one that changes afterwards is taken again.
  std::mutex failed_lock_;
  std::map<std::string, FileState> failed_tries_;
  struct HeldFailure {
    RunEvent line;
    std::optional<FileState> last_seen;  // the file as last looked at
    double due;                          // monotonic seconds: said then if unchanged till then
  };
  std::map<std::string, HeldFailure> held_failures_;  // under failed_lock_
  int last_scan_candidates_ = 0;
  // Armed by the run before its first scan; absent, intake is the scan's alone.
  std::unique_ptr<FolderWatch> watch_;
  std::unordered_set<std::string>
      known_;  // paths known to have a row (rows are never deleted here)

  std::mutex inflight_lock_;  // taken before the store's lock, never after
  std::set<std::string> inflight_;
  int dev_active_ = 0;
  std::atomic<int> peak_dev_{0};

  int up_active_ = 0;

  // Sources sharing a stem are one photo developed into one file: the choice of which source
  // develops it is made under this lock, and `developing_` maps an output being written to its
  // source.
  std::mutex sibling_lock_;
  std::map<std::string, std::string> developing_;

  CurrentPhotos current_;
  std::atomic<bool> error_notified_{false};
  std::mutex store_failure_lock_;
  std::optional<std::string> store_failure_;
  std::atomic<bool> store_broken_{false};
  std::atomic<bool> disk_full_{false};         // an episode of a full export folder is under way
  std::atomic<double> dev_paused_until_{0.0};  // steady clock, seconds
  std::atomic<int> analysis_failures_{0};
  std::thread analysis_thread_;
  std::atomic<bool> analysis_running_{false};
  // Signed in and the event checked; until then development goes on and uploads wait.
  std::atomic<bool> online_{false};
  std::string offline_reason_;
  int reconnect_tries_ = 0;
  double reconnect_at_ = 0;  // steady clock, seconds
  std::thread connect_thread_;
  std::atomic<bool> connect_running_{false};
  std::atomic<bool> connected_in_background_{false};
  // A refusal met while reconnecting: the run ends with it. Read once the thread is joined.
  std::exception_ptr fatal_service_;
  bool service_refused_ = false;  // the loop's copy, taken once the thread is joined
  std::unique_ptr<DevelopWorkers> dev_workers_;
  std::unique_ptr<WorkerPool> dev_pool_;
  std::unique_ptr<WorkerPool> up_pool_;
};

}  // namespace trevane::agent
