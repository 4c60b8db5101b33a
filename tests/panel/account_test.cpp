// Sign-in, sign-out and events against the fake service. The remembered account is checked in a
// real gnome-keyring when the tests run inside with_keyring.sh (PanelKeyring), else skipped.
#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "support/kovira/fake_kovira.hpp"

namespace trevane::panel {
namespace {

using nlohmann::json;
using trevane::testing::FakeKovira;

// A panel server wired to the fake service through environment variables, with passwords held in
// memory. Tests talk to it by its HTTP routes and look into secrets to see what was remembered.
class AccountTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their own options, to have the service answer with other events.
  explicit AccountTest(FakeKovira::Options options = {}) : fake(std::move(options)) {}

  // Returns the body and leaves the HTTP status in last_status, so a test can check both after one
  // call.
  json login(const std::string& email, const std::string& password, bool remember = false) {
    const Answer a = server->post_json(
        "/api/login", json{{"email", email}, {"password", password}, {"remember", remember}});
    last_status = a.status;
    return a.json();
  }

  // The order of the members matters: the fake comes first because the variables take its address,
  // and the server comes last, so it is destroyed before the folder and the secret store it was
  // given.
  FakeKovira fake;
  ScopedEnv api{"KOVIRA_API", fake.url()};
  ScopedEnv auth{"KOVIRA_SUPABASE_URL", fake.url()};
  ScopedEnv key{"KOVIRA_SUPABASE_ANON_KEY", fake.options().anon_key};
  testing::TempDir dir;
  MemorySecrets secrets;
  std::unique_ptr<PanelServer> server = std::make_unique<PanelServer>(dir.path(), &secrets);
  int last_status = 0;
};

TEST_F(AccountTest, SilentLoginWithoutStoredAccountSaysSo) {
  // An empty object asks for a silent sign-in with the stored account. Having none is an ordinary
  // answer with status 200, not an error.
  const Answer a = server->post("/api/login", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), (json{{"connected", false}, {"reason", "no_credentials"}}));
}

TEST_F(AccountTest, SignInListEventsAndSignOut) {
  EXPECT_EQ(server->get("/api/events").json()["detail"], "Pas connecté");
  // The spaces around the email are dropped: the answer and the status both give it without them.
  const json in = login("  " + fake.options().email + " ", fake.options().password);
  EXPECT_EQ(last_status, 200);
  EXPECT_EQ(in, (json{{"connected", true}, {"email", fake.options().email}}));
  const json status = server->get("/api/status").json();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["email"], fake.options().email);

  const Answer events = server->get("/api/events");
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_EQ(events.json(), json::parse(R"([{"id": 42, "name": "Course 42", "date": "2024-05-12"}])"));

  EXPECT_EQ(server->post("/api/logout", "").json(), json({{"connected", false}}));
  EXPECT_EQ(server->get("/api/status").json()["connected"], false);
  EXPECT_EQ(server->get("/api/events").status, 401);
}

TEST_F(AccountTest, RefusedPasswordKeepsThePreviousAccount) {
  login(fake.options().email, fake.options().password);
  // The second sign-in fails while the first is still active, and must leave that session and its
  // access to events as they were.
  const json refused = login(fake.options().email, "pas le bon");
  EXPECT_EQ(last_status, 401);
  EXPECT_EQ(refused["detail"],
            "Connexion refusée : vérifie l'email et le mot de passe de ton compte Kovira.");
  EXPECT_EQ(server->get("/api/status").json()["email"], fake.options().email);
  EXPECT_EQ(server->get("/api/events").status, 200);
}

TEST_F(AccountTest, UnreachableServiceIsNotARefusal) {
  fake.go_down();
  const json out = login(fake.options().email, fake.options().password);
  EXPECT_EQ(last_status, 401);
  // The status is 401 as for a wrong password, so only the start of the message tells the two
  // apart.
  EXPECT_EQ(out["detail"].get<std::string>().rfind("Connexion impossible : ", 0), 0u) << out;
  fake.come_back();
}

TEST_F(AccountTest, RememberedAccountSignsInSilentlyAfterARestart) {
  login(fake.options().email, fake.options().password, true);
  EXPECT_EQ(secrets.get(fake.options().email), fake.options().password);
  // A restart: the folder and the secret store are all that the new server shares with the old
  // one.
  server = std::make_unique<PanelServer>(dir.path(), &secrets);
  // Starting does not sign in by itself; the empty login request does.
  EXPECT_EQ(server->get("/api/status").json()["connected"], false);
  EXPECT_EQ(server->post("/api/login", "{}").json(),
            (json{{"connected", true}, {"email", fake.options().email}}));
  server->post("/api/logout", "");
  // Signing out also deletes the stored password, so the next silent sign-in finds no account.
  EXPECT_FALSE(secrets.get(fake.options().email));
  EXPECT_EQ(server->post("/api/login", "{}").json()["reason"], "no_credentials");
}

