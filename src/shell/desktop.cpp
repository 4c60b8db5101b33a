// Desktop operations on the platform's own tools. Notifications and sounds go to the background
// (callers are worker threads that must not wait on a notification daemon); dialogs, reveal and
// open wait for their tool within their time-out, then kill it.
#include "shell/desktop.hpp"

#include "shell/desktop_commands.hpp"

namespace trevane::shell {

namespace {

// Each public Desktop call forwards to its do_* hook and swallows whatever the hook throws, so
// hooks can throw freely. SystemDesktop's hooks, picked per platform at build time, get an argv
// from the commands namespace and hand it to the runner: spawn_detached for notifications and
// sounds, run for dialogs, reveal and open, start for the sleep inhibitor. The inhibitor's handle
// stays in awake_, guarded by awake_mutex_, from start until stop or destruction.
constexpr const char* kKeepAwakeReason = "Traitement et envoi des photos en cours";

// The error_code overload turns a failure, such as a current directory that no longer exists, into
// the path as given, so the tool is still tried. Links are not resolved and the file need not
// exist.
std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs;
}

}  // namespace

void Desktop::notify(const std::string& title, const std::string& message,
                     const std::string& sound) noexcept {
  // The function is noexcept, so an exception that got past this block would end the program
  // through std::terminate.
  try {
    do_notify(title, message, sound);
  } catch (...) {
  }
}

void Desktop::keep_awake_start() noexcept {
  try {
    do_keep_awake_start();
  } catch (...) {
  }
}

void Desktop::keep_awake_stop() noexcept {
  try {
    do_keep_awake_stop();
  } catch (...) {
  }
}

std::optional<std::filesystem::path> Desktop::choose_folder(const std::string& prompt) noexcept {
  try {
    return do_choose_folder(prompt);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> Desktop::choose_file(const std::string& prompt,
                                                          bool png_only) noexcept {
  try {
    return do_choose_file(prompt, png_only);
  } catch (...) {
    return std::nullopt;
  }
}

void Desktop::reveal(const std::filesystem::path& path) noexcept {
  try {
    do_reveal(path);
  } catch (...) {
  }
}

void Desktop::open(const std::filesystem::path& path) noexcept {
  try {
    do_open(path);
  } catch (...) {
  }
}

SystemDesktop::SystemDesktop(std::shared_ptr<ProcessRunner> runner, DesktopOptions options)
    : runner_(std::move(runner)), options_(std::move(options)) {}

SystemDesktop::~SystemDesktop() {
  // This has to happen here and not in ~Desktop, where the override is already gone and
  // do_keep_awake_stop is pure. The public wrapper also keeps exceptions from leaving the
  // destructor.
  keep_awake_stop();
}

#ifdef __APPLE__

// The notification centre needs a signed bundle and Objective-C; the AppleScript line is what
// every build can rely on, so it is the only path here.
void SystemDesktop::do_notify(const std::string& title, const std::string& message,
                              const std::string& sound) {
  runner_->spawn_detached(commands::osascript_notification(title, message),
                          options_.notify_timeout);
  // An empty argv means a silent notification, so there is no program to start.
  if (Argv play = commands::afplay(sound); !play.empty()) {
    runner_->spawn_detached(play, options_.sound_timeout);
  }
}

void SystemDesktop::do_keep_awake_start() {
  std::lock_guard lock(awake_mutex_);
  // Starts are not counted: after two starts a single stop ends the one child.
  if (!awake_) awake_ = runner_->start(commands::caffeinate());
}

std::optional<std::filesystem::path> SystemDesktop::do_choose_folder(const std::string& prompt) {
  return commands::dialog_answer(runner_->run(commands::osascript_choose_folder(prompt),
                                              options_.folder_dialog_timeout, true));
}

std::optional<std::filesystem::path> SystemDesktop::do_choose_file(const std::string& prompt,
                                                                   bool png_only) {
  return commands::dialog_answer(runner_->run(commands::osascript_choose_file(prompt, png_only),
                                              options_.file_dialog_timeout, true));
}

void SystemDesktop::do_reveal(const std::filesystem::path& path) {
  runner_->run(commands::open_reveal(absolute_or_same(path)), options_.reveal_timeout, false);
}

void SystemDesktop::do_open(const std::filesystem::path& path) {
  runner_->run(commands::open_file(absolute_or_same(path)), options_.open_timeout, false);
}

#else

void SystemDesktop::do_notify(const std::string& title, const std::string& message,
                              const std::string& sound) {
  runner_->spawn_detached(commands::notify_send(title, message), options_.notify_timeout);
  // The notification is already on its way, so silence skips only the player lookup and the sound.
  if (sound.empty()) return;
  // A local copy, so the lookup never writes to options_, which several threads may be reading.
  std::string player = options_.sound_player;
  if (player.empty()) {
    if (find_in_path("paplay")) {
      player = "paplay";
    } else if (find_in_path("pw-play")) {
      player = "pw-play";
    }
  }
  // If neither player was found, player is still empty and play_sound returns an empty argv.
  if (Argv play = commands::play_sound(player, sound); !play.empty()) {
    runner_->spawn_detached(play, options_.sound_timeout);
  }
}

void SystemDesktop::do_keep_awake_start() {
  // Held across the check and the start; otherwise two threads could both find awake_ empty, and
  // one child's handle would be overwritten.
  std::lock_guard lock(awake_mutex_);
  if (!awake_) awake_ = runner_->start(commands::inhibit_sleep(kKeepAwakeReason));
}

std::optional<std::filesystem::path> SystemDesktop::do_choose_folder(const std::string& prompt) {
  return commands::dialog_answer(
      runner_->run(commands::zenity_choose_folder(prompt), options_.folder_dialog_timeout, true));
}

std::optional<std::filesystem::path> SystemDesktop::do_choose_file(const std::string& prompt,
                                                                   bool png_only) {
  return commands::dialog_answer(runner_->run(commands::zenity_choose_file(prompt, png_only),
                                              options_.file_dialog_timeout, true));
}

void SystemDesktop::do_reveal(const std::filesystem::path& path) {
  const std::filesystem::path abs = absolute_or_same(path);
  // Without a file manager owning the D-Bus name, opening the folder is the next best thing.
  if (runner_->run(commands::show_items(abs), options_.reveal_timeout, false).succeeded()) return;
  // This second run has its own time-out, so with the default options a reveal can take about 20
  // seconds in total.
  runner_->run(commands::xdg_open(abs.parent_path()), options_.reveal_timeout, false);
}

void SystemDesktop::do_open(const std::filesystem::path& path) {
  runner_->run(commands::xdg_open(absolute_or_same(path)), options_.open_timeout, false);
}

#endif

void SystemDesktop::do_keep_awake_stop() {
  std::lock_guard lock(awake_mutex_);
  // Stop before reset, because reset drops the handle needed to reach the child. Once awake_ is
  // empty, a later start launches a new one.
  if (awake_) runner_->stop(*awake_);
  awake_.reset();
}

Desktop& system_desktop() {
  // Built on the first call, with thread-safe initialisation, and destroyed at normal process
  // exit, which also releases a lock still held.
  static SystemDesktop desktop;
  return desktop;
}

}  // namespace trevane::shell
