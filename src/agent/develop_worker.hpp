// Development of the agent's photos in child processes. The decoders (LibRaw, libjpeg, libpng,
// libwebp, Exiv2) read untrusted files: a crash or an endless loop in one of them must cost one
// photo, not the run, and must not come back at every start on the same "pending" row. Each
// develop slot owns one long-lived child, this very program started again with
// DEVELOP_WORKER_ARG (exec, never a bare fork: the agent is multithreaded and a forked copy could
// inherit a lock held by another thread). Requests and replies are one JSON object per line over
// the child's stdin and stdout; the child writes the output file itself, so only paths and
// numbers cross the pipe. The application's page asks the same workers for jobs of other kinds
// (a photo decoded for the preview, a review picture): their pixels come back as bytes that
// follow the reply's line on the same pipe, so the application itself never decodes a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error_code.hpp"
#include "base/subprocess.hpp"
#include "develop/options.hpp"
#include "framing/develop_file.hpp"

namespace trevane::agent {

// The hidden first argument that turns a program running an agent into a develop worker; its
// `main` hands over to develop_worker_main before doing anything else.
inline constexpr const char* DEVELOP_WORKER_ARG = "--develop-worker";

// Given after DEVELOP_WORKER_ARG, it makes a worker for the photographer's page: one that keeps
// the normal priority and uses every core, since someone waits for its answer.
inline constexpr const char* PAGE_WORKER_ARG = "--for-page";

// True when argv asks for a develop worker, and for one serving the page.
bool is_develop_worker(int argc, char** argv);
bool is_page_worker(int argc, char** argv);

// A job of another kind than "develop", run in the worker: reads its request and answers a JSON
// result; bytes it puts in `payload` travel after the reply's line. It throws as develop_file
// does (develop::ImageError for a photo that cannot be read).
using WorkerJob =
    std::function<nlohmann::json(const nlohmann::json& request, std::string& payload)>;
using WorkerJobs = std::map<std::string, WorkerJob>;

// The worker's whole life: reads requests on stdin until it closes, answers each on stdout.
// `before_each` sees every source and destination before the photo is developed (test programs
// misbehave there); `jobs` are the kinds it serves beside "develop". Returns the exit status.
int develop_worker_main(
    const std::function<void(const std::filesystem::path& src, const std::filesystem::path& dest)>&
        before_each = {},
    const WorkerJobs& jobs = {}, bool for_page = false);

// A file name in a request: file names are bytes and JSON texts UTF-8, so a name that is not
// valid UTF-8 travels in hex, under `key` + "_hex".
void put_request_path(nlohmann::json& request, const std::string& key,
                      const std::filesystem::path& path);
std::filesystem::path request_path(const nlohmann::json& request, const std::string& key);

// A job's answer: its result and the bytes that came after it.
struct JobReply {
  nlohmann::json result;
  std::string payload;
};

// Where a job's bytes are read to, given the reply's result and their count: a buffer of that
// many bytes (a picture's own pixels, so they are not copied again), or null to refuse them,
// which costs the worker (the rest of its pipe is lost).
using PayloadSink = std::function<char*(const nlohmann::json& result, std::size_t bytes)>;

// A failure that came back from a develop worker, or happened to it, with its code: what the
// agent decides on. The message (French) is what the photographer reads.
class WorkerError : public base::CodedError {
 public:
  using base::CodedError::CodedError;
};

// The worker died (crashed), hung past its time limit (timeout) or stopped answering: the photo
// is at fault.
class WorkerFailure : public WorkerError {
 public:
  using WorkerError::WorkerError;
};

// The worker was killed with SIGKILL while it held the photo: not a decoder's crash, so the photo
// is tried once more before this stands as its failure.
class WorkerKilled : public WorkerFailure {
 public:
  using WorkerFailure::WorkerFailure;
};

// The run is ending and the worker was stopped under the photo (cancelled): its row keeps its
// status.
class WorkerStopped : public WorkerError {
 public:
  using WorkerError::WorkerError;
};

// Removes the atomic writer's temporary files in `folder` whose process no longer runs: a worker
// killed with its agent (kill -9, power loss) leaves its half-written output behind.
void remove_abandoned_temporaries(const std::filesystem::path& folder);

class DevelopWorkers {
 public:
  // `command` empty: /proc/self/exe DEVELOP_WORKER_ARG. `time_limit` in seconds, per photo.
  DevelopWorkers(std::vector<std::string> command, double time_limit, int slots);
  ~DevelopWorkers();
  DevelopWorkers(const DevelopWorkers&) = delete;
  DevelopWorkers& operator=(const DevelopWorkers&) = delete;

