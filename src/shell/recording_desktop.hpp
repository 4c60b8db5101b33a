// A desktop that shows nothing and remembers every call, for tests of the code that notifies,
// keeps awake or asks for a folder. Safe to call from several threads, like the real one.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop.hpp"

namespace trevane::shell {

struct RecordedNotification {
  std::string title;
  std::string message;
  std::string sound;
  bool operator==(const RecordedNotification&) const = default;
};

class RecordingDesktop : public Desktop {
 public:
  // Answers for the next dialogs, in order; once they run out every dialog is cancelled.
  void queue_answer(std::optional<std::filesystem::path> answer);

  std::vector<RecordedNotification> notifications() const;
  std::vector<std::string> prompts() const;  // dialog prompts, in call order
  std::vector<std::filesystem::path> revealed() const;
  std::vector<std::filesystem::path> opened() const;
  bool awake() const;  // between a start and its stop
  int keep_awake_starts() const;

 protected:
  void do_notify(const std::string& title, const std::string& message,
                 const std::string& sound) override;
  void do_keep_awake_start() override;
  void do_keep_awake_stop() override;
  std::optional<std::filesystem::path> do_choose_folder(const std::string& prompt) override;
  std::optional<std::filesystem::path> do_choose_file(const std::string& prompt,
                                                      bool png_only) override;
  void do_reveal(const std::filesystem::path& path) override;
  void do_open(const std::filesystem::path& path) override;

 private:
  std::optional<std::filesystem::path> next_answer(const std::string& prompt);

  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<RecordedNotification> notifications_;
  std::vector<std::string> prompts_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::filesystem::path> opened_;
  bool awake_ = false;
  int starts_ = 0;
};

}  // namespace trevane::shell
