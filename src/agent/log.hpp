// The agent's running log: "HH:MM:SS · message", one whole line at a time, to standard output and
// to the sink the panel installs (its 400-line ring). The page reads the markers ＋ ✦ ↑ ↻ ⏭ 🧠
// ⚠ ✗ in these lines, so the texts are part of a contract.
#pragma once

#include <functional>
#include <string>

namespace trevane::agent {

using LogSink = std::function<void(const std::string& line)>;

void log(const std::string& msg);
// Replaces the process-wide sink (absent by default); pass nullptr to remove it.
void set_log_sink(LogSink sink);
// The line as it is written, for a given local time.
std::string format_log_line(int hours, int minutes, int seconds, const std::string& msg);

}  // namespace trevane::agent
