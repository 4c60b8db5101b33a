// The agent's log lines and run events of one test, collected through the sinks as the panel's
// rings would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/log.hpp"

namespace trevane::agent {

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](const std::string& line) {
      std::lock_guard g(m_);
      lines_.push_back(line);
    });
    set_event_sink([this](const RunEvent& event) {
      std::lock_guard g(m_);
      events_.push_back(event);
    });
  }
  ~LogCapture() {
    set_log_sink(nullptr);
    set_event_sink(nullptr);
  }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  std::vector<RunEvent> events() {
    std::lock_guard g(m_);
    return events_;
  }
  int count_containing(const std::string& s) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(s) != std::string::npos;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<RunEvent> events_;
};

}  // namespace trevane::agent
