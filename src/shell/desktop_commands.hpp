// The command lines of the desktop operations, as pure functions so that quoting, prompts and
// fallbacks can be checked on any machine. Both platforms' lines are always compiled; the desktop
// picks its platform's at build time. Arguments go to the tool as argv entries, never through a
// shell, so only the tools' own syntaxes (AppleScript strings, GVariant text) need care.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/process.hpp"

namespace trevane::shell::commands {

inline constexpr std::string_view kAppName = "Kovira Trevane";
inline constexpr std::string_view kFreedesktopSounds = "/usr/share/sounds/freedesktop/stereo";

// ---- Linux ----

Argv notify_send(const std::string& title, const std::string& message);
// The freedesktop theme sound standing in for a macOS system sound name: "Glass" (success)
// gives "complete", "Basso" (errors) gives "dialog-warning", empty stays empty (silent), any
// other name is taken as a theme name already.
std::string freedesktop_sound(std::string_view sound);
// `player` is paplay or pw-play; empty when the sound is silent or its name could leave the
// sounds folder.
Argv play_sound(const std::string& player, std::string_view sound,
                const std::filesystem::path& sounds_dir = kFreedesktopSounds);
// Holds idle and sleep off for as long as its inner command runs; the inner command is `cat` on
// our lifeline pipe, so the lock also goes when this process dies without cleaning up.
Argv inhibit_sleep(const std::string& why);
Argv zenity_choose_folder(const std::string& prompt);
Argv zenity_choose_file(const std::string& prompt, bool png_only);
// file:// URI with every byte outside RFC 3986's unreserved set (and "/") percent-encoded.
std::string file_uri(const std::filesystem::path& path);
Argv show_items(const std::filesystem::path& path);
Argv xdg_open(const std::filesystem::path& path);

// ---- macOS ----

Argv osascript_notification(const std::string& title, const std::string& message);
Argv afplay(std::string_view sound);
Argv caffeinate();
Argv osascript_choose_folder(const std::string& prompt);
Argv osascript_choose_file(const std::string& prompt, bool png_only);
Argv open_reveal(const std::filesystem::path& path);
Argv open_file(const std::filesystem::path& path);

// ---- both ----

// The chosen path from a dialog run, or absent ("cancelled") when the tool could not run, timed
// out, ended with a non-zero status or printed nothing but white space.
std::optional<std::filesystem::path> dialog_answer(const RunResult& run);

}  // namespace trevane::shell::commands
