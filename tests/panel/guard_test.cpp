#include "panel/guard.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <tuple>

#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "panel_fixture.hpp"

namespace trevane::panel {
namespace {

// The whole host must match once the port is removed and the case lowered. A test on the beginning
// alone would accept `127.0.0.1.nip.io` and `localhost.evil`, which are names someone else can
// register or resolve.
TEST(Guard, LoopbackHostsPassWhateverThePortAndCase) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost:8788", true},  {"127.0.0.1:8788", true},       {"LOCALHOST", true},
      {"[::1]:8788", true},      {"[::1]", true},                {"127.0.0.1", true},
      {"", false},               {"evil.example", false},        {"localhost.evil:8788", false},
      {"127.0.0.1.nip.io", false}, {"[::2]:8788", false},       {"0.0.0.0:8788", false},
      {"[::1", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(host_allowed(host), allowed) << host;
  // The colons inside the brackets belong to the address. Only what follows the closing bracket is
  // a port, so the brackets are kept and `:8788` goes.
  EXPECT_EQ(host_of("[::1]:8788"), "[::1]");
  EXPECT_EQ(host_of("LocalHost:1"), "localhost");
}

TEST(Guard, TokenComesFromCookieThenHeaderThenQuery) {
  struct Case {
    // The full value of the Cookie header, with `nullopt` for a request that sent none. An empty
    // `trevane_token=` counts as no token and lets the header decide.
    std::optional<std::string> cookie;
    std::string header, query, expected;
  } cases[] = {
      {"trevane_token=C", "H", "Q", "C"},
      {"other=1; trevane_token=C", "", "", "C"},
      {"trevane_token=", "H", "Q", "H"},
      {std::nullopt, "H", "Q", "H"},
      {"other=1", "", "Q", "Q"},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supplied_token(c.cookie, c.header, c.query), c.expected) << c.cookie.value_or("-");
}

TEST(Guard, OnlyOurOwnOriginAndAJsonBodyPass) {
  const std::tuple<const char*, const char*, bool> origins[] = {
      {"http://127.0.0.1:8788", "127.0.0.1:8788", true},
      {"HTTP://LocalHost:8788", "localhost:8788", true},
      {"http://[::1]:8788", "[::1]:8788", true},
      {"http://127.0.0.1:47111", "127.0.0.1:8788", false},
      {"http://localhost:8788", "127.0.0.1:8788", false},
      {"https://127.0.0.1:8788", "127.0.0.1:8788", false},
      {"null", "127.0.0.1:8788", false},
      {"", "127.0.0.1:8788", false},
      {"http://", "", false},
  };
  for (const auto& [origin, host, same] : origins)
    EXPECT_EQ(same_origin(origin, host), same) << origin << " / " << host;
  const std::pair<const char*, bool> types[] = {
      {"application/json", true},  {"Application/JSON; charset=utf-8", true},
      {" application/json ;x", true}, {"text/plain", false},
      {"text/plain; application/json", false}, {"application/json-patch+json", false},
      {"multipart/form-data; boundary=x", false}, {"", false},
  };
  for (const auto& [type, json] : types) EXPECT_EQ(is_json_media_type(type), json) << type;
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(changes_state(m)) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) EXPECT_TRUE(changes_state(m)) << m;
}

TEST(Guard, SessionTokensAreUrlSafeAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = new_session_token();
    // `regex_match` has to cover the whole string, so this fixes the length at 32 as well as the
    // alphabet.
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{32}"))) << t;
    seen.insert(t);
  }
  // A set drops duplicates, so 50 entries after 50 insertions means no token came twice.
  EXPECT_EQ(seen.size(), 50u);
}

// An empty TREVANE_TOKEN once turned the check off: an empty token matched an absent one.
TEST(Guard, AnEmptyTokenIsNeverOneThatMatches) {
  EXPECT_FALSE(same_token("", ""));
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abd", "abc"));
  EXPECT_EQ(session_token("given-token"), "given-token");
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    const std::string drawn = session_token(none);
    EXPECT_TRUE(std::regex_match(drawn, std::regex("[A-Za-z0-9_-]{32}"))) << drawn;
  }
}

TEST(Guard, TokenIsDeclaredOnceAtTheStartOfTheFirstScript) {
  const std::string page = "<title>Kovira Trevane</title><script>a()</script><script>b()</script>";
  // The quote in the token must come out escaped. Left as it is, it would end the script's string
  // literal after `ab` and break the page.
  const std::string out = inject_token(page, "ab\"c");
  // The declaration comes before `a()`, so the first script can already use it, and the second
  // script is left unchanged.
  EXPECT_EQ(out,
            "<title>Kovira Trevane</title><script>\nconst __TOK = \"ab\\\"c\";a()</script>"
            "<script>b()</script>");
}

