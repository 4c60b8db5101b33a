#include "agent/develop_worker.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>

#include "agent/agent.hpp"
#include "agent/worker_memory.hpp"
#include "base/atomic_file.hpp"
#include "base/hex.hpp"
#include "develop/image_io.hpp"
#include "develop/parallel.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

extern char** environ;

namespace trevane::agent {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The parent's pid, so a worker started just as its parent died notices it: the death signal
// asked for after exec covers only a parent that dies later.
constexpr const char* PARENT_ENV = "TREVANE_DEVELOP_PARENT";

// A worker develops photo after photo with the same few photo-sized buffers. By default glibc
// gives each large buffer back to the kernel when it is freed, and the next photo takes it again
// as fresh pages, each faulted in and cleared: a tenth of the worker's time. Kept in the heap,
// they are reused as they are. 32 MiB is the largest size glibc lets the heap serve; a few
// larger pixel buffers (a float RGB photo of 2.8 megapixels is one) are kept by the pixel
// allocator, enough for the float photos a develop holds at once.
constexpr std::size_t SPARE_PHOTO_BUFFERS = 4;

void keep_freed_photo_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  develop::keep_spare_pixel_buffers(SPARE_PHOTO_BUFFERS);
}

// Waits for the next request; when none has come after a second, the run has paused or ended,
// and the memory kept for the next photo goes back to the system until one comes.
void wait_for_request() {
  if (std::cin.rdbuf()->in_avail() > 0) return;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&in, 1, 1000)) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    develop::release_spare_pixel_buffers();
    ::malloc_trim(0);
  }
}

using base::write_all;

using base::hex;

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

void put_request_path(json& j, const std::string& key, const fs::path& p) {
  try {
    (void)json(p.string()).dump();
    j[key] = p.string();
  } catch (const json::type_error&) {
    j[key + "_hex"] = hex(p.string());
  }
}

fs::path request_path(const json& j, const std::string& key) {
  if (j.contains(key)) return j.at(key).get<std::string>();
  return unhex(j.at(key + "_hex").get<std::string>());
}

namespace {

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

framing::DevelopResult result_from(const json& j, const fs::path& src, const fs::path& dest) {
  framing::DevelopResult r;
  r.src = src.string();
  r.dest = dest.string();
  if (j.contains("crop_rect")) r.crop_rect = j.at("crop_rect").get<scene::CropRect>();
  if (j.contains("horizon")) r.horizon = j.at("horizon").get<double>();
  if (j.contains("sharpness")) r.sharpness = j.at("sharpness").get<double>();
  r.blurry = j.at("blurry").get<bool>();
  if (j.contains("colour_warning")) r.colour_warning = j.at("colour_warning").get<std::string>();
  if (j.contains("exif_warning")) r.exif_warning = j.at("exif_warning").get<std::string>();
  r.load_s = j.at("load_s").get<double>();
  r.develop_s = j.at("develop_s").get<double>();
  r.total_s = j.at("total_s").get<double>();
  return r;
}

// What the atomic writer leaves behind in `folder` when its process dies between creating its
// temporary file and renaming it.
void remove_temporaries_of(pid_t pid, const fs::path& folder) {
  const std::string prefix = ".trevane-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->path().extension() == ".tmp") fs::remove(it->path(), ec);
  }
}

// The write fails with EPIPE when the worker is gone; the signal that comes with it is kept off
// this thread (and consumed) instead of ending the agent.
bool send(int fd, const std::string& text) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const bool sent = write_all(fd, text);
  if (!sent) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return sent;
}

