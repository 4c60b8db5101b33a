// Signing in, keeping the token fresh, and the errors of the authentication server.
#include <cstdlib>
#include <map>
#include <string>

#include "client_fixture.hpp"

namespace trevane::service {
namespace {

using trevane::testing::FakeFault;
using trevane::testing::FakeKovira;
using trevane::testing::FakeRoute;

// Status 0 is shown as the word "réseau" instead of a number, and an empty detail still leaves the
// space after the bracket. The detail field keeps the text without the prefix.
TEST(ApiErrorTest, MessageShowsStatusOrNetwork) {
  struct Case {
    int status;
    const char* detail;
    const char* message;
  } cases[] = {
      {404, "Event introuvable", "[404] Event introuvable"},
      {0, "réseau : Connection refused", "[réseau] réseau : Connection refused"},
      {502, "", "[502] "},
  };
  for (const auto& c : cases) {
    const ApiError e(c.status, c.detail, false);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.detail, c.detail);
  }
}

// A made-up environment, as Config::from reads it.
shell::Config config_of(const std::map<std::string, std::string>& env) {
  return shell::Config::from([&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

// The flag (the agent's --api) over the environment over the build's value, each step's value
// with its trailing slashes trimmed, and an empty variable as good as none.
TEST(ConfigurationTest, FlagOverEnvironmentOverBuildDefault) {
  const ServiceConfig built_in = service_config(shell::Config{});
  ASSERT_FALSE(built_in.api_base.empty());
  EXPECT_NE(built_in.api_base.back(), '/');
  EXPECT_NE(built_in.supabase_url.back(), '/');
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string flag;
    std::string api_base;
  } cases[] = {
      {"the flag, slashes trimmed", {}, "http://staging.test/api//", "http://staging.test/api"},
      {"the flag wins over KOVIRA_API",
       {{"KOVIRA_API", "http://forced.test/"}},
       "http://staging.test",
       "http://staging.test"},
      {"no flag: KOVIRA_API over the built-in one",
       {{"KOVIRA_API", "http://forced.test///"}},
       "",
       "http://forced.test"},
      {"an empty KOVIRA_API is ignored", {{"KOVIRA_API", ""}}, "", built_in.api_base},
      {"nothing: the built-in one", {}, "", built_in.api_base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_config(config_of(c.env), c.flag).api_base, c.api_base) << c.what;
    KoviraClient client("a@b.c", "pw", service_config(config_of(c.env), c.flag));
    EXPECT_EQ(client.api_base(), c.api_base) << c.what;
  }

  const ServiceConfig auth =
      service_config(config_of({{"KOVIRA_SUPABASE_URL", "http://auth.test/"},
                                {"KOVIRA_SUPABASE_ANON_KEY", "anon.key.value"}}));
  EXPECT_EQ(auth.supabase_url, "http://auth.test");
  EXPECT_EQ(auth.anon_key, "anon.key.value");
  const ServiceConfig empty =
      service_config(config_of({{"KOVIRA_SUPABASE_URL", ""}, {"KOVIRA_SUPABASE_ANON_KEY", ""}}));
  EXPECT_EQ(empty.supabase_url, built_in.supabase_url);
  EXPECT_EQ(empty.anon_key, built_in.anon_key);
}

// The configuration is read when the program starts, not when a client is made: a variable set
// later changes nothing.
TEST(ConfigurationTest, AClientReadsNoEnvironmentOfItsOwn) {
  const ServiceConfig built_in = service_config(shell::Config{});
  ::setenv("KOVIRA_API", "http://late.test", 1);
  KoviraClient client("a@b.c", "pw");
  ::unsetenv("KOVIRA_API");
  EXPECT_EQ(client.api_base(), built_in.api_base);
}

// The authentication settings of the configuration reach the token endpoint.
TEST_F(ClientTest, SignsInWhereTheConfigurationSays) {
  const shell::Config config = config_of({{"KOVIRA_SUPABASE_URL", fake.url() + "/"},
                                          {"KOVIRA_SUPABASE_ANON_KEY", fake.options().anon_key}});
  KoviraClient client(fake.options().email, fake.options().password,
                      service_config(config, fake.url()));
  client.login();
  const auto grants = fake.requests(FakeRoute::password_grant);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].apikey, fake.options().anon_key);
  EXPECT_EQ(grants[0].status, 200);
}

TEST_F(ClientTest, PasswordGrantWireFormat) {
  // The temporary client may go at the end of this statement: the request log belongs to the fake.
  make_client()->login();
  const auto grants = fake.requests(FakeRoute::password_grant);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].query, "grant_type=password");
  EXPECT_EQ(grants[0].apikey, "fake-anon-key");
  EXPECT_EQ(grants[0].content_type, "application/json");
  // Comparing parsed JSON makes key order and spacing irrelevant, while an extra or missing field
  // still fails.
  EXPECT_EQ(
      nlohmann::json::parse(grants[0].body),
      (nlohmann::json{{"email", fake.options().email}, {"password", fake.options().password}}));
}