TEST(SafeName, RefusesAnythingThatCouldBeAPath) {
  for (const char* bad : {"", "../a.jpg", "dir/a.jpg", "a.jpg/", ".a.jpg", "..", "/etc/passwd"}) {
    try {
      safe_name(bad);
      // Reached when `safe_name` returns instead of throwing. The failure is recorded and the loop
      // goes on to the next name.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail, "Nom de photo invalide");
    }
  }
  // Two dots inside a name, spaces, accents and a leading dash are all fine. What is refused is a
  // slash, a leading dot or an empty name, and accepted names come back unchanged.
  for (const char* good : {"a b.jpg", "IMG_0412.CR3", "été.jpg", "a..b.jpg", "-x.jpg"})
    EXPECT_EQ(safe_name(good), good);
}

class ServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PanelServer server{dir.path()};

  // `extra_headers` must end each header with CRLF, and a Host is sent only if the caller puts one
  // there. `Connection: close` is needed because `raw` reads until the server closes the
  // connection.
  std::string request(const std::string& path, const std::string& extra_headers) {
    return "GET " + path + " HTTP/1.1\r\n" + extra_headers + "Connection: close\r\n\r\n";
  }
};

TEST_F(ServerTest, ForeignOrMissingHostIsRefusedEverywhere) {
  for (const std::string path : {"/", "/api/version"}) {
    for (const std::string host : {"Host: evil.example\r\n", "Host: localhost.evil:8788\r\n", ""}) {
      // The right token goes along, so the 403 can only be about the host. The empty string in the
      // list sends no Host header.
      const Answer a = server.raw(request(path, host + "x-trevane-token: " + TEST_TOKEN + "\r\n"));
      EXPECT_EQ(a.status, 403) << path << " " << host;
      EXPECT_EQ(a.json()["detail"], "hôte non autorisé");
    }
    for (const std::string host : {"Host: LOCALHOST:8788\r\n", "Host: [::1]:8788\r\n"}) {
      const Answer a = server.raw(request(path, host + "x-trevane-token: " + TEST_TOKEN + "\r\n"));
      EXPECT_EQ(a.status, 200) << path << " " << host;
    }
  }
}

TEST_F(ServerTest, ApiNeedsTheTokenAndAWrongCookieIsNeverOverridden) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string right = TEST_TOKEN;
  // The first source that is not empty decides alone, in the order cookie, header, query. A wrong
  // cookie therefore gives 401 even beside a right header, while an empty cookie lets the query
  // through. The token without its last character shows that a prefix is not enough.
  const struct {
    std::string path, headers;
    int status;
  } cases[] = {
      {"/api/version", "", 401},
      {"/api/version?t=" + right, "", 200},
      {"/api/version?t=wrong", "", 401},
      {"/api/version", "x-trevane-token: " + right + "\r\n", 200},
      {"/api/version", "Cookie: trevane_token=" + right + "\r\n", 200},
      {"/api/version", "Cookie: trevane_token=wrong\r\nx-trevane-token: " + right + "\r\n", 401},
      {"/api/version?t=" + right, "Cookie: trevane_token=wrong\r\n", 401},
      {"/api/version?t=" + right, "Cookie: trevane_token=\r\n", 200},
      {"/api/version", "x-trevane-token: " + right.substr(0, right.size() - 1) + "\r\n", 401},
  };
  for (const auto& c : cases) {
    const Answer a = server.raw(request(c.path, host + c.headers));
    EXPECT_EQ(a.status, c.status) << c.path << " | " << c.headers;
    if (c.status == 401) {
      EXPECT_NE(a.json()["detail"].get<std::string>().find("session"), std::string::npos);
    } else {
      EXPECT_EQ(a.json()["version"], "1.0.68");
    }
  }
}

// A refusal answers before the request's body is read; a client that keeps the connection for its
// next request (as a browser reloading the page does) must still get a clean answer.
TEST_F(ServerTest, ARefusedRequestWithABodyLeavesTheNextRequestIntact) {
  // One client serves both rounds, so with keep-alive each request can follow the previous one on
  // the same connection.
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  // If these 20,000 characters stayed unread on a connection that is kept, the server would take
  // them for the start of the next request.
  const std::string body = R"({"path": ")" + std::string(20000, 'x') + R"("})";
  for (const auto& headers : {httplib::Headers{{"Cookie", "trevane_token=ancien"}},
                              httplib::Headers{{"Host", "evil.example"}}}) {
    const auto refused = client.Post("/api/preview-render", headers, body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->status == 401 || refused->status == 403) << refused->status;
    // This request carries the client's own Host and no token, which is enough for the page.
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Kovira Trevane</title>"), std::string::npos);
  }
}