// A zombie has finished writing for good: a worker orphaned by its agent's kill -9 stays one
// where nothing reaps orphans (a container's first process), and kill(pid, 0) still finds it.
bool process_runs(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// A failure as it crosses the pipe: its kind (which exception to raise again), its code (what the
// agent decides on) and its French message (what the photographer reads), all three kept.
json error_reply(const char* kind, base::ErrorCode code, const char* message) {
  return {{"kind", kind}, {"code", base::code_name(code)}, {"message", message}};
}

base::ErrorCode system_error_code(const std::system_error& e) {
  return e.code().category() == std::generic_category() ||
                 e.code().category() == std::system_category()
             ? base::code_of_errno(e.code().value(), base::ErrorCode::other)
             : base::ErrorCode::other;
}

// The code a reply names, `other` for a reply without one or with a name this side does not know.
base::ErrorCode error_code_of(const json& error) {
  if (!error.contains("code")) return base::ErrorCode::other;
  return base::code_from_name(error.at("code").get<std::string>()).value_or(base::ErrorCode::other);
}

std::string reply_line(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

void remove_abandoned_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".trevane-", 0) != 0 || it->path().extension() != ".tmp") continue;
    const std::string pid_text = name.substr(9, name.find('-', 9) - 9);
    if (pid_text.empty() || pid_text.size() > 9 ||
        pid_text.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    std::error_code rm;
    if (!process_runs(pid)) fs::remove(it->path(), rm);
  }
}

bool is_develop_worker(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], DEVELOP_WORKER_ARG) == 0;
}

bool is_page_worker(int argc, char** argv) {
  return is_develop_worker(argc, argv) && argc > 2 && std::strcmp(argv[2], PAGE_WORKER_ARG) == 0;
}

namespace {

json developed(const json& request,
               const std::function<void(const fs::path& src, const fs::path& dest)>& before_each) {
  const fs::path src = request_path(request, "src");
  const fs::path dest = request_path(request, "dest");
  const develop::DevelopOptions options = develop::from_dict(request.at("options"));
  if (before_each) before_each(src, dest);
  json result = framing::develop_file(src, dest, options).to_json();
  result.erase("src");
  result.erase("dest");
  return result;
}

}  // namespace

int develop_worker_main(
    const std::function<void(const fs::path& src, const fs::path& dest)>& before_each,
    const WorkerJobs& jobs, bool for_page) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const shell::Config config = shell::Config::from_environment();
  if (config.develop_parent && ::getppid() != std::atoi(config.develop_parent->c_str())) return 1;
  shell::set_process_config(config);
  scene::use_models_dir(config.models_dir);
  // Ctrl-C in a terminal reaches the whole process group: the parent decides when a worker ends
  // (it kills it), so a photo half-developed at a stop is not mistaken for a crash.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  // Replies get a descriptor of their own; anything a library prints goes to stderr instead of
  // corrupting them.
  const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;

  keep_freed_photo_buffers();
  limit_worker_memory();
  if (for_page) {
    // The photographer waits for the page's pictures, as for the preview in the application.
    develop::set_pixel_threads(develop::usable_cores());
  } else {
    // A run develops in the time the photographer's page and preview leave free (nice 10).
    ::setpriority(PRIO_PROCESS, 0, 10);
    // The agent's develop slots each keep a worker busy: this one's passes take its share of
    // the cores (one on a two-core machine).
    develop::set_pixel_threads(develop::share_of_cores(develop::usable_cores(), DEV_WORKERS));
  }
  std::string line;
  while ((wait_for_request(), std::getline(std::cin, line))) {
    json reply;
    std::string payload;
    try {
      const json request = json::parse(line);
      const std::string kind = request.value("job", "develop");
      if (kind == "develop") {
        reply["result"] = developed(request, before_each);
      } else if (const auto job = jobs.find(kind); job != jobs.end()) {
        reply["result"] = job->second(request, payload);
      } else {
        throw std::runtime_error("travail inconnu du processus de développement : " + kind);
      }
    } catch (const develop::ImageError& e) {
      reply = {{"error", error_reply("image", e.code(), e.what())}};
      payload.clear();
    } catch (const std::bad_alloc&) {
      std::_Exit(OUT_OF_MEMORY_EXIT);  // past the budget: the heap is no state to go on from
    } catch (const std::system_error& e) {
      reply = {{"error", error_reply("other", system_error_code(e), e.what())}};
      payload.clear();
    } catch (const std::exception& e) {
      reply = {{"error", error_reply("other", base::ErrorCode::other, e.what())}};
      payload.clear();
    }
    if (!payload.empty()) reply["payload_bytes"] = payload.size();
    if (!write_all(replies, reply_line(reply))) return 1;
    if (!payload.empty() && !write_all(replies, payload)) return 1;
  }
  return 0;
}

