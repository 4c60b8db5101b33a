#include "agent/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace trevane::agent {

namespace {
// The sink is the module's one piece of mutable state; the same lock keeps lines from several
// threads from interleaving on standard output.
std::mutex log_mutex;
LogSink log_sink;
}  // namespace

std::string format_log_line(int hours, int minutes, int seconds, const std::string& msg) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", hours, minutes, seconds);
  return std::string(stamp) + " · " + msg;
}

void log(const std::string& msg) {
  const std::time_t now = std::time(nullptr);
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

void set_log_sink(LogSink sink) {
  std::lock_guard guard(log_mutex);
  log_sink = std::move(sink);
}

}  // namespace trevane::agent
