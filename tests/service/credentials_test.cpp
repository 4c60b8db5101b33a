#include "service/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "support/fixtures.hpp"

namespace trevane::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Replaces any earlier content. The folders are created first because std::ofstream does not make
// them.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Reads raw bytes, so that comparisons cover line ends and UTF-8 exactly. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content of an older credentials.json, which holds the password in plain text; that is why
// the tests care when such files are deleted.
std::string older_file(const std::string& email, const std::string& password) {
  return nlohmann::json{{"email", email}, {"password", password}}.dump();
}

// Stands in for the keyring. Built with false it refuses each set() and leaves its items as they
// were, while get() and remove() go on working, like a keyring that can be asked but will not
// store.
class MemoryStore : public SecretStore {
 public:
  explicit MemoryStore(bool accepts = true) : accepts_(accepts) {}
  std::optional<std::string> get(const std::string& email) override {
    const auto it = items.find(email);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  bool set(const std::string& email, const std::string& password) override {
    if (accepts_) items[email] = password;
    return accepts_;
  }
  void remove(const std::string& email) override { items.erase(email); }
  // Public so that tests can plant a secret or inspect what is left without going through the
  // functions under test.
  std::map<std::string, std::string> items;

 private:
  bool accepts_;
};

// Sets a variable, or unsets it when value is null, and restores the former state at the end of
// the block. The name is kept as a pointer, so it must outlive the object, as the literals used
// here do. The value is copied by setenv and may go sooner.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer that getenv returned. An
    // empty optional means the variable was unset, which is not the same as set to nothing.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home with its application folder and a program folder under one temp folder, an in-memory
// secret store and a fake environment.
struct CredentialsTest : ::testing::Test {
  // The order of the members matters: where is built from tmp, and the two file paths from where,
  // each by its initializer.
  TempDir tmp;
  shell::Locations where = shell::Locations::from(tmp / "home", std::nullopt, tmp / "code", false);
  MemoryStore store;
  std::map<std::string, std::string> env;
  fs::path app_older = where.app_dir / "credentials.json";
  fs::path base_older = where.base_dir / "credentials.json";