DevelopWorkers::DevelopWorkers(std::vector<std::string> command, double time_limit, int slots)
    : command_(std::move(command)), time_limit_(time_limit), slots_(static_cast<size_t>(slots)) {
  if (command_.empty()) command_ = {"/proc/self/exe", DEVELOP_WORKER_ARG};
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  starter_ = std::thread([this] { run_starter(); });
}

DevelopWorkers::~DevelopWorkers() {
  stop_all();
  {
    std::lock_guard guard(start_mutex_);
    starter_closed_ = true;
  }
  start_ready_.notify_one();
  starter_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DevelopWorkers::run_starter() {
  // Stop signals go to the threads that wait for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(start_mutex_);
  for (;;) {
    start_ready_.wait(lock, [this] { return starter_closed_ || !starts_.empty(); });
    if (starts_.empty()) return;
    auto start = std::move(starts_.front());
    starts_.pop_front();
    lock.unlock();
    start();
    lock.lock();
  }
}

void DevelopWorkers::spawn(Slot& slot) {
  std::packaged_task<void()> start([this, &slot] { start_child(slot); });
  auto started = start.get_future();
  {
    std::lock_guard guard(start_mutex_);
    starts_.push_back(std::move(start));
  }
  start_ready_.notify_one();
  started.get();
}

void DevelopWorkers::start_child(Slot& slot) {
  base::LaunchPlan plan;
  plan.argv = command_;
  plan.env.emplace();
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, PARENT_ENV, std::strlen(PARENT_ENV)) != 0) plan.env->emplace_back(*e);
  plan.env->push_back(std::string(PARENT_ENV) + "=" + std::to_string(::getpid()));
  plan.in = plan.out = base::Stream::pipe;
  plan.err = base::Stream::inherit;
  std::optional<base::Subprocess> child;
  try {
    child.emplace(plan);
  } catch (const base::SpawnError& e) {
    if (e.step == base::SpawnError::Step::pipe)
      throw WorkerFailure(base::ErrorCode::other, "Développement impossible : pas de tube");
    throw WorkerFailure(base::ErrorCode::other,
                        "Développement impossible : processus de développement non lancé (" +
                            std::string(std::strerror(e.code().value())) + ")");
  }
  std::lock_guard guard(mutex_);
  slot.child = std::move(child);
  slot.pid = slot.child->pid();
  slot.to_child = slot.child->input();
  slot.from_child = slot.child->output();
  // A page's decoded photo (16 MB of floats for a 3:2 photo at 1400 px) crosses in large
  // writes rather than 64 KiB ones; refused above the system's limit, which changes nothing else.
  [[maybe_unused]] const int piped = ::fcntl(slot.from_child, F_SETPIPE_SZ, 1 << 20);
  slot.pending.clear();
}

int DevelopWorkers::reap(Slot& slot, bool kill_first, bool lock_held) {
  int status = 0;
  if (slot.child) status = kill_first ? slot.child->kill(SIGKILL) : slot.child->wait();
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock_held) lock.lock();
  slot.child.reset();
  slot.pid = -1;
  slot.to_child = slot.from_child = -1;
  slot.pending.clear();
  return status;
}

void DevelopWorkers::await_reply(Slot& slot, pid_t pid,
                                 std::chrono::steady_clock::time_point deadline,
                                 const fs::path& temp_folder) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd fds[2] = {{slot.from_child, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready =
        left > 0 ? ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (fds[1].revents) {
      reap(slot, true);
      remove_temporaries_of(pid, temp_folder);
      throw WorkerStopped(base::ErrorCode::cancelled, "développement interrompu par l'arrêt");
    }
    if (ready == 0) {
      if (left > 0) continue;
      reap(slot, true);
      remove_temporaries_of(pid, temp_folder);
      throw WorkerFailure(
          base::ErrorCode::timeout,
          "Photo illisible : développement interrompu après " + seconds_text(time_limit_) + " s");
    }
    return;
  }
}