  // develop_file in a worker. Throws what develop_file would have thrown, with the same code and
  // message (develop::ImageError for an image error, WorkerError otherwise), WorkerFailure when
  // the worker died or hung, WorkerStopped after stop_all.
  framing::DevelopResult develop(const std::filesystem::path& src,
                                 const std::filesystem::path& dest,
                                 const develop::DevelopOptions& options);

  // A job of one of the worker's WorkerJobs kinds, `request` its fields. Throws as develop does.
  // With `into`, the bytes go where it says instead of the reply's payload.
  JobReply run_job(const std::string& kind, nlohmann::json request, const PayloadSink& into = {});

  // Kills every worker, busy or idle, and returns once all are reaped; later calls to develop
  // throw WorkerStopped.
  void stop_all();

  // Process ids of the live workers (tests and benchmarks look at them).
  std::vector<pid_t> pids();

 private:
  struct Slot {
    std::optional<base::Subprocess> child;
    // The child's pid and its pipes' ends, as `child` holds them: -1 when there is none.
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;  // bytes read past the last full reply
    bool busy = false;
  };
  // Starts the slot's child from starter_ and waits for it.
  void spawn(Slot& slot);
  void start_child(Slot& slot);
  void run_starter();
  // Kills (when `kill_first`) and reaps the slot's child; returns its wait status. Only the
  // slot's owner (its busy thread, or stop_all for an idle slot) calls it.
  int reap(Slot& slot, bool kill_first, bool lock_held = false);
  // Sends `request` and returns the reply's line; with `payload`, also the bytes it announces
  // (read where `into` says when given). Temporary files of a worker lost under the request are
  // removed from `temp_folder`.
  std::string exchange(Slot& slot, const std::string& request,
                       const std::filesystem::path& temp_folder, std::string* payload = nullptr,
                       const PayloadSink* into = nullptr);
  // Returns once the slot's child has something to read; throws when it never will in time.
  void await_reply(Slot& slot, pid_t pid, std::chrono::steady_clock::time_point deadline,
                   const std::filesystem::path& temp_folder);
  [[noreturn]] void child_gone(Slot& slot, pid_t pid, const std::filesystem::path& temp_folder);
  void read_payload(Slot& slot, pid_t pid, char* dest, std::size_t bytes,
                    std::chrono::steady_clock::time_point deadline,
                    const std::filesystem::path& temp_folder);
  // Throws WorkerFailure for a reply nobody can read, its worker lost with it.
  [[noreturn]] void garbled(Slot& slot, const std::filesystem::path& temp_folder);
  // A free slot, marked busy, or WorkerStopped; and the reply's line of one request in it.
  Slot& acquire();
  void release(Slot& slot);
  std::string ask(const nlohmann::json& request, const std::filesystem::path& temp_folder,
                  std::string* payload, const PayloadSink* into = nullptr);

  std::vector<std::string> command_;
  double time_limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  bool stopped_ = false;
  int wake_[2] = {-1, -1};  // written once by stop_all: interrupts every wait for a reply

  // Every child is started from this one thread, which outlives them all. A child asks to be
  // killed when its parent dies, and to the kernel that parent is the thread that started it,
  // not the process: started from a develop thread, a worker would die under another thread's
  // photo as soon as its starter ended (the agent's idle threads end first at a stop).
  std::mutex start_mutex_;
  std::condition_variable start_ready_;
  std::deque<std::packaged_task<void()>> starts_;
  bool starter_closed_ = false;
  std::thread starter_;
};

}  // namespace trevane::agent