  // The lookup function captures the fixture, so the context must not outlive the test. A name
  // missing from the map gives nullopt, while one mapped to "" gives an empty string; the
  // empty-password case relies on that difference.
  CredentialContext ctx(SecretStore& secrets) {
    return CredentialContext{where, &secrets,
                             [this](const char* name) -> std::optional<std::string> {
                               const auto it = env.find(name);
                               if (it == env.end()) return std::nullopt;
                               return it->second;
                             }};
  }
  CredentialContext ctx() { return ctx(store); }
};

// ---- lookup -------------------------------------------------------------------------------------

TEST_F(CredentialsTest, LookupTakesTheFirstCompleteSourceInOrder) {
  // Each case fills its source and every later one, with a different account per source, so the
  // account that comes back names the source that won.
  enum Source {
    kEnv,
    kEnvEmailOnly,
    kEnvPasswordOnly,
    kEnvEmptyPassword,
    kState,
    kStateNoSecret,
    kAppFile,
    kBadAppFile,
    kBaseFile,
    kNothing
  };
  struct Case {
    const char* name;
    Source top;
    std::optional<Credentials> expected;
  };
  const Case cases[] = {
      {"environment, both set", kEnv, Credentials{"env@x.fr", "env-pw"}},
      {"KOVIRA_EMAIL alone is ignored", kEnvEmailOnly, Credentials{"state@x.fr", "state-pw"}},
      {"KOVIRA_PASSWORD alone is ignored", kEnvPasswordOnly, Credentials{"state@x.fr", "state-pw"}},
      {"an empty KOVIRA_PASSWORD is unset", kEnvEmptyPassword,
       Credentials{"state@x.fr", "state-pw"}},
      {"state e-mail with its secret", kState, Credentials{"state@x.fr", "state-pw"}},
      {"state e-mail without a secret", kStateNoSecret, Credentials{"app@x.fr", "app-pw"}},
      {"application folder's older file", kAppFile, Credentials{"app@x.fr", "app-pw"}},
      {"unparsable app file skipped", kBadAppFile, Credentials{"base@x.fr", "base-pw"}},
      {"program folder's older file", kBaseFile, Credentials{"base@x.fr", "base-pw"}},
      {"nothing anywhere", kNothing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since files left by an earlier one would be found as sources.
    // where and both paths have to be pointed at it together.
    TempDir fresh;
    where = shell::Locations::from(fresh / "home", std::nullopt, fresh / "code", false);
    app_older = where.app_dir / "credentials.json";
    base_older = where.base_dir / "credentials.json";
    store.items.clear();
    env.clear();

    if (c.top == kEnv) env = {{"KOVIRA_EMAIL", "env@x.fr"}, {"KOVIRA_PASSWORD", "env-pw"}};
    if (c.top == kEnvEmailOnly) env = {{"KOVIRA_EMAIL", "env@x.fr"}};
    if (c.top == kEnvPasswordOnly) env = {{"KOVIRA_PASSWORD", "env-pw"}};
    if (c.top == kEnvEmptyPassword) env = {{"KOVIRA_EMAIL", "env@x.fr"}, {"KOVIRA_PASSWORD", ""}};
    // Holds for the environment cases too, so an incomplete environment has a complete state
    // e-mail and secret to fall back on.
    if (c.top <= kStateNoSecret) {
      ASSERT_TRUE(write_state(where, {{"email", "state@x.fr"}}));
    }
    if (c.top <= kState) store.items["state@x.fr"] = "state-pw";
    if (c.top <= kAppFile) write_file(app_older, older_file("app@x.fr", "app-pw"));
    // JSON broken off in the middle of a key. The valid version is not written in this case, so
    // the lookup has to get past the damage to the program folder's file.
    if (c.top == kBadAppFile) write_file(app_older, "{\"email\": \"app@x.fr\", \"passw");
    if (c.top <= kBaseFile) write_file(base_older, older_file("base@x.fr", "base-pw"));

    EXPECT_EQ(load_credentials(ctx()), c.expected);
  }
}

TEST_F(CredentialsTest, OlderFileNeedsBothFieldsNonEmpty) {
  // In turn: an empty password, none at all, an e-mail that is a number, an array in place of an
  // object, and an empty file. No other source exists in this test, so nullopt means that the file
  // itself was turned down.
  for (const char* content : {R"({"email": "a@x.fr", "password": ""})", R"({"email": "a@x.fr"})",
                              R"({"email": 3, "password": "pw"})", R"(["a@x.fr", "pw"])", ""}) {
    SCOPED_TRACE(content);
    write_file(app_older, content);
    EXPECT_EQ(load_credentials(ctx()), std::nullopt);
  }
}

// ---- remember and forget ------------------------------------------------------------------------

TEST_F(CredentialsTest, OlderFilesGoOnlyOnceTheStoreHoldsThePassword) {
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "store accepts" : "store refuses");
    MemoryStore secrets(accepts);
    write_file(app_older, older_file("old@x.fr", "old-pw"));
    write_file(base_older, older_file("old@x.fr", "old-pw"));
    ASSERT_EQ(load_credentials(ctx(secrets)), (Credentials{"old@x.fr", "old-pw"}));

    EXPECT_EQ(save_credentials(ctx(secrets), "new@x.fr", "new-pw"), accepts);

    EXPECT_EQ(read_state(where)["email"], "new@x.fr");  // the e-mail is kept either way
    EXPECT_EQ(fs::exists(app_older), !accepts);
    EXPECT_EQ(fs::exists(base_older), !accepts);
    const Credentials expected =
        accepts ? Credentials{"new@x.fr", "new-pw"} : Credentials{"old@x.fr", "old-pw"};
    EXPECT_EQ(load_credentials(ctx(secrets)), expected);
  }
}

