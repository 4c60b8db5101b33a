// The desktop operations the rest of the system calls: a notification with a sound, keeping the
// machine awake during a run, folder and file dialogs, revealing and opening a file. Every one of
// them is best-effort: nothing here ever throws to the caller, and a dialog that cannot run
// answers exactly like a cancelled one.
//
// Callers hold a `Desktop&`; the program uses `system_desktop()`, tests a `RecordingDesktop`
// (shell/recording_desktop.hpp) to see what would have been shown.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/process.hpp"

namespace trevane::shell {

// macOS system sound names, which callers use on every platform.
inline constexpr const char* kSuccessSound = "Glass";
inline constexpr const char* kErrorSound = "Basso";

// Public calls are non-virtual so that the never-throws guarantee and the default sound hold
// for every implementation; implementations override the do_* hooks.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Returns at once. An empty sound name is silent.
  void notify(const std::string& title, const std::string& message,
              const std::string& sound = kSuccessSound) noexcept;
  // Idempotent; stop without start does nothing.
  void keep_awake_start() noexcept;
  void keep_awake_stop() noexcept;
  // Absent means cancelled (or no dialog could be shown).
  std::optional<std::filesystem::path> choose_folder(const std::string& prompt) noexcept;
  std::optional<std::filesystem::path> choose_file(const std::string& prompt,
                                                   bool png_only = false) noexcept;
  void reveal(const std::filesystem::path& path) noexcept;
  void open(const std::filesystem::path& path) noexcept;

 protected:
  virtual void do_notify(const std::string& title, const std::string& message,
                         const std::string& sound) = 0;
  virtual void do_keep_awake_start() = 0;
  virtual void do_keep_awake_stop() = 0;
  virtual std::optional<std::filesystem::path> do_choose_folder(const std::string& prompt) = 0;
  virtual std::optional<std::filesystem::path> do_choose_file(const std::string& prompt,
                                                              bool png_only) = 0;
  virtual void do_reveal(const std::filesystem::path& path) = 0;
  virtual void do_open(const std::filesystem::path& path) = 0;
};

// Keeps the machine awake for its lifetime, so a run that ends by an exception releases it too.
class KeepAwake {
 public:
  explicit KeepAwake(Desktop& desktop) : desktop_(desktop) { desktop_.keep_awake_start(); }
  ~KeepAwake() { desktop_.keep_awake_stop(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  Desktop& desktop_;
};

struct DesktopOptions {
  std::chrono::milliseconds notify_timeout{10'000};
  std::chrono::milliseconds reveal_timeout{10'000};
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds folder_dialog_timeout{120'000};
  std::chrono::milliseconds file_dialog_timeout{180'000};
  // Players are not waited for; this only bounds one that hangs.
  std::chrono::milliseconds sound_timeout{30'000};
  // Linux sound player; empty picks paplay, else pw-play, from PATH at each sound.
  std::string sound_player{};
};

// The platform's tools (Linux: notify-send, paplay/pw-play, systemd-inhibit, zenity, gdbus,
// xdg-open; macOS: osascript, afplay, caffeinate, open), run through `runner`.
class SystemDesktop : public Desktop {
 public:
  explicit SystemDesktop(std::shared_ptr<ProcessRunner> runner = std::make_shared<SystemRunner>(),
                         DesktopOptions options = {});
  ~SystemDesktop() override;
  SystemDesktop(const SystemDesktop&) = delete;
  SystemDesktop& operator=(const SystemDesktop&) = delete;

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
  std::shared_ptr<ProcessRunner> runner_;
  DesktopOptions options_;
  std::mutex awake_mutex_;
  std::optional<ChildHandle> awake_;
};

// The process's desktop.
Desktop& system_desktop();

}  // namespace trevane::shell
