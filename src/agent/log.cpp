#include "agent/log.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/clock.hpp"

namespace trevane::agent {

namespace {
// The sinks are the module's one piece of mutable state; the same lock keeps lines from several
// threads from interleaving on standard output.
std::mutex log_mutex;
LogSink log_sink;
EventSink event_sink;

using base::now_epoch;

void write_line(double epoch, const std::string& msg) {
  const auto now = static_cast<std::time_t>(std::floor(epoch));
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = format_log_line(local.tm_hour, local.tm_min, local.tm_sec, msg);
  LogSink sink;
  {
    std::lock_guard guard(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    sink = log_sink;
  }
  if (sink) {
    try {
      sink(line);
    } catch (...) {
      // A broken sink must never take the agent down with it.
    }
  }
}
}  // namespace

std::string format_log_line(int hours, int minutes, int seconds, const std::string& msg) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", hours, minutes, seconds);
  return std::string(stamp) + " · " + msg;
}

void log(const std::string& msg) {
  write_line(now_epoch(), msg);
}

void emit(RunEvent event) {
  if (event.time == 0) event.time = now_epoch();
  write_line(event.time, event_text(event));
  EventSink sink;
  {
    std::lock_guard guard(log_mutex);
    sink = event_sink;
  }
  if (sink) {
    try {
      sink(event);
    } catch (...) {
      // As for the line sink: the page's view of a run never stops the run.
    }
  }
}

void set_log_sink(LogSink sink) {
  std::lock_guard guard(log_mutex);
  log_sink = std::move(sink);
}

void set_event_sink(EventSink sink) {
  std::lock_guard guard(log_mutex);
  event_sink = std::move(sink);
}

}  // namespace trevane::agent
