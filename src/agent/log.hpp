// The agent's running log: "HH:MM:SS · message", one whole line at a time, to standard output and
// to the sink the panel installs (its 400-line ring). What happens to photos is emitted as a
// typed event (run_events.hpp) whose line is rendered from it; the page reads the events, the
// journal shows the lines.
#pragma once

#include <functional>
#include <string>

#include "agent/run_events.hpp"

namespace trevane::agent {

using LogSink = std::function<void(const std::string& line)>;
using EventSink = std::function<void(const RunEvent& event)>;

void log(const std::string& msg);
// Writes the event's line at the event's time (its `time` set to now when 0), then hands the
// event to the event sink.
void emit(RunEvent event);
// Replaces the process-wide sink (absent by default); pass nullptr to remove it.
void set_log_sink(LogSink sink);
void set_event_sink(EventSink sink);
// The line as it is written, for a given local time.
std::string format_log_line(int hours, int minutes, int seconds, const std::string& msg);

}  // namespace trevane::agent
