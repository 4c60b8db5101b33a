// Signing in, keeping the token fresh, and the errors of the authentication server.
#include <string>

#include "client_fixture.hpp"

namespace trevane::service {
namespace {

using trevane::testing::FakeFault;
using trevane::testing::FakeKovira;
using trevane::testing::FakeRoute;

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

TEST(ConfigurationTest, EnvironmentOverridesAndTrailingSlashes) {
  ScopedEnv clean("KOVIRA_API", nullptr);
  struct Case {
    const char* what;
    const char* env_api;
    std::string caller_base;
    std::string expected;
  } cases[] = {
      {"caller's base, slashes trimmed", nullptr, "http://staging.test/api//",
       "http://staging.test/api"},
      {"the caller's base wins over KOVIRA_API", "http://forced.test/", "http://staging.test",
       "http://staging.test"},
      {"no base: KOVIRA_API over the built-in one", "http://forced.test/", "",
       "http://forced.test"},
      {"an empty KOVIRA_API is ignored", "", "http://staging.test", "http://staging.test"},
      {"no base: the built-in one", nullptr, "", default_api_base()},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KOVIRA_API", c.env_api);
    KoviraClient client("a@b.c", "pw", c.caller_base, "http://auth.test", "key");
    EXPECT_EQ(client.api_base(), c.expected) << c.what;
  }
  ScopedEnv env("KOVIRA_API", "http://forced.test///");
  EXPECT_EQ(default_api_base(), "http://forced.test");
}

TEST(ConfigurationTest, AuthSettingsFromEnvironment) {
  {
    ScopedEnv url("KOVIRA_SUPABASE_URL", "http://auth.test/");
    ScopedEnv key("KOVIRA_SUPABASE_ANON_KEY", "anon.key.value");
    const ServiceConfig config = load_supabase_config();
    EXPECT_EQ(config.supabase_url, "http://auth.test");
    EXPECT_EQ(config.anon_key, "anon.key.value");
  }
  ScopedEnv url("KOVIRA_SUPABASE_URL", "");
  ScopedEnv key("KOVIRA_SUPABASE_ANON_KEY", "");
  const ServiceConfig built_in = load_supabase_config();
  EXPECT_FALSE(built_in.supabase_url.empty());
  EXPECT_NE(built_in.supabase_url.back(), '/');
}

// Without both auth settings from the caller, the client takes both from the environment.
TEST_F(ClientTest, SignsInWhereTheEnvironmentSays) {
  ScopedEnv url("KOVIRA_SUPABASE_URL", (fake.url() + "/").c_str());
  ScopedEnv key("KOVIRA_SUPABASE_ANON_KEY", fake.options().anon_key.c_str());
  KoviraClient client(fake.options().email, fake.options().password, fake.url(), fake.url());
  client.login();
  const auto grants = fake.requests(FakeRoute::password_grant);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].apikey, fake.options().anon_key);
  EXPECT_EQ(grants[0].status, 200);
}

TEST_F(ClientTest, PasswordGrantWireFormat) {
  make_client()->login();
  const auto grants = fake.requests(FakeRoute::password_grant);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].query, "grant_type=password");
  EXPECT_EQ(grants[0].apikey, "fake-anon-key");
  EXPECT_EQ(grants[0].content_type, "application/json");
  EXPECT_EQ(
      nlohmann::json::parse(grants[0].body),
      (nlohmann::json{{"email", fake.options().email}, {"password", fake.options().password}}));
}

// The token is renewed when it has 120 s or less to live, reused otherwise; a missing
// expires_in means an hour.
TEST_F(ClientTest, RefreshesOnlyWithinTwoMinutesOfExpiry) {
  struct Case {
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
    fake.set_expires_in(c.expires_in);
    clock = T0;
    auto client = make_client();
    client->list_events();
    fake.clear_requests();

    clock = T0 + c.expires_in.value_or(3600) - c.remaining;
    client->list_events();
    EXPECT_EQ(fake.count(FakeRoute::refresh_grant), c.refreshed ? 1u : 0u);
    EXPECT_EQ(fake.count(FakeRoute::password_grant), 0u);
    const auto calls = fake.requests(FakeRoute::events);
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
    fake.set_issue_refresh_tokens(c.refresh_token_issued);
    clock = T0;
    auto client = make_client();
    client->login();
    fake.clear_requests();
    if (c.refresh_fault) fake.fail_next(FakeRoute::refresh_grant, *c.refresh_fault);

    clock = T0 + 3600;
    EXPECT_NO_THROW(client->list_events());
    EXPECT_EQ(fake.count(FakeRoute::refresh_grant), c.refresh_requests);
    EXPECT_EQ(fake.count(FakeRoute::password_grant), 1u);
    const auto calls = fake.requests(FakeRoute::events);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 200);
  }
}

TEST_F(ClientTest, RefusedPasswordIsFatal) {
  auto client = make_client("not-the-password");
  for (const auto& call : std::vector<std::function<void()>>{[&] { client->login(); },
                                                             [&] { client->list_events(); }}) {
    const ApiError e = api_error_of(call);
    EXPECT_EQ(e.status, 400);
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(e.detail.rfind("auth Supabase refusée (password) : {", 0), 0u) << e.detail;
    EXPECT_NE(e.detail.find("invalid_grant"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
  }
  EXPECT_EQ(fake.count(FakeRoute::events), 0u);
}

// After a refused refresh the password is the last resort; its refusal is what the caller sees.
TEST_F(ClientTest, RefusedRefreshThenRefusedPasswordReportsThePassword) {
  auto client = make_client();
  client->login();
  fake.fail_next(FakeRoute::refresh_grant, FakeFault::json(400, {{"error", "invalid_grant"}}));
  fake.fail_next(FakeRoute::password_grant,
                 FakeFault::json(400, {{"error", "invalid_grant"},
                                       {"error_description", "Invalid login credentials"}}));
  clock = T0 + 3600;
  const ApiError e = api_error_of([&] { client->list_events(); });
  EXPECT_EQ(e.status, 400);
  EXPECT_TRUE(e.fatal);
  EXPECT_EQ(e.detail.rfind("auth Supabase refusée (password) : ", 0), 0u) << e.detail;
}

TEST_F(ClientTest, UnreachableAuthServerIsNotFatal) {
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
    auto client = make_client();
    fake.fail_next(FakeRoute::password_grant, c.fault);
    const ApiError e = api_error_of([&] { client->list_events(); });
    EXPECT_EQ(e.fatal, c.fatal);
    EXPECT_EQ(e.detail.rfind("auth Supabase refusée (password) : ", 0), 0u) << e.detail;
    EXPECT_NO_THROW(client->list_events());
  }
}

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
  const std::string token = "access-1";

  struct Case {
    const char* what;
    FakeRoute route;
    FakeFault fault;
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
    for (const std::string& text : {e.detail, std::string(e.what())}) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
      EXPECT_EQ(text.find(token), std::string::npos) << text;
      EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace trevane::service