TEST_F(ServerTest, PageNeedsNoTokenAndHandsItOut) {
  Answer a = server.raw(request("/", "Host: localhost:8788\r\n"));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.headers["Content-Type"].find("text/html"), std::string::npos);
  const std::string cookie = a.headers["Set-Cookie"];
  EXPECT_NE(cookie.find(std::string("trevane_token=") + TEST_TOKEN), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  const std::string declaration = std::string("<script>\nconst __TOK = \"") + TEST_TOKEN + "\";";
  const auto first_script = a.body.find("<script>");
  // Equal positions mean that the first script tag is the one that opens with the declaration.
  EXPECT_EQ(a.body.find(declaration), first_script);
  // The first and last occurrence coincide, so the token is declared once.
  EXPECT_EQ(a.body.find("__TOK ="), a.body.rfind("__TOK ="));
  EXPECT_NE(a.body.find("<title>Kovira Trevane</title>"), std::string::npos);
}

// What a page served from another port of 127.0.0.1 gets the browser to send: the cookie (same
// site), its own Origin, and a body it may send without asking (text/plain). None of it may save
// settings or start a run; only our page's request, token in the header, does.
TEST_F(ServerTest, ChangesRequestedByAnotherPageAreRefused) {
  const std::filesystem::path photos = dir.path() / "photos";
  std::filesystem::create_directories(photos);
  const std::string start_body = nlohmann::json{{"watch", photos.string()}, {"event_id", 0},
                                                {"dry_run", true}, {"once", true}}
                                     .dump();
  const std::string cookie = std::string("Cookie: trevane_token=") + TEST_TOKEN + "\r\n";
  const std::string header = std::string("x-trevane-token: ") + TEST_TOKEN + "\r\n";
  const std::string foreign = "Origin: http://127.0.0.1:47111\r\n";
  const std::string ours = "Origin: http://127.0.0.1:8788\r\n";
  const std::string plain = "Content-Type: text/plain;charset=UTF-8\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    std::string headers;
    int status;
  } refused[] = {
      {cookie + foreign + plain, 403},  // the attack as it was seen
      {cookie + plain, 401},            // an older browser that names no Origin
      {cookie + json, 401},             // the cookie alone, whatever the body
      {cookie + "Origin: null\r\n" + json, 403},
      {header + foreign + json, 403},   // a stolen token is still bound to our page
      {header + ours + plain, 415},
      {header + ours, 415},             // a body without a type
      {"x-trevane-token: " + std::string(TEST_TOKEN) + "x\r\n" + ours + json, 401},
  };
  for (const std::string path : {"/api/save-settings", "/api/start"}) {
    const std::string body = path == "/api/start" ? start_body : "{\"options\": {}}";
    for (const auto& c : refused) {
      const Answer a = server.raw("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n" +
                                  c.headers + "Content-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
      EXPECT_EQ(a.status, c.status) << path << " | " << c.headers;
      EXPECT_FALSE(a.json().value("detail", "").empty()) << a.body;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(server.locations().settings_path));
  EXPECT_FALSE(server.panel().running());
  EXPECT_EQ(server.get("/api/status").json()["last_run"], nlohmann::json::object());

  // Our page: the token in the header, its own Origin, a JSON body.
  const std::string body = "{\"options\": {}}";
  const Answer saved = server.raw("POST /api/save-settings HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n" +
                                  header + ours + json + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(std::filesystem::exists(server.locations().settings_path));
  // Reading needs no header: the page's images carry the token in their address.
  EXPECT_EQ(server.raw(request("/api/version?t=" + std::string(TEST_TOKEN),
                               "Host: 127.0.0.1:8788\r\n" + ours))
                .status,
            200);
  EXPECT_EQ(server.raw(request("/api/version", "Host: 127.0.0.1:8788\r\n" + header + foreign))
                .status,
            403);
}

TEST_F(ServerTest, BadBodiesAnswerJsonAndTheServerStaysUp) {
  const struct {
    std::string path, body;
    int status;
  } cases[] = {
      {"/api/preview-render", "{not json", 422},
      {"/api/preview-render", "[1, 2]", 422},
      {"/api/preview-render", R"({"path": "/tmp"})", 422},
      {"/api/preview-render", R"({"path": 3, "name": "a.jpg"})", 422},
      {"/api/start", R"({"watch": "/tmp", "event_id": "42"})", 422},
      {"/api/start", R"({"watch": "/tmp", "event_id": 1, "once": "yes"})", 422},
      {"/api/save-settings", R"({"options": {"max_side": "big"}})", 422},
      {"/api/save-settings", R"({"options": []})", 422},
      {"/api/login", "", 422},
      {"/api/start", R"({"watch": "/tmp", "event_id": 1e400})", 422},
      {"/api/save-settings", R"({"options": {"saturation": -1e999}})", 422},
      {"/api/nowhere", "{}", 404},
  };
  for (const auto& c : cases) {
    const Answer a = server.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_TRUE(a.json().contains("detail")) << a.body;
  }
  const Answer huge = server.post("/api/save-settings", std::string(50 << 20, ' '));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(server.get("/api/version").status, 200);
  const Answer q = server.get("/api/preview-sample?path=/tmp&limit=lots");
  EXPECT_EQ(q.status, 422);
  EXPECT_EQ(server.get("/api/scan").status, 422);
}

}  // namespace
}  // namespace trevane::panel
