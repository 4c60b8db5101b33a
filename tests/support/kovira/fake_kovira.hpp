// A fake Kovira service on 127.0.0.1 for tests: the authentication server's token endpoint and
// the API routes the client calls, speaking the real wire protocol over real sockets. It can be
// told to misbehave (answer a status, stall, cut the connection, go down and come back on the
// same port) and records every request it receives so tests can check what really went out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace trevane::testing {

enum class FakeRoute {
  password_grant,    // POST /auth/v1/token?grant_type=password
  refresh_grant,     // POST /auth/v1/token?grant_type=refresh_token
  events,            // GET /events
  check_duplicates,  // POST /events/{id}/check-duplicates
  upload,            // POST /events/{id}/upload
  process_selected,  // POST /events/{id}/process-selected
  other,
};

struct FakePart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One request as it arrived, and what the fake answered.
struct FakeRequest {
  FakeRoute route = FakeRoute::other;
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", empty when none
  std::string authorization;
  std::string apikey;
  std::string client;  // X-Kovira-Client
  std::string content_type;
  std::string body;             // raw body (empty for multipart forms: see parts)
  std::vector<FakePart> parts;  // multipart parts, by part name
  int status = 0;               // status answered; 0 when the connection was cut
  std::string answer;           // body answered; empty when the connection was cut

  const FakePart* part(const std::string& name) const;
};

// What a route does instead of its normal answer.
struct FakeFault {
  enum class Kind {
    answer,  // answer `status` with `body`
    stall,   // say nothing for `stall` then answer normally (the client has given up by then)
    cut,     // send the status line and headers, then close the connection mid-body
  };
  Kind kind = Kind::answer;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds stall{0};
  // The request is first served as usual (an upload is stored, ids are given), and only then is
  // its answer replaced, delayed or cut: a service that did the work but whose answer is lost.
  bool served_first = false;

  static FakeFault json(int status, const nlohmann::json& body);
  static FakeFault text(int status, std::string body, std::string content_type = "text/html");
  static FakeFault stalled(std::chrono::milliseconds how_long);
  static FakeFault cut_connection();
  // This fault, after the request was served as usual.
  FakeFault after_serving() const;
};

class FakeKovira {
 public:
  struct Options {
    std::string email = "photographe@example.com";
    std::string password = "mot-de-passe-du-test";
    std::string anon_key = "fake-anon-key";  // empty: any apikey header is accepted
    std::vector<std::int64_t> events = {42};
    // When set, GET /events answers exactly this (uploads still go to `events`).
    std::optional<nlohmann::json> events_answer;
    int port = 0;  // 0: the system picks a free port
  };

  explicit FakeKovira(Options options);
  FakeKovira() : FakeKovira(Options{}) {}
  ~FakeKovira();
  FakeKovira(const FakeKovira&) = delete;
  FakeKovira& operator=(const FakeKovira&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:{port}, for the API base and the auth URL
  const Options& options() const { return options_; }

  // Token lifetime written in the next grants; absent leaves `expires_in` out of the answer.
  void set_expires_in(std::optional<double> seconds);
  // Whether grants include a refresh token.
  void set_issue_refresh_tokens(bool issue);
  // Every access token issued so far is refused from now on.
  void revoke_access_tokens();

  // Names the event already holds; uploads add theirs.
  void hold(std::int64_t event_id, const std::vector<std::string>& names);
  std::set<std::string> held(std::int64_t event_id) const;

  // The next `times` requests of the route misbehave as told, in place of the normal answer.
  void fail_next(FakeRoute route, FakeFault fault, int times = 1);
  // Forgets the faults still waiting on `route`: it answers normally again.
  void clear_faults(FakeRoute route);

  // Requests of the route wait inside the server until `count` of them are in flight together
  // (or `max_wait` passed), so a test can see whether a client really sends them concurrently.
  void gather(FakeRoute route, int count,
              std::chrono::milliseconds max_wait = std::chrono::seconds(5));
  int peak_in_flight(FakeRoute route) const;

  // Stops listening: connections to the port are refused until come_back() listens on the same
  // port again.
  void go_down();
  void come_back();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(FakeRoute route) const;
  std::size_t count(FakeRoute route) const;
  void clear_requests();

  // Called once per finished request, from the server's threads.
  void on_request(std::function<void(const FakeRequest&)> observer);

  struct StoredUpload {
    std::int64_t id;
    std::int64_t event_id;
    std::string filename;
    std::string file;
    std::optional<std::string> thumbnail;
    std::optional<std::string> thumbnail_filename;
  };
  std::vector<StoredUpload> uploads() const;
  std::vector<std::int64_t> processed() const;

 private:
  struct Token {
    std::chrono::steady_clock::time_point expires;
  };

  void start();
  void stop();
  void install_routes(httplib::Server& server);
  void serve(FakeRoute route, const httplib::Request& req, httplib::Response& res,
             const std::function<void(const httplib::Request&, httplib::Response&)>& normal);
  void answer_token(const httplib::Request& req, httplib::Response& res, FakeRoute grant);
  bool authorized(const httplib::Request& req, httplib::Response& res);
  bool known_event(const httplib::Request& req, httplib::Response& res, std::int64_t& event_id);
  void answer_check_duplicates(const httplib::Request& req, httplib::Response& res);
  void answer_upload(const httplib::Request& req, httplib::Response& res);
  void answer_process_selected(const httplib::Request& req, httplib::Response& res);
  bool wait_or_stop(std::chrono::milliseconds how_long);

  Options options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<double> expires_in_ = 3600;
  bool issue_refresh_ = true;
  int next_token_ = 1;
  std::map<std::string, Token> access_tokens_;
  std::set<std::string> refresh_tokens_;
  std::map<std::int64_t, std::set<std::string>> held_;
  std::map<FakeRoute, std::vector<FakeFault>> faults_;
  struct Gathering {
    int count;
    std::chrono::milliseconds max_wait;
    bool reached = false;  // latched: the first to leave must not strand the others
  };
  std::map<FakeRoute, Gathering> gathers_;
  std::map<FakeRoute, int> in_flight_;
  std::map<FakeRoute, int> peak_;
  std::vector<FakeRequest> requests_;
  std::size_t requests_base_ = 0;  // requests dropped by clear_requests()
  std::vector<StoredUpload> uploads_;
  std::vector<std::int64_t> processed_;
  std::int64_t next_photo_id_ = 1001;
  std::function<void(const FakeRequest&)> observer_;
};

const char* route_name(FakeRoute route);

}  // namespace trevane::testing
