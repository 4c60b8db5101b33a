// The agent as the process-level tests run it in a child of their own (killed, stopped, put behind
// a faulty proxy): one pass over the folder against the fake service, with short intervals and a
// one-second read time-out, so an upload whose answer is lost is asked for on the event two
// seconds after it started instead of two minutes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "service/kovira_api.hpp"
#include "shell/recording_desktop.hpp"

namespace trevane::agent {

inline int run_once_agent(const std::filesystem::path& watch, const std::filesystem::path& db,
                          const std::string& url, const std::string& email,
                          const std::string& password, const std::string& anon_key,
                          std::int64_t event) {
  AgentConfig cfg;
  cfg.watch = watch;
  cfg.db_path = db;
  cfg.event_id = event;
  cfg.once = true;
  cfg.scan_interval = 0.1;
  cfg.batch_interval = 0.3;
  cfg.backoff_base = 0.1;
  cfg.opts.max_side = 400;
  cfg.client = std::make_shared<service::KoviraClient>(email, password, url, url, anon_key);
  service::ClientTestHooks hooks;
  hooks.read_timeout = 1.0;
  cfg.client->set_test_hooks(std::move(hooks));
  shell::RecordingDesktop desktop;
  Agent agent(std::move(cfg), desktop);
  return agent.run();
}

}  // namespace trevane::agent
