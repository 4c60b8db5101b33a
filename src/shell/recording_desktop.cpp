/*
 * Keeps an in-memory log of desktop calls and plays back scripted dialog answers. The do_
 * overrides append to the lists or flip the awake flag, and both dialog overrides go through
 * next_answer, which takes from one shared queue. Answers must therefore be queued before the
 * dialogs open, in the order the dialogs will come. One mutex guards all of this state, and the
 * getters return copies, so a caller's list does not change under later calls.
 */
#include "shell/recording_desktop.hpp"

namespace trevane::shell {

void RecordingDesktop::queue_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<RecordedNotification> RecordingDesktop::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> RecordingDesktop::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

std::vector<std::filesystem::path> RecordingDesktop::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::vector<std::filesystem::path> RecordingDesktop::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool RecordingDesktop::awake() const {
  std::lock_guard lock(mutex_);
  return awake_;
}

int RecordingDesktop::keep_awake_starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void RecordingDesktop::do_notify(const std::string& title, const std::string& message,
                                 const std::string& sound) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, message, sound});
}

void RecordingDesktop::do_keep_awake_start() {
  std::lock_guard lock(mutex_);
  // Counts only the change from asleep to awake: start, start, stop, start gives 2, not 3.
  if (!awake_) ++starts_;
  awake_ = true;
}

void RecordingDesktop::do_keep_awake_stop() {
  std::lock_guard lock(mutex_);
  awake_ = false;
}

// The prompt is logged even when no answer is left. With a path and then nullopt queued, three
// dialogs return the path, a cancel taken from the queue, and a cancel because the queue is empty.
std::optional<std::filesystem::path> RecordingDesktop::next_answer(const std::string& prompt) {
  std::lock_guard lock(mutex_);
  prompts_.push_back(prompt);
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<std::filesystem::path> RecordingDesktop::do_choose_folder(const std::string& prompt) {
  return next_answer(prompt);
}

std::optional<std::filesystem::path> RecordingDesktop::do_choose_file(const std::string& prompt,
                                                                      bool /*png_only*/) {
  return next_answer(prompt);
}

void RecordingDesktop::do_reveal(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
}

void RecordingDesktop::do_open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path);
}

}  // namespace trevane::shell