TEST_F(CredentialsTest, SignOutLeavesNothingBehind) {
  save_credentials(ctx(), "zoé@x.fr", "pw");
  // Another account's secret, which must survive: sign-out removes the one for the e-mail in the
  // state file and does not empty the store.
  store.items["other@x.fr"] = "other-pw";
  write_file(app_older, older_file("old@x.fr", "old-pw"));
  write_file(base_older, older_file("old@x.fr", "old-pw"));

  clear_credentials(ctx());

  const auto state = read_state(where);
  ASSERT_TRUE(state.contains("email"));
  // The key stays with a null value. State writes merge into what is there, so leaving the key out
  // of the update would keep the old e-mail.
  EXPECT_TRUE(state["email"].is_null());
  EXPECT_EQ(store.items, (std::map<std::string, std::string>{{"other@x.fr", "other-pw"}}));
  EXPECT_FALSE(fs::exists(app_older));
  EXPECT_FALSE(fs::exists(base_older));
  EXPECT_EQ(load_credentials(ctx()), std::nullopt);
  clear_credentials(ctx());  // signing out twice is harmless
  EXPECT_TRUE(read_state(where)["email"].is_null());
}

TEST_F(CredentialsTest, PasswordNeverLandsInAFileWeWrite) {
  // The refusing store matters most here: the password then has nowhere to go and must be dropped,
  // not written to a file instead.
  for (const bool accepts : {true, false}) {
    MemoryStore secrets(accepts);
    save_credentials(ctx(secrets), "a@x.fr", "Tr3s-s3cret");
    // Walks the home and the program folder alike. The state file is written in both rounds, so
    // there is something to search.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(read_file(e.path()).find("Tr3s-s3cret"), std::string::npos) << e.path();
      }
    }
  }
}

// ---- state file ---------------------------------------------------------------------------------

TEST_F(CredentialsTest, StateReadsAsEmptyUnlessItIsAJsonObject) {
  EXPECT_EQ(read_state(where), nlohmann::json::object());  // missing
  // An array and a bare string are valid JSON but must read as {} as well: nlohmann's operator[]
  // throws when a string key is used on them, and callers index the state by key.
  for (const char* content : {"", "not json {", "[1, 2]", "\"email\"", "{\"email\": \"a@x.fr\""}) {
    SCOPED_TRACE(content);
    write_file(where.state_path, content);
    EXPECT_EQ(read_state(where), nlohmann::json::object());
  }
}