// The token is renewed when it has 120 s or less to live, reused otherwise; a missing
// expires_in means an hour.
TEST_F(ClientTest, RefreshesOnlyWithinTwoMinutesOfExpiry) {
  struct Case {
    // No value means that the token answer leaves out expires_in.
    std::optional<double> expires_in;
    double remaining;
    bool refreshed;
  } cases[] = {
      {3600, 121, false},        {3600, 119, true}, {std::nullopt, 121, false},
      {std::nullopt, 119, true}, {600, 121, false}, {600, 119, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "expires_in " << c.expires_in.value_or(-1) << ", remaining " << c.remaining);
    // Has to come before the first call, since the answer to that sign-in sets the token's
    // lifetime.
    fake.set_expires_in(c.expires_in);
    clock = T0;
    auto client = make_client();
    client->list_events();
    // Drops the initial sign-in and its event call, so the counts below concern only the second
    // call.
    fake.clear_requests();

    // Places the clock `remaining` seconds before expiry. A 600 s token with 119 s left is tried
    // at T0 + 481 and renewed; with 121 s left, at T0 + 479, it is reused.
    clock = T0 + c.expires_in.value_or(3600) - c.remaining;
    client->list_events();
    EXPECT_EQ(fake.count(FakeRoute::refresh_grant), c.refreshed ? 1u : 0u);
    EXPECT_EQ(fake.count(FakeRoute::password_grant), 0u);
    const auto calls = fake.requests(FakeRoute::events);
    // A single event request, answered 200, shows that renewal happens before the call and not as
    // a retry after a 401.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 200);
    if (c.refreshed) {
      const auto refresh = fake.requests(FakeRoute::refresh_grant)[0];
      EXPECT_EQ(refresh.query, "grant_type=refresh_token");
      EXPECT_TRUE(nlohmann::json::parse(refresh.body).contains("refresh_token"));
    }
  }
}

// A refresh that fails in any way falls back on the password, silently.
TEST_F(ClientTest, FailedRefreshFallsBackOnPassword) {
  struct Case {
    const char* what;
    // No value leaves the refresh route working; that case withholds the refresh token instead.
    std::optional<FakeFault> refresh_fault;
    bool refresh_token_issued;
    std::size_t refresh_requests;
  } cases[] = {
      {"refused with 400", FakeFault::json(400, {{"error", "invalid_grant"}}), true, 1},
      {"server error", FakeFault::text(503, "unavailable", "text/plain"), true, 1},
      {"no refresh token held", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must precede the login, whose answer is where the client would receive a refresh token.
    fake.set_issue_refresh_tokens(c.refresh_token_issued);
    clock = T0;
    auto client = make_client();
    client->login();
    fake.clear_requests();
    // Armed after clear_requests() and for the refresh route alone, so the password grant that
    // follows can succeed.
    if (c.refresh_fault) fake.fail_next(FakeRoute::refresh_grant, *c.refresh_fault);

    clock = T0 + 3600;
    EXPECT_NO_THROW(client->list_events());
    // Without a refresh token the client goes straight to the password and sends no refresh
    // request at all.
    EXPECT_EQ(fake.count(FakeRoute::refresh_grant), c.refresh_requests);
    EXPECT_EQ(fake.count(FakeRoute::password_grant), 1u);
    const auto calls = fake.requests(FakeRoute::events);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 200);
  }
}