void DevelopWorkers::child_gone(Slot& slot, pid_t pid, const fs::path& temp_folder) {
  // End of file: the worker is gone (or closed its replies, which comes to the same).
  const int status = reap(slot, true);
  remove_temporaries_of(pid, temp_folder);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    throw WorkerKilled(base::ErrorCode::crashed,
                       "Photo illisible : le décodeur s'est arrêté (signal 9)");
  if (WIFEXITED(status) && WEXITSTATUS(status) == OUT_OF_MEMORY_EXIT)
    throw WorkerKilled(base::ErrorCode::too_large, out_of_memory_text());
  if (WIFSIGNALED(status))
    throw WorkerFailure(base::ErrorCode::crashed,
                        "Photo illisible : le décodeur s'est arrêté (signal " +
                            std::to_string(WTERMSIG(status)) + ")");
  throw WorkerFailure(base::ErrorCode::crashed,
                      "Photo illisible : le décodeur s'est arrêté (code " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
}

namespace {

// The reply's line as JSON and the bytes it announces after it; 0 when it announces none (or is
// no JSON: the caller refuses it).
std::size_t announced_payload(const json& reply) {
  if (!reply.is_object() || !reply.contains("payload_bytes")) return 0;
  const json& bytes = reply.at("payload_bytes");
  return bytes.is_number_unsigned() ? bytes.get<std::size_t>() : 0;
}

}  // namespace

void DevelopWorkers::garbled(Slot& slot, const fs::path& temp_folder) {
  const pid_t pid = slot.pid;
  reap(slot, true);
  remove_temporaries_of(pid, temp_folder);
  throw WorkerFailure(base::ErrorCode::crashed,
                      "Photo illisible : réponse incompréhensible du processus de développement");
}

void DevelopWorkers::read_payload(Slot& slot, pid_t pid, char* dest, std::size_t bytes,
                                  std::chrono::steady_clock::time_point deadline,
                                  const fs::path& temp_folder) {
  std::size_t got = std::min(bytes, slot.pending.size());
  std::memcpy(dest, slot.pending.data(), got);
  slot.pending.erase(0, got);
  while (got < bytes) {
    await_reply(slot, pid, deadline, temp_folder);
    const ssize_t n = ::read(slot.from_child, dest + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) child_gone(slot, pid, temp_folder);
    got += static_cast<std::size_t>(n);
  }
}

std::string DevelopWorkers::exchange(Slot& slot, const std::string& request,
                                     const fs::path& temp_folder, std::string* payload,
                                     const PayloadSink* into) {
  // A worker that died between two photos (killed from outside, out of memory) never saw this
  // one: a fresh worker gets it instead of the photo taking the blame.
  for (int attempt = 0;; ++attempt) {
    if (slot.pid < 0) spawn(slot);
    if (send(slot.to_child, request)) break;
    reap(slot, true);
    if (attempt == 1)
      throw WorkerFailure(
          base::ErrorCode::crashed,
          "Développement impossible : le processus de développement ne démarre pas");
  }
  const pid_t pid = slot.pid;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(time_limit_));
  for (;;) {
    if (const auto nl = slot.pending.find('\n'); nl != std::string::npos) {
      std::string line = slot.pending.substr(0, nl);
      slot.pending.erase(0, nl + 1);
      if (!payload) return line;
      const json reply = json::parse(line, nullptr, false);
      const std::size_t bytes = announced_payload(reply);
      if (bytes == 0) return line;
      // The largest a page's picture can be (a 1400 px float photo is 24 MB at most) many
      // times over: a worker announcing more has lost its way, and the rest of its pipe with it.
      constexpr std::size_t MOST_PAYLOAD = std::size_t{1} << 30;
      if (bytes > MOST_PAYLOAD) garbled(slot, temp_folder);
      char* dest = nullptr;
      if (into && *into) {
        try {
          dest = (*into)(reply.value("result", json::object()), bytes);
        } catch (const std::exception&) {
          dest = nullptr;
        }
        if (!dest) garbled(slot, temp_folder);
      } else {
        payload->resize(bytes);
        dest = payload->data();
      }
      read_payload(slot, pid, dest, bytes, deadline, temp_folder);
      return line;
    }
    await_reply(slot, pid, deadline, temp_folder);
    char buf[65536];
    const ssize_t n = ::read(slot.from_child, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      slot.pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    child_gone(slot, pid, temp_folder);
  }
}

DevelopWorkers::Slot& DevelopWorkers::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] {
    if (stopped_) return true;
    for (const auto& s : slots_)
      if (!s.busy) return true;
    return false;
  });
  if (stopped_) throw WorkerStopped(base::ErrorCode::cancelled, "développement interrompu par l'arrêt");
  for (auto& s : slots_)
    if (!s.busy) {
      s.busy = true;
      return s;
    }
  throw WorkerStopped(base::ErrorCode::cancelled, "développement interrompu par l'arrêt");  // not reached: one was free
}