TEST_F(CredentialsTest, NonJsonStateIsReplacedByAValidFileAtTheNextWrite) {
  write_file(where.state_path, "not json {");
  ASSERT_TRUE(write_state(where, {{"email", "zoé@exemple.fr"}}));
  // Compared byte for byte: two-space indent, letters such as "é" kept as UTF-8 and not escaped,
  // and a line break at the end.
  EXPECT_EQ(read_file(where.state_path), "{\n  \"email\": \"zoé@exemple.fr\"\n}\n");

  struct stat st {};
  ASSERT_EQ(::stat(where.state_path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the owner may read or write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, StateWritesMergeAndLeaveNoTemporaryFiles) {
  // Of the two keys here, "window" is untouched by the writes and must survive them, while "email"
  // must be replaced. The keys come out in alphabetical order because nlohmann::json keeps its
  // objects sorted.
  write_file(where.state_path, R"({"window": {"w": 1200}, "email": "old@x.fr"})");
  ASSERT_TRUE(write_state(where, {{"email", "new@x.fr"}}));
  ASSERT_TRUE(write_state(where, {{"theme", "sombre"}}));
  EXPECT_EQ(read_file(where.state_path),
            "{\n  \"email\": \"new@x.fr\",\n  \"theme\": \"sombre\",\n  \"window\": {\n    \"w\": "
            "1200\n  }\n}\n");
  std::vector<std::string> names;
  // A temporary file left beside the state file would show up here as a third entry.
  for (const auto& e : fs::directory_iterator(where.app_dir))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << "app_state.json and luts only";
}

TEST_F(CredentialsTest, StateThatCannotBeWrittenIsReportedNotThrown) {
  // The application folder's place is taken by a file.
  write_file(tmp / "home" / ".kovira-trevane", "x");
  // A folder cannot be made where a regular file stands, whatever the user's rights, so the write
  // fails even for root, which a read-only folder would not ensure.
  EXPECT_FALSE(write_state(where, {{"email", "a@x.fr"}}));
  EXPECT_NO_THROW(save_credentials(ctx(), "a@x.fr", "pw"));
  EXPECT_NO_THROW(clear_credentials(ctx()));
}

// ---- the agent's prompt -------------------------------------------------------------------------

// A terminal that replays typed lines; the password line is read through `read_secret`, as the
// real terminal reads it with echo off, so the transcript shows whether it would have been echoed.
struct FakeTerminal {
  // Both streams come before term, which refers to them, and the lambda keeps a pointer to this
  // object, so a FakeTerminal has to stay where it was built.
  std::istringstream in;
  std::ostringstream out;
  int secret_reads = 0;
  PromptTerminal term;
  FakeTerminal(const std::string& typed, bool is_terminal)
      : in(typed), term{in, out, is_terminal, [this]() -> std::optional<std::string> {
                          // Reads from the same stream as the visible prompts, so the password is
                          // simply the next typed line. The end of the input gives nullopt, not an
                          // empty password.
                          ++secret_reads;
                          std::string line;
                          if (!std::getline(in, line)) return std::nullopt;
                          return line;
                        }} {}
};

TEST_F(CredentialsTest, PromptAsksAndRemembersOnlyOnYes) {
  struct Case {
    const char* answer;
    bool remembered;
  };
  // The answer is trimmed and its case ignored, and it is a French yes that counts: "yes" is a no.
  // An empty line is a no too, as the capital in [o/N] announces.
  for (const Case& c : {Case{"o", true}, Case{"Oui", true}, Case{" o ", true}, Case{"n", false},
                        Case{"", false}, Case{"yes", false}}) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");
    // Clears what the round before remembered; otherwise the lookup would find the account and
    // nothing would be asked.
    store.items.clear();
    fs::remove(where.state_path);
    // The blanks are deliberate: those around the e-mail are trimmed, those around the password
    // belong to it.
    FakeTerminal fake(std::string("  zoé@x.fr \n p@ss word \n") + c.answer + "\n", true);

    const auto got = resolve_credentials(false, ctx(), fake.term);

    EXPECT_EQ(got, (Credentials{"zoé@x.fr", " p@ss word "}));  // the password is taken as typed
    EXPECT_EQ(fake.secret_reads, 1);
    const std::string shown = fake.out.str();
    // The two prompts stand side by side because the transcript holds only what the code printed;
    // the typed e-mail and its line break are not in it.
    EXPECT_EQ(shown.rfind("Connexion Kovira (compte photographe)\n  email :   mot de passe : ", 0),
              0u)
        << shown;
    EXPECT_NE(shown.find("[o/N]"), std::string::npos);
    EXPECT_EQ(shown.find("p@ss"), std::string::npos);
    EXPECT_EQ(store.get("zoé@x.fr"),
              c.remembered ? std::optional<std::string>(" p@ss word ") : std::nullopt);
    // Declining must leave no e-mail in the state file either, so the next run asks again from the
    // start.
    EXPECT_EQ(read_state(where).value("email", ""), c.remembered ? "zoé@x.fr" : "");
  }
}

// A "yes" the secret store cannot honour is said on the terminal, not kept quiet.
TEST_F(CredentialsTest, PromptSaysSoWhenTheStoreCannotRemember) {
  MemoryStore refusing(false);
  FakeTerminal fake("zoé@x.fr\npw\no\n", true);
  EXPECT_EQ(resolve_credentials(false, ctx(refusing), fake.term), (Credentials{"zoé@x.fr", "pw"}));
  const std::string shown = fake.out.str();
  EXPECT_NE(shown.find(std::string("[o/N]   ⚠ ") + NOT_REMEMBERED + "\n"), std::string::npos)
      << shown;
  FakeTerminal accepted("zoé@x.fr\npw\no\n", true);
  resolve_credentials(false, ctx(), accepted.term);
  EXPECT_EQ(accepted.out.str().find("⚠"), std::string::npos);
}

TEST_F(CredentialsTest, PromptIsSkippedWhenNotNeeded) {
  // Complete answers are waiting, so a dry run that did prompt would return an account and leave
  // text in the transcript.
  FakeTerminal nothing_known("a@x.fr\npw\no\n", true);
  EXPECT_EQ(resolve_credentials(true, ctx(), nothing_known.term), std::nullopt);  // dry run
  EXPECT_EQ(nothing_known.out.str(), "");

  env = {{"KOVIRA_EMAIL", "env@x.fr"}, {"KOVIRA_PASSWORD", "env-pw"}};
  // Neither a terminal nor any input: credentials found by the lookup must be returned before the
  // terminal is considered at all.
  FakeTerminal known("", false);
  EXPECT_EQ(resolve_credentials(false, ctx(), known.term), (Credentials{"env@x.fr", "env-pw"}));
  EXPECT_EQ(known.out.str(), "");
}

TEST_F(CredentialsTest, NoTerminalEndsWithAMessageNamingTheVariables) {
  env = {{"KOVIRA_EMAIL", "only-email@x.fr"}};
  // Usable lines are waiting on the input, yet they must not be read as answers when it is not a
  // terminal. The e-mail alone in the environment does not count as an account.
  FakeTerminal piped("a@x.fr\npw\no\n", false);
  try {
    resolve_credentials(false, ctx(), piped.term);
    FAIL() << "expected CredentialsMissing";
  } catch (const CredentialsMissing& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("manquants"), std::string::npos) << message;
    EXPECT_NE(message.find("KOVIRA_EMAIL"), std::string::npos) << message;
    EXPECT_NE(message.find("KOVIRA_PASSWORD"), std::string::npos) << message;
  }
  EXPECT_EQ(piped.out.str(), "");
}

