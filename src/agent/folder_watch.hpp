// Instant intake for the hot folder: an inotify watch on the folder itself (not its sub-folders,
// which the agent ignores) that tells which files their writer has just closed or which were
// moved in whole, so the agent can take them at once instead of waiting out the stability rule.
// It also knows which files are being written at this moment, so the periodic scan, which stays
// the rule for everything the watch did not see finish, never takes one of those early. When the
// folder cannot be watched (missing, or the kernel refuses a watch) the agent simply keeps
// scanning; the scan arms the watch again once the folder is back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevane::agent {

class FolderWatch {
 public:
  // `on_finished` is called from the watch's own thread whenever a file has just finished; it
  // must be cheap (it wakes the run loop). The watch is armed at once when it can be.
  FolderWatch(std::filesystem::path folder, std::function<void()> on_finished);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Arms the watch when it is not (the folder was missing or moved away); true when armed.
  bool arm();
  bool armed();
  // Names (without folder) of the files closed by their writer or moved in since the last call,
  // and not opened for writing again since, in name order.
  std::vector<std::string> take_finished();
  // True while the watch has seen the file written to and not yet closed.
  bool being_written(const std::string& name);

 private:
  enum class FileState { writing, finished };
  void read_events();
  void handle(int wd, std::uint32_t mask, const std::string& name, bool& finished);
  void lose_watch();

  std::filesystem::path folder_;
  std::function<void()> on_finished_;
  int inotify_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  int wd_ = -1;  // the folder's watch, -1 when not armed
  std::map<std::string, FileState> files_;
  std::thread thread_;
};

}  // namespace trevane::agent
