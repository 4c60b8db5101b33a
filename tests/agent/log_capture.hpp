// The agent's log lines of one test, collected through the sink as the panel's ring would.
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
  }
  ~LogCapture() { set_log_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  int count_containing(const std::string& s) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(s) != std::string::npos;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace trevane::agent
