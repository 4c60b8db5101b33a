// Command lines of the desktop operations on Linux and macOS. The macOS quoting rules are the
// ones the AppleScript strings need (a double quote would end the string); on Linux no text ever
// passes through a parser except the GVariant list of ShowItems, which gets a percent-encoded URI
// and so never holds a quote or backslash.
#include "shell/desktop_commands.hpp"

#include <algorithm>

namespace trevane::shell::commands {

namespace {

// Turns titles, prompts, sound names and paths into argument lists, and a finished dialog run back
// into a path; no function here starts a process. An empty list from play_sound or afplay means
// there is nothing to run, and callers must check for it. Text placed inside AppleScript strings
// first loses its double quotes: notifications get single quotes instead, dialog prompts simply
// drop them.
std::string replace_double_quotes(std::string text, char with) {
  std::replace(text.begin(), text.end(), '"', with);
  return text;
}

// std::remove shifts the kept characters forward and erase cuts the leftover tail: Pick "raw"
// folder becomes Pick raw folder.
std::string remove_double_quotes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// Tools that read options would take a leading "-" for one.
std::string not_an_option(const std::filesystem::path& path) {
  // "-a.png" becomes "./-a.png", which names the same file; absolute paths start with "/" and pass
  // unchanged.
  const std::string text = path.string();
  return !text.empty() && text[0] == '-' ? "./" + text : text;
}

}  // namespace

Argv notify_send(const std::string& title, const std::string& message) {
  // The "--" ends option parsing, so a title such as "-3 photos" is still taken as text.
  return {"notify-send", "-a", std::string(kAppName), "--", title, message};
}

std::string freedesktop_sound(std::string_view sound) {
  if (sound == "Glass") return "complete";
  if (sound == "Basso") return "dialog-warning";
  return std::string(sound);
}

Argv play_sound(const std::string& player, std::string_view sound,
                const std::filesystem::path& sounds_dir) {
  const std::string name = freedesktop_sound(sound);
  // The name must stay a single component: "a/b" would name another folder, and a leading "/"
  // would make the path operator discard sounds_dir altogether.
  if (player.empty() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return {};
  }
  return {player, (sounds_dir / (name + ".oga")).string()};
}

Argv inhibit_sleep(const std::string& why) {
  // Block mode refuses sleep for as long as the lock is held, whereas delay mode would only
  // postpone it for a short time.
  return {"systemd-inhibit", "--what=idle:sleep",
          "--mode=block",    "--who=" + std::string(kAppName),
          "--why=" + why,    "cat"};
}

Argv zenity_choose_folder(const std::string& prompt) {
  // Double quotes go as on macOS, so the prompt reads the same on both.
  return {"zenity", "--file-selection", "--directory", "--title=" + remove_double_quotes(prompt)};
}

Argv zenity_choose_file(const std::string& prompt, bool png_only) {
  Argv argv{"zenity", "--file-selection", "--title=" + remove_double_quotes(prompt)};
  // The part before the bar is the label shown to the user. The whole filter is one argv entry, so
  // its spaces and bar need no quoting.
  if (png_only) argv.push_back("--file-filter=Images PNG | *.png *.PNG");
  return argv;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Bytes must be unsigned: as a negative char, a UTF-8 byte above 127 would give a negative index
  // into kHex.
  for (const unsigned char c : path.string()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      // High half first: a space, 0x20, becomes "%20", and the two UTF-8 bytes of "é" become
      // "%C3%A9".
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    }
  }
  return uri;
}

Argv show_items(const std::filesystem::path& path) {
  return {"gdbus",
          "call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + file_uri(path) + "']",
          ""};
}

Argv xdg_open(const std::filesystem::path& path) {
  return {"xdg-open", not_an_option(path)};
}

Argv osascript_notification(const std::string& title, const std::string& message) {
  // The script names the message before the title, the reverse of the parameters.
  return {"osascript", "-e",
          "display notification \"" + replace_double_quotes(message, '\'') + "\" with title \"" +
              replace_double_quotes(title, '\'') + "\""};
}

Argv afplay(std::string_view sound) {
  if (sound.empty()) return {};
  return {"afplay", "/System/Library/Sounds/" + std::string(sound) + ".aiff"};
}

Argv caffeinate() {
  // Given no command or time limit, caffeinate runs until it is ended, so whoever holds the child
  // decides when sleep is allowed again.
  return {"caffeinate", "-dims"};
}

Argv osascript_choose_folder(const std::string& prompt) {
  // The dialog itself yields an AppleScript alias; "POSIX path of" turns it into the
  // slash-separated form that std::filesystem::path expects.
  return {"osascript", "-e",
          "POSIX path of (choose folder with prompt \"" + remove_double_quotes(prompt) + "\")"};
}

Argv osascript_choose_file(const std::string& prompt, bool png_only) {
  // The type clause belongs to "choose file", so it has to come before the closing parenthesis.
  std::string script = "POSIX path of (choose file with prompt \"" + remove_double_quotes(prompt) +
                       "\"" + (png_only ? " of type {\"png\", \"public.png\"}" : "") + ")";
  return {"osascript", "-e", script};
}

Argv open_reveal(const std::filesystem::path& path) {
  return {"open", "-R", not_an_option(path)};
}

Argv open_file(const std::filesystem::path& path) {
  return {"open", not_an_option(path)};
}

std::optional<std::filesystem::path> dialog_answer(const RunResult& run) {
  // Checked before the output, so text printed by a failed run is never taken for a path.
  if (!run.succeeded()) return std::nullopt;
  static constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = run.output.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  const size_t last = run.output.find_last_not_of(kSpace);
  // Only the ends are trimmed, which removes the tool's final newline: "/home/a b\n" has first 0
  // and last 8, so 9 characters are kept, inner space included.
  return std::filesystem::path(run.output.substr(first, last - first + 1));
}

}  // namespace trevane::shell::commands