TEST_F(CredentialsTest, InputEndingMidPromptIsMissingCredentials) {
  // The input ends before the e-mail, then between the e-mail and the password. Both must throw,
  // not go on with an empty value.
  for (const char* typed : {"", "a@x.fr\n"}) {
    SCOPED_TRACE(typed);
    FakeTerminal fake(typed, true);
    EXPECT_THROW(resolve_credentials(false, ctx(), fake.term), CredentialsMissing);
    EXPECT_TRUE(store.items.empty());
  }
}

// The real reader on a pseudo-terminal standing in for standard input: the password must not be
// echoed, and the terminal must have its echo back afterwards.
TEST(ProcessTerminal, ReadsThePasswordWithoutEchoAndRestoresTheTerminal) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // The master end plays the keyboard and the screen, the slave end the terminal that the reader
  // sees.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Keeps the real standard input open under another number, so it can be put back once the slave
  // has taken its place.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);

  PromptTerminal term = process_terminal();
  // read_secret() blocks until a line arrives, so it runs on another thread while this one does
  // the typing.
  auto reading = std::async(std::launch::async, [&] { return term.read_secret(); });
  // Type only once echo is off: what arrives earlier is echoed by the terminal itself.
  termios during{};
  bool echo_went_off = false;
  // Waits for at most 500 rounds of 10 ms, about 5 s. The settings belong to the terminal and not
  // to the descriptor, so a change made through standard input shows on the slave.
  for (int i = 0; i < 500 && !echo_went_off; ++i) {
    echo_went_off = ::tcgetattr(slave, &during) == 0 && !(during.c_lflag & ECHO);
    if (!echo_went_off) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If echo never went off, a bare line break is still sent: without it the reader would wait for
  // ever and so would the get() below. The secret is not typed in that case.
  const std::string typed = echo_went_off ? "s3cret-pw\n" : "\n";
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const auto password = reading.get();
  termios after{};
  // Kept in a variable and asserted further down, because an assertion here would leave the test
  // before standard input is restored.
  const bool got_attrs = ::tcgetattr(STDIN_FILENO, &after) == 0;

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  // Clears end-of-file and error marks that the pseudo-terminal may have left on the C++ and C
  // streams, so later tests can read standard input.
  std::cin.clear();
  std::clearerr(stdin);

  EXPECT_TRUE(term.is_terminal);
  EXPECT_TRUE(echo_went_off);
  EXPECT_EQ(password, echo_went_off ? "s3cret-pw" : "");
  ASSERT_TRUE(got_attrs);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo left off";
  // What the terminal showed: at most the line break, never the password.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // The master was made non-blocking because the terminal may have shown nothing; read() then
  // returns -1, which counts as an empty text below.
  char shown[256];
  const ssize_t n = ::read(master, shown, sizeof shown);
  EXPECT_EQ(std::string(shown, n > 0 ? static_cast<size_t>(n) : 0u).find("s3cret"),
            std::string::npos);
  ::close(slave);
  ::close(master);
}

