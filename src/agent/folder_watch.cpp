#include "agent/folder_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trevane::agent {

namespace {

// What the watch listens for: writes and closes to know when a file is finished, the moves and
// deletions that make a name come or go, and the folder's own disappearance.
constexpr std::uint32_t WATCH_MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch(std::filesystem::path folder, std::function<void()> on_finished)
    : folder_(std::move(folder)), on_finished_(std::move(on_finished)) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return;  // no inotify for this process: the scan does all the work
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(inotify_);
    inotify_ = -1;
    return;
  }
  arm();
  thread_ = std::thread([this] { read_events(); });
}

FolderWatch::~FolderWatch() {
  if (thread_.joinable()) {
    const char stop = 's';
    [[maybe_unused]] const auto n = ::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (const int fd : {inotify_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

bool FolderWatch::arm() {
  std::lock_guard guard(mutex_);
  if (inotify_ < 0) return false;
  if (wd_ >= 0) return true;
  wd_ = ::inotify_add_watch(inotify_, folder_.c_str(), WATCH_MASK);
  return wd_ >= 0;
}

bool FolderWatch::armed() {
  std::lock_guard guard(mutex_);
  return wd_ >= 0;
}

std::vector<std::string> FolderWatch::take_finished() {
  std::lock_guard guard(mutex_);
  std::vector<std::string> names;
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second == FileState::finished) {
      names.push_back(it->first);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  return names;  // the map keeps names in order
}

bool FolderWatch::being_written(const std::string& name) {
  std::lock_guard guard(mutex_);
  auto it = files_.find(name);
  return it != files_.end() && it->second == FileState::writing;
}

// Without the watch nothing says when a write ends: the files it saw being written go back to
// the stability rule rather than wait for a close that would never be reported.
void FolderWatch::lose_watch() {
  if (wd_ >= 0) ::inotify_rm_watch(inotify_, wd_);
  wd_ = -1;
  files_.clear();
}

void FolderWatch::handle(int wd, std::uint32_t mask, const std::string& name, bool& finished) {
  if (mask & IN_Q_OVERFLOW) {
    // Events were lost: what the watch believes may be wrong, so the scan judges every file.
    files_.clear();
    return;
  }
  if (wd != wd_) return;  // a watch given up earlier
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
    lose_watch();
    return;
  }
  if (name.empty() || (mask & IN_ISDIR)) return;
  if (mask & (IN_MOVED_FROM | IN_DELETE)) {
    files_.erase(name);
  } else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
    files_[name] = FileState::finished;
    finished = true;
  } else if (mask & IN_MODIFY) {
    files_[name] = FileState::writing;
  }
}

void FolderWatch::read_events() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    bool finished = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: everything queued has been read
      std::lock_guard guard(mutex_);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string name = ev->len ? std::string(ev->name) : std::string();
        handle(ev->wd, ev->mask, name, finished);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (finished && on_finished_) on_finished_();
  }
}

}  // namespace trevane::agent