// A desktop without a Secret Service: signing in works, remembering cannot, and the page and the
// journal are told so rather than finding out at the next start.
TEST_F(AccountTest, RememberWithoutASecretStoreSaysSo) {
  struct Refusing : MemorySecrets {
    bool set(const std::string&, const std::string&) override { return false; }
  } refusing;
  // One panel at a time: a panel going away detaches the journal from the agent's log.
  server.reset();
  server = std::make_unique<PanelServer>(dir.path(), &refusing);
  const json in = login(fake.options().email, fake.options().password, true);
  EXPECT_EQ(last_status, 200);
  EXPECT_EQ(in["connected"], true);
  EXPECT_EQ(in["remembered"], false);
  EXPECT_EQ(in["warning"], service::NOT_REMEMBERED);
  const json logs = server->get("/api/status").json()["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().get<std::string>().find(std::string("⚠ ") + service::NOT_REMEMBERED),
            std::string::npos)
      << logs;
  server.reset();
  server = std::make_unique<PanelServer>(dir.path(), &refusing);
  EXPECT_EQ(server->post("/api/login", "{}").json()["connected"], false);

  server.reset();
  server = std::make_unique<PanelServer>(dir.path(), &secrets);
  const json kept = login(fake.options().email, fake.options().password, true);
  EXPECT_EQ(kept["remembered"], true);
  EXPECT_FALSE(kept.contains("warning"));
}

class EventListTest : public AccountTest {
 protected:
  // Static because it supplies the argument of the base constructor, before the object's own
  // members exist.
  static FakeKovira::Options listing() {
    FakeKovira::Options o;
    o.events_answer = json::parse(R"([
      {"id": 1, "name": "Trail", "date": "2024-05-12T08:00:00"},
      {"id": 2, "name": "", "date": "2024-06-01"},
      {"id": 3, "name": "Sans date"},
      {"id": 4, "name": "Semi", "date": "2024-05-12"},
      {"id": 5, "event_date": "2024-05-30T07:00:00"}
    ])");
    return o;
  }
  EventListTest() : AccountTest(listing()) {}
};

TEST_F(EventListTest, LatestFirstUndatedLastAndNamesFilledIn) {
  login(fake.options().email, fake.options().password);
  // Dates are cut to the day and sorted from the latest, with a missing date given as an empty
  // string at the end. Events 1 and 4 fall on the same day, and 1 stays first. An empty or missing
  // name becomes "Event" and the id, and event 5 takes its day from event_date.
  EXPECT_EQ(server->get("/api/events").json(), json::parse(R"([
    {"id": 2, "name": "Event 2", "date": "2024-06-01"},
    {"id": 5, "name": "Event 5", "date": "2024-05-30"},
    {"id": 1, "name": "Trail", "date": "2024-05-12"},
    {"id": 4, "name": "Semi", "date": "2024-05-12"},
    {"id": 3, "name": "Sans date", "date": ""}
  ])"));
  // The fault applies to the next events request. The service's 500 reaches the client as 502,
  // which sets a failing service apart from the 401 of a missing sign-in.
  fake.fail_next(testing::FakeRoute::events, testing::FakeFault::json(500, {{"detail", "panne"}}));
  const Answer failed = server->get("/api/events");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json()["detail"].get<std::string>().rfind("Impossible de charger les events : ", 0),
            0u);
}

// The same remember / restart / sign-out round through the desktop's real Secret Service.
TEST(PanelKeyring, RememberedAccountLivesInTheSecretService) {
  if (!std::getenv("TREVANE_TEST_KEYRING"))
    GTEST_SKIP() << "needs the private keyring of with_keyring.sh";
  FakeKovira fake;
  ScopedEnv api{"KOVIRA_API", fake.url()};
  ScopedEnv auth{"KOVIRA_SUPABASE_URL", fake.url()};
  ScopedEnv key{"KOVIRA_SUPABASE_ANON_KEY", fake.options().anon_key};
  testing::TempDir dir;
  auto& store = service::default_secret_store();
  {
    // The inner scope ends the first server before the second starts, so its session cannot be
    // what signs the account in again.
    PanelServer server(dir.path(), &store);
    const Answer a = server.post_json("/api/login", json{{"email", fake.options().email},
                                                    {"password", fake.options().password},
                                                    {"remember", true}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  EXPECT_EQ(store.get(fake.options().email), fake.options().password);
  PanelServer again(dir.path(), &store);
  EXPECT_EQ(again.post("/api/login", "{}").json()["connected"], true);
  // Signing out removes the entry, so the test does not leave its password in the keyring.
  again.post("/api/logout", "");
  EXPECT_FALSE(store.get(fake.options().email));
}

}  // namespace
}  // namespace trevane::panel