void DevelopWorkers::release(Slot& slot) {
  {
    std::lock_guard guard(mutex_);
    slot.busy = false;
  }
  changed_.notify_all();
}

std::string DevelopWorkers::ask(const json& request, const fs::path& temp_folder,
                                std::string* payload, const PayloadSink* into) {
  Slot& slot = acquire();
  struct Release {
    DevelopWorkers& self;
    Slot& slot;
    ~Release() { self.release(slot); }
  } release{*this, slot};
  const std::string line = request.dump() + "\n";
  // SIGKILL comes from outside the decoder (the kernel's OOM killer, a user's kill), so it says
  // nothing of the photo: it gets one more try in a fresh worker of its own, and only a second
  // death is its fault.
  std::string answer;
  try {
    answer = exchange(slot, line, temp_folder, payload, into);
  } catch (const WorkerKilled&) {
    if (payload) payload->clear();
    answer = exchange(slot, line, temp_folder, payload, into);
  }
  json reply = json::parse(answer, nullptr, false);
  if (!reply.is_object() || !(reply.contains("result") || reply.contains("error")))
    garbled(slot, temp_folder);
  return answer;
}

namespace {

// The reply's result, or the error it carries thrown as the worker caught it.
const json& result_or_throw(const json& reply) {
  if (reply.contains("result")) return reply.at("result");
  const json& error = reply.at("error");
  const std::string message = error.value("message", std::string());
  const base::ErrorCode code = error_code_of(error);
  if (error.value("kind", std::string()) == "image") throw develop::ImageError(code, message);
  throw WorkerError(code, message);
}

}  // namespace

framing::DevelopResult DevelopWorkers::develop(const fs::path& src, const fs::path& dest,
                                               const develop::DevelopOptions& options) {
  json request;
  put_request_path(request, "src", src);
  put_request_path(request, "dest", dest);
  request["options"] = develop::to_dict(options);
  const json reply = json::parse(ask(request, dest.parent_path(), nullptr));
  try {
    return result_from(result_or_throw(reply), src, dest);
  } catch (const json::exception&) {
    throw WorkerFailure(base::ErrorCode::crashed,
                        "Photo illisible : réponse incompréhensible du processus de développement");
  }
}

JobReply DevelopWorkers::run_job(const std::string& kind, json request, const PayloadSink& into) {
  request["job"] = kind;
  JobReply out;
  const json reply = json::parse(ask(request, {}, &out.payload, &into));
  try {
    out.result = result_or_throw(reply);
  } catch (const json::exception&) {
    throw WorkerFailure(base::ErrorCode::crashed,
                        "Photo illisible : réponse incompréhensible du processus de développement");
  }
  return out;
}

void DevelopWorkers::stop_all() {
  std::unique_lock lock(mutex_);
  if (!stopped_) {
    stopped_ = true;
    [[maybe_unused]] const auto n = ::write(wake_[1], "x", 1);
  }
  changed_.notify_all();
  for (auto& s : slots_)
    if (!s.busy) reap(s, true, true);
  // Busy slots are reaped by the thread waiting on them, which the wake-up reaches at once.
  changed_.wait(lock, [this] {
    for (const auto& s : slots_)
      if (s.busy) return false;
    return true;
  });
}

std::vector<pid_t> DevelopWorkers::pids() {
  std::lock_guard guard(mutex_);
  std::vector<pid_t> out;
  for (const auto& s : slots_)
    if (s.pid > 0) out.push_back(s.pid);
  return out;
}

}  // namespace trevane::agent