// ---- libsecret ----------------------------------------------------------------------------------

// Inside the keyring wrapper this process may already hold a live session bus, which would hide
// the failure these tests provoke.
#define SKIP_INSIDE_KEYRING_WRAPPER()                       \
  if (std::getenv("TREVANE_TEST_KEYRING"))                  \
  GTEST_SKIP() << "needs a process without a session bus; " \
                  "runs in the plain service_tests run"

// Calls each operation once: without a service they must report failure or absence, and not throw.
void expect_empty_store_that_refuses(LibsecretStore& secrets) {
  EXPECT_FALSE(secrets.reachable());
  EXPECT_EQ(secrets.get("a@x.fr"), std::nullopt);
  EXPECT_FALSE(secrets.set("a@x.fr", "pw"));
  EXPECT_NO_THROW(secrets.remove("a@x.fr"));
}

TEST(LibsecretUnavailable, NoSessionBusIsAnEmptyStoreThatRefuses) {
  SKIP_INSIDE_KEYRING_WRAPPER();
  TempDir tmp;
  // Names a socket inside the new temporary folder that nobody has created, so connecting to the
  // bus fails.
  const std::string address = "unix:path=" + (tmp / "no-bus").string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  ScopedEnv display("DISPLAY", nullptr);  // no X11 autolaunch of a bus either
  // Built after both variables are changed and, being declared later, destroyed before they are
  // restored.
  LibsecretStore secrets;
  expect_empty_store_that_refuses(secrets);

  // And the credential functions built on it keep the older file, since nothing was remembered.
  const auto where = shell::Locations::from(tmp / "home", std::nullopt, tmp / "code", false);
  write_file(where.app_dir / "credentials.json", older_file("old@x.fr", "old-pw"));
  // A lookup that finds no variable at all, so KOVIRA_EMAIL and KOVIRA_PASSWORD set on the
  // developer's machine cannot win over the file.
  CredentialContext ctx{where, &secrets, [](const char*) { return std::optional<std::string>(); }};
  save_credentials(ctx, "a@x.fr", "pw");
  EXPECT_TRUE(fs::exists(where.app_dir / "credentials.json"));
  EXPECT_EQ(load_credentials(ctx), (Credentials{"old@x.fr", "old-pw"}));
}

