/*
 * Checks the argument lists built for Linux and macOS desktop tools, and how a finished dialog's
 * output becomes a path or no answer. No tool is started: the first test compares lists, the
 * second feeds in hand-made run results. Each list element is one argument, so most text passes
 * unchanged; it is altered where the tool would parse it as an option, a script or a list.
 */
#include "shell/desktop_commands.hpp"

#include <gtest/gtest.h>

namespace trevane::shell::commands {
namespace {

// "Glass" and "Basso" map to the theme's complete and dialog-warning sounds, while other names
// become a file in the theme folder: "bell" with "/s" gives /s/bell.oga. The inhibitor holds its
// lock while its child runs, and cat runs until its input closes, so the caller ends the lock by
// closing that pipe.
TEST(DesktopCommands, CommandLines) {
  struct Case {
    const char* what;
    // In the reveal case the path sits inside a quoted list that gdbus parses, so the apostrophe
    // becomes %27; é becomes its two UTF-8 bytes, %C3%A9. AppleScript strings end at a double
    // quote, so notifications turn it into an apostrophe and dialogs drop it.
    Argv actual;
    // An empty list means there is nothing to run, as for an empty sound name, a missing player or
    // a name containing a path.
    Argv expected;
  } cases[] = {
      {"notification keeps quotes and guards a dash title",
       notify_send("-Fin", "Envoi terminé \"course\""),
       {"notify-send", "-a", "Kovira Trevane", "--", "-Fin", "Envoi terminé \"course\""}},
      {"success sound",
       play_sound("paplay", "Glass"),
       {"paplay", "/usr/share/sounds/freedesktop/stereo/complete.oga"}},
      {"error sound",
       play_sound("pw-play", "Basso"),
       {"pw-play", "/usr/share/sounds/freedesktop/stereo/dialog-warning.oga"}},
      {"theme name passes through", play_sound("paplay", "bell", "/s"), {"paplay", "/s/bell.oga"}},
      {"empty sound is silent", play_sound("paplay", ""), {}},
      {"no player is silent", play_sound("", "Glass"), {}},
      {"sound name cannot leave the theme", play_sound("paplay", "../../../tmp/x"), {}},
      {"inhibitor, who in one argument",
       inhibit_sleep("Envoi en cours"),
       {"systemd-inhibit", "--what=idle:sleep", "--mode=block", "--who=Kovira Trevane",
        "--why=Envoi en cours", "cat"}},
      {"folder dialog drops double quotes",
       zenity_choose_folder("Choisir le \"dossier\" chaud"),
       {"zenity", "--file-selection", "--directory", "--title=Choisir le dossier chaud"}},
      {"file dialog",
       zenity_choose_file("Image 'HALD'", false),
       {"zenity", "--file-selection", "--title=Image 'HALD'"}},
      {"png file dialog",
       zenity_choose_file("HALD", true),
       {"zenity", "--file-selection", "--title=HALD", "--file-filter=Images PNG | *.png *.PNG"}},
      {"reveal through the file manager",
       show_items("/tmp/a b/l'été 100%.jpg"),
       {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
        "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
        "['file:///tmp/a%20b/l%27%C3%A9t%C3%A9%20100%25.jpg']", ""}},
      {"open", xdg_open("/tmp/x.dmg"), {"xdg-open", "/tmp/x.dmg"}},
      {"open never passes an option", xdg_open("-x"), {"xdg-open", "./-x"}},
      {"macOS notification swaps double quotes",
       osascript_notification("Lot \"A\"", "Photo \"12\" envoyée"),
       {"osascript", "-e", "display notification \"Photo '12' envoyée\" with title \"Lot 'A'\""}},
      {"macOS sound", afplay("Basso"), {"afplay", "/System/Library/Sounds/Basso.aiff"}},
      {"macOS silent", afplay(""), {}},
      {"macOS keep awake", caffeinate(), {"caffeinate", "-dims"}},
      {"macOS folder dialog drops double quotes",
       osascript_choose_folder("Le \"dossier\""),
       {"osascript", "-e", "POSIX path of (choose folder with prompt \"Le dossier\")"}},
      {"macOS file dialog",
       osascript_choose_file("LUT", false),
       {"osascript", "-e", "POSIX path of (choose file with prompt \"LUT\")"}},
      {"macOS png dialog",
       osascript_choose_file("\"HALD\"", true),
       {"osascript", "-e",
        "POSIX path of (choose file with prompt \"HALD\" of type {\"png\", \"public.png\"})"}},
      {"macOS reveal", open_reveal("/a/b.jpg"), {"open", "-R", "/a/b.jpg"}},
      {"macOS open", open_file("/a/b.dmg"), {"open", "/a/b.dmg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(DesktopCommands, DialogAnswerTreatsEveryFailureAsCancelled) {
  // Builds the result of a tool that did start; the missing tool is a default RunResult instead.
  auto ran = [](int code, std::string out, bool timed_out = false) {
    return RunResult{true, timed_out, code, std::move(out)};
  };
  struct Case {
    const char* what;
    // Output counts only after exit code 0 without a time-out: "/tmp\n" with code 1 is still a
    // cancel, and so is a partial path.
    RunResult run;
    // White space is trimmed at both ends only, so the space in "b c.png" and a folder's final
    // slash survive. If trimming leaves nothing, there is no answer.
    std::optional<std::filesystem::path> answer;
  } cases[] = {
      {"tool missing", RunResult{}, std::nullopt},
      {"cancel button", ran(1, ""), std::nullopt},
      {"non-zero with output", ran(1, "/tmp\n"), std::nullopt},
      {"time-out", ran(-1, "/tmp/partial", true), std::nullopt},
      {"nothing printed", ran(0, " \n\t"), std::nullopt},
      {"macOS folder keeps its slash", ran(0, "/Users/a/Course 10k/\n"), "/Users/a/Course 10k/"},
      {"white space around", ran(0, "\t/home/a/b c.png \r\n"), "/home/a/b c.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_answer(c.run), c.answer) << c.what;
}

}  // namespace
}  // namespace trevane::shell::commands
