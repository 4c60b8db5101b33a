// A client wired to a fake service on 127.0.0.1, with a wall clock the test moves by hand and a
// one-second read time-out so that stalls fail quickly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/kovira_api.hpp"
#include "support/fixtures.hpp"
#include "support/kovira/fake_kovira.hpp"

namespace trevane::service {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs `call` and returns the ApiError it raised; fails the test when it raised none.
inline ApiError api_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "no ApiError raised";
  return ApiError(-1, "none", false);
}

class ClientTest : public ::testing::Test {
 protected:
  static constexpr double T0 = 1'700'000'000.0;

  std::unique_ptr<KoviraClient> make_client(std::optional<std::string> password = std::nullopt) {
    auto client = std::make_unique<KoviraClient>(fake.options().email,
                                                 password.value_or(fake.options().password),
                                                 fake.url(), fake.url(), fake.options().anon_key);
    ClientTestHooks hooks;
    hooks.now = [this] { return clock.load(); };
    hooks.connect_timeout = 2.0;
    hooks.read_timeout = 1.0;
    client->set_test_hooks(std::move(hooks));
    return client;
  }

  std::filesystem::path write_jpeg(const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Binary content with NUL and high bytes, as a real JPEG has.
  static std::string jpeg_bytes(char tag) {
    std::string bytes = "\xFF\xD8\xFF\xE0";
    bytes += std::string(3, '\0');
    bytes += std::string(2000, tag);
    bytes += "\xFF\xD9";
    return bytes;
  }

  ScopedEnv no_forced_api{"KOVIRA_API", nullptr};
  trevane::testing::FakeKovira fake;
  trevane::testing::TempDir dir;
  std::atomic<double> clock{T0};
};

}  // namespace trevane::service