TEST(LibsecretUnavailable, ABusThatNeverAnswersCostsOnlyTheDeadline) {
  SKIP_INSIDE_KEYRING_WRAPPER();
  // A socket that accepts connections and never says a word, like a wedged daemon.
  TempDir tmp;
  const fs::path path = tmp / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short array of fixed size. The strict comparison leaves room for the final NUL,
  // which the copy below includes through its + 1.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::copy_n(path.string().c_str(), path.string().size() + 1, addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept() is never called: the kernel completes connections while they wait in the queue, so
  // the client gets through and then hears nothing.
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::string address = "unix:path=" + path.string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());

  LibsecretStore secrets(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  expect_empty_store_that_refuses(secrets);
  // Not a speed check: four calls of 200 ms each against a limit that only an unbounded wait
  // (libsecret's own D-Bus time-out is 25 s per call) can reach.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ::close(listener);
}

// ---- a real Secret Service (tests/service/with_keyring.sh) --------------------------------------

struct RealKeyring : ::testing::Test {
  LibsecretStore secrets;
  // A skip or a failed assertion in SetUp keeps the test body from running, so the tests below can
  // take a working service for granted.
  void SetUp() override {
    if (!std::getenv("TREVANE_TEST_KEYRING"))
      GTEST_SKIP() << "no throwaway Secret Service: run through tests/service/with_keyring.sh "
                      "(ctest -R credentials_real_keyring); the user's own keyring is never used";
    ASSERT_TRUE(secrets.reachable()) << "the wrapper's gnome-keyring does not answer";
  }
};

TEST_F(RealKeyring, RoundTripKeepsAccountsApart) {
  // Accents in both the account and the password check that UTF-8 survives the way through the
  // service and back.
  ASSERT_TRUE(secrets.set("zoé@x.fr", "mot de passe é"));
  ASSERT_TRUE(secrets.set("other@x.fr", "other-pw"));
  EXPECT_EQ(secrets.get("zoé@x.fr"), "mot de passe é");
  EXPECT_EQ(secrets.get("other@x.fr"), "other-pw");
  EXPECT_EQ(secrets.get("nobody@x.fr"), std::nullopt);

  ASSERT_TRUE(secrets.set("zoé@x.fr", "changed"));  // updates the item, no duplicate
  EXPECT_EQ(secrets.get("zoé@x.fr"), "changed");

  secrets.remove("zoé@x.fr");
  EXPECT_EQ(secrets.get("zoé@x.fr"), std::nullopt);
  EXPECT_EQ(secrets.get("other@x.fr"), "other-pw");
  // Removes the last item as well, so the keyring holds nothing from this test when the next one
  // starts.
  secrets.remove("other@x.fr");
  EXPECT_EQ(secrets.get("other@x.fr"), std::nullopt);
}

TEST_F(RealKeyring, RememberLookUpAndSignOut) {
  TempDir tmp;
  const auto where = shell::Locations::from(tmp / "home", std::nullopt, tmp / "code", false);
  // Only the program folder has an older file here. Since the real store accepts the password, the
  // save below must delete it.
  write_file(where.base_dir / "credentials.json", older_file("old@x.fr", "old-pw"));
  CredentialContext ctx{where, &secrets, [](const char*) { return std::optional<std::string>(); }};

  save_credentials(ctx, "photo@x.fr", "pw-1");
  EXPECT_FALSE(fs::exists(where.base_dir / "credentials.json"));
  EXPECT_EQ(load_credentials(ctx), (Credentials{"photo@x.fr", "pw-1"}));

  clear_credentials(ctx);
  // Asks the keyring directly: the lookup alone would also find nothing if just the e-mail in the
  // state file had been cleared.
  EXPECT_EQ(secrets.get("photo@x.fr"), std::nullopt);
  EXPECT_EQ(load_credentials(ctx), std::nullopt);
}

}  // namespace
}  // namespace trevane::service