TEST_F(ClientTest, RefusedPasswordIsFatal) {
  auto client = make_client("not-the-password");
  // Runs an explicit login and then the implicit one made by an API call; both must report the
  // same refusal.
  for (const auto& call : std::vector<std::function<void()>>{[&] { client->login(); },
                                                             [&] { client->list_events(); }}) {
    const ApiError e = api_error_of(call);
    EXPECT_EQ(e.status, 400);
    EXPECT_TRUE(e.fatal);
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test.
    EXPECT_EQ(e.detail.rfind("auth Supabase refusée (password) : {", 0), 0u) << e.detail;
    EXPECT_NE(e.detail.find("invalid_grant"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
  }
  // Sign-in comes first, so a refused password stops list_events() before it reaches the API.
  EXPECT_EQ(fake.count(FakeRoute::events), 0u);
}

// After a refused refresh the password is the last resort; its refusal is what the caller sees.
TEST_F(ClientTest, RefusedRefreshThenRefusedPasswordReportsThePassword) {
  auto client = make_client();
  client->login();
  fake.fail_next(FakeRoute::refresh_grant, FakeFault::json(400, {{"error", "invalid_grant"}}));
  // The client holds the right password here, so its refusal has to be injected. Each fault waits
  // on its own route: the refresh uses up the first, the fallback the second.
  fake.fail_next(FakeRoute::password_grant,
                 FakeFault::json(400, {{"error", "invalid_grant"},
                                       {"error_description", "Invalid login credentials"}}));
  clock = T0 + 3600;
  const ApiError e = api_error_of([&] { client->list_events(); });
  EXPECT_EQ(e.status, 400);
  EXPECT_TRUE(e.fatal);
  // Both answers are 400 invalid_grant; the "(password)" in the prefix tells which of them was
  // reported.
  EXPECT_EQ(e.detail.rfind("auth Supabase refusée (password) : ", 0), 0u) << e.detail;
}

// When no HTTP answer arrives the status is 0 and the error is not fatal, unlike a refusal by the
// server. The API address still points at the running fake, so the failure comes from signing in.
TEST_F(ClientTest, UnreachableAuthServerIsNotFatal) {
  // A second fake is created for its address and then taken down before the client uses it.
  FakeKovira closed;
  const std::string closed_url = closed.url();
  closed.go_down();
  KoviraClient client(fake.options().email, fake.options().password, fake.url(), closed_url,
                      "fake-anon-key");
  const ApiError e = api_error_of([&] { client.list_events(); });
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(e.fatal);
  EXPECT_EQ(e.detail.rfind("Supabase injoignable : ", 0), 0u) << e.detail;
  EXPECT_EQ(std::string(e.what()).rfind("[réseau] ", 0), 0u);
}

// Only a refusal of the credentials is final; a token endpoint that is down, overloaded or slow
// only delays the call, and the next call signs in once it is back.
TEST_F(ClientTest, TokenEndpointOutageIsWorthRetrying) {
  struct Case {
    const char* what;
    FakeFault fault;
    // True for 400, 401 and 422; false for 408, 429 and the 5xx answers, whether the body is JSON,
    // HTML or plain text.
    bool fatal;
  } cases[] = {
      {"503 maintenance page", FakeFault::text(503, "<html>Service Unavailable</html>"), false},
      {"500 JSON", FakeFault::json(500, {{"msg", "internal"}}), false},
      {"502 from the proxy", FakeFault::text(502, "Bad Gateway", "text/plain"), false},
      {"429 rate limit", FakeFault::json(429, {{"msg", "too many requests"}}), false},
      {"408 request time-out", FakeFault::text(408, "timeout", "text/plain"), false},
      {"400 invalid_grant", FakeFault::json(400, {{"error", "invalid_grant"}}), true},
      {"401 bad key", FakeFault::json(401, {{"message", "Invalid API key"}}), true},
      {"422 unconfirmed e-mail", FakeFault::json(422, {{"msg", "Email not confirmed"}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new client holds no token, so list_events() has to go through the faulty password grant.
    auto client = make_client();
    fake.fail_next(FakeRoute::password_grant, c.fault);
    const ApiError e = api_error_of([&] { client->list_events(); });
    EXPECT_EQ(e.fatal, c.fatal);
    EXPECT_EQ(e.detail.rfind("auth Supabase refusée (password) : ", 0), 0u) << e.detail;
    // The fault applies to one request only. Even after a fatal error the same client signs in
    // again on its next call.
    EXPECT_NO_THROW(client->list_events());
  }
}

// A 200 answer with an HTML body must surface as a std::runtime_error that is not an ApiError. The
// JSON library's own parse_error derives from std::exception directly, so letting it through
// unconverted would miss both handlers and fail the test.
TEST_F(ClientTest, NonJsonTokenAnswerIsNotAnApiError) {
  fake.fail_next(FakeRoute::password_grant, FakeFault::text(200, "<html>portail captif</html>"));
  auto client = make_client();
  try {
    client->login();
    FAIL() << "no error";
  } catch (const ApiError& e) {
    FAIL() << "ApiError " << e.what();
  } catch (const std::runtime_error&) {
  }
}

// Answers that quote the request back must not carry the password or a token into an error.
TEST_F(ClientTest, SecretsNeverReachErrorTexts) {
  const std::string password = fake.options().password;
  auto client = make_client();
  client->login();
  // Has to equal the access token issued by the login just above; the searches below look for this
  // literal.
  const std::string token = "access-1";

  struct Case {
    const char* what;
    FakeRoute route;
    FakeFault fault;
    // Must send a request to `route`, otherwise the armed fault is never met and no error is
    // raised.
    std::function<void()> call;
  } cases[] = {
      {"password grant quoting the body", FakeRoute::password_grant,
       FakeFault::json(400, {{"msg", "bad credentials: " + password}}), [&] { client->login(); }},
      {"API detail quoting the token and password", FakeRoute::events,
       FakeFault::json(500, {{"detail", "Bearer " + token + " / " + password + " rejected"}}),
       [&] { client->list_events(); }},
      {"HTML page quoting the token", FakeRoute::upload,
       FakeFault::text(502, "<html>Authorization: Bearer " + token + "</html>"),
       [&] { client->upload_photo(42, write_jpeg("a.jpg", "x"), std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.fail_next(c.route, c.fault);
    const ApiError e = api_error_of(c.call);
    // Checks the detail and the full message separately, since callers can read either one.
    for (const std::string& text : {e.detail, std::string(e.what())}) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
      EXPECT_EQ(text.find(token), std::string::npos) << text;
      // The mask must be present, so dropping the server's text altogether would not pass.
      EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace trevane::service
