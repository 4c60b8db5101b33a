// The API calls against the fake service: what goes on the wire, how answers and failures come
// back, and several threads sharing one client.
#include <thread>

#include "client_fixture.hpp"
#include "service/http_session.hpp"

namespace trevane::service {
namespace {

using nlohmann::json;
using trevane::testing::FakeFault;
using trevane::testing::FakeRoute;

// No login() comes first, so the bearer token checked below is one the client fetched by itself on
// its first call. Event 42 is in the fake without any setup, which is why the other tests use that
// id for the account's own event.
TEST_F(ClientTest, ListEventsSendsBothHeaders) {
  const json events = make_client()->list_events();
  ASSERT_TRUE(events.is_array());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], 42);

  const auto calls = fake.requests(FakeRoute::events);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].query, "limit=100");
  EXPECT_EQ(calls[0].authorization, "Bearer access-1");
  EXPECT_EQ(calls[0].client, "trevane");
}

// 1201 names make two full chunks and a remainder: 500 + 500 + 201. The answers of the three
// requests have to be merged into one set.
TEST_F(ClientTest, DuplicatesAreCheckedInChunksOf500) {
  std::vector<std::string> names;
  for (int i = 0; i < 1201; ++i) names.push_back("IMG_" + std::to_string(i) + ".jpg");
  // One held name per chunk: index 3 falls in 0-499, 700 in 500-999, and 1200 is the very last
  // name sent. A client that kept only one answer would miss two of them. "elsewhere.jpg" is held
  // but not asked about, so it must not come back.
  fake.hold(42, {"IMG_3.jpg", "IMG_700.jpg", "IMG_1200.jpg", "elsewhere.jpg"});

  const auto held = make_client()->check_duplicates(42, names);

  EXPECT_EQ(held, (std::set<std::string>{"IMG_3.jpg", "IMG_700.jpg", "IMG_1200.jpg"}));
  const auto calls = fake.requests(FakeRoute::check_duplicates);
  ASSERT_EQ(calls.size(), 3u);
  // The chunks are joined in request order and compared with the input, which shows that no name
  // is lost, repeated or moved at a chunk boundary.
  std::vector<std::string> sent;
  std::vector<std::size_t> sizes;
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, "/events/42/check-duplicates");
    EXPECT_EQ(call.content_type, "application/json");
    const json chunk = json::parse(call.body);
    sizes.push_back(chunk.size());
    for (const auto& n : chunk) sent.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 201}));
  EXPECT_EQ(sent, names);
}

// ping_event goes over the duplicates route with an empty list, so an empty list has to be sent
// like any other. If check_duplicates returned early on empty input, the count here would be 1
// instead of 2.
TEST_F(ClientTest, EmptyCheckIsOneRequestWithAnEmptyList) {
  auto client = make_client();
  client->ping_event(42);
  EXPECT_TRUE(client->check_duplicates(42, {}).empty());

  const auto calls = fake.requests(FakeRoute::check_duplicates);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(json::parse(call.body), json::array());
}

// Event 7 is unknown to the fake. The 404 comes back as an ApiError carrying the service's own
// detail text, so ping_event tells a wrong event from a reachable one by throwing.
TEST_F(ClientTest, PingOfAForeignEventIsFatal) {
  const ApiError e = api_error_of([&] { make_client()->ping_event(7); });
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.detail, "Event introuvable");
  EXPECT_TRUE(e.fatal);
}

// An answer of {} with status 200 reads as "no duplicates" and not as an unreadable answer, unlike
// an upload answer without its id.
TEST_F(ClientTest, DuplicatesMemberMayBeAbsent) {
  fake.fail_next(FakeRoute::check_duplicates, FakeFault::json(200, json::object()));
  EXPECT_TRUE(make_client()->check_duplicates(42, {"a.jpg"}).empty());
}

TEST_F(ClientTest, UploadSendsFileAndThumbnailParts) {
  struct Case {
    const char* what;
    std::optional<std::string> filename;
    // When false, upload_photo gets nullopt and the form must hold no thumbnail part at all, not
    // an empty one.
    bool with_thumbnail;
    std::string file_name;
    // Derived from the photo's name by replacing what follows the last dot, so "course.finale.jpg"
    // gives "course.finale.webp". Left empty and not compared when no thumbnail is sent.
    std::string thumbnail_name;
  } cases[] = {
      {"name from the file", std::nullopt, true, "IMG_0412.jpg", "IMG_0412.webp"},
      {"given name, last extension replaced", "course.finale.jpg", true, "course.finale.jpg",
       "course.finale.webp"},
      {"no thumbnail, no part", "IMG_0413.jpg", false, "IMG_0413.jpg", ""},
  };
  auto client = make_client();
  const std::string bytes = jpeg_bytes('a');
  const auto jpeg = write_jpeg("IMG_0412.jpg", bytes);
  // The zero byte and the 0xFF byte would expose any step that treats the content as a C string or
  // as text.
  const std::vector<std::uint8_t> thumb = {'R', 'I', 'F', 'F', 0, 0xFF, 'W', 'E', 'B', 'P'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The client is shared by the cases, so the record is emptied to let each case find exactly
    // one upload.
    fake.clear_requests();
    const auto id = client->upload_photo(
        42, jpeg, c.with_thumbnail ? std::optional(thumb) : std::nullopt, c.filename);

    const auto calls = fake.requests(FakeRoute::upload);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/events/42/upload");
    // Only the start is compared, because the multipart boundary follows it in the same header.
    EXPECT_EQ(calls[0].content_type.rfind("multipart/form-data", 0), 0u);
    const auto* file = calls[0].part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, c.file_name);
    EXPECT_EQ(file->content_type, "image/jpeg");
    EXPECT_EQ(file->content, bytes);
    const auto* thumbnail = calls[0].part("thumbnail");
    if (c.with_thumbnail) {
      ASSERT_NE(thumbnail, nullptr);
      EXPECT_EQ(thumbnail->filename, c.thumbnail_name);
      EXPECT_EQ(thumbnail->content_type, "image/webp");
      EXPECT_EQ(thumbnail->content, std::string(thumb.begin(), thumb.end()));
    } else {
      EXPECT_EQ(thumbnail, nullptr);
    }
    // The id handed back must be the one the fake gave to this upload, not that of an earlier
    // case.
    EXPECT_EQ(fake.uploads().back().id, id);
  }
  // What was uploaded is what the event now holds.
  EXPECT_EQ(client->check_duplicates(42, {"IMG_0412.jpg", "course.finale.jpg", "other.jpg"}),
            (std::set<std::string>{"IMG_0412.jpg", "course.finale.jpg"}));
}

// The service stores the name the form carried. Escaping is one-to-one: a plain name travels
// byte for byte as it always did, and two names differing only by an escape stay two photos. A
// duplicates check, asked with the plain name, finds exactly what its upload stored.
TEST_F(ClientTest, StoredNameIsTheWireName) {
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {"IMG_0412.jpg", "IMG_0412.jpg"},
      {"d'effort\\ été (2).jpg", "d'effort\\ été (2).jpg"},
      {"say \"cheese\".jpg", "say %22cheese%22.jpg"},
      {"q\"uote.jpg", "q%22uote.jpg"},
      {"q%22uote.jpg", "q%2522uote.jpg"},
      {"two\nlines.jpg", "two%0Alines.jpg"},
      {"cr\r.jpg", "cr%0D.jpg"},
      {"100% d'effort.jpg", "100%25 d'effort.jpg"},
  };
  auto client = make_client();
  const auto jpeg = write_jpeg("x.jpg", jpeg_bytes('x'));
  const std::vector<std::uint8_t> thumb = {'R', 'I', 'F', 'F'};
  std::set<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(wire_file_name(c.name), c.stored);
    // Not yet uploaded: no other name's upload answers for it.
    EXPECT_EQ(client->check_duplicates(42, {c.name}), std::set<std::string>{});
    client->upload_photo(42, jpeg, thumb, c.name);
    sent.insert(c.name);
    EXPECT_EQ(fake.uploads().back().filename, c.stored);
    EXPECT_EQ(fake.uploads().back().thumbnail_filename,
              wire_file_name(std::filesystem::path(c.name).stem().string() + ".webp"));
    EXPECT_EQ(client->check_duplicates(42, {c.name}), std::set<std::string>{c.name});
  }
  std::vector<std::string> all(sent.begin(), sent.end());
  all.push_back("never sent.jpg");
  EXPECT_EQ(client->check_duplicates(42, all), sent);
}

// The id may arrive as a number or as a string of digits. Text that is not a number, or no id at
// all, is an unreadable answer even though the status is 200.
TEST_F(ClientTest, UploadAnswerIdForms) {
  struct Case {
    json answer;
    std::optional<std::int64_t> id;  // absent: the call fails outside ApiError
  } cases[] = {
      {{{"id", 77}}, 77},
      {{{"id", "78"}}, 78},
      {{{"id", "photo"}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  auto client = make_client();
  const auto jpeg = write_jpeg("a.jpg", jpeg_bytes('a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    fake.fail_next(FakeRoute::upload, FakeFault::json(200, c.answer));
    if (c.id) {
      EXPECT_EQ(client->upload_photo(42, jpeg, std::nullopt), *c.id);
    } else {
      // The inner handler separates the two kinds of error. An ApiError is reported and stopped
      // there, so it cannot leave the block and pass for the expected std::runtime_error.
      EXPECT_THROW(
          {
            try {
              client->upload_photo(42, jpeg, std::nullopt);
            } catch (const ApiError&) {
              ADD_FAILURE() << "an unreadable answer is not a service error";
            }
          },
          std::runtime_error);
    }
  }
}

// A token refused mid-run: the same form goes out again, byte for byte, with a fresh token.
TEST_F(ClientTest, UploadRefusedWith401IsSentAgainUnchanged) {
  auto client = make_client();
  // Logging in first puts a token in hand, so that the 401 below meets a token already in use and
  // the grant counted at the end is the renewal.
  client->login();
  fake.fail_next(FakeRoute::upload, FakeFault::json(401, {{"detail", "jeton expiré"}}));
  const std::vector<std::uint8_t> thumb = {1, 0, 2, 0xFE};

  // The id comes from the second attempt, so the caller sees one successful upload and nothing of
  // the refusal.
  const auto id = client->upload_photo(42, write_jpeg("IMG_9.jpg", jpeg_bytes('z')), thumb);

  const auto calls = fake.requests(FakeRoute::upload);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 401);
  EXPECT_EQ(calls[1].status, 200);
  EXPECT_NE(calls[0].authorization, calls[1].authorization);
  // Both sizes are asserted before the loop indexes the parts: a retry that dropped the thumbnail
  // must stop here and not read past the end.
  ASSERT_EQ(calls[0].parts.size(), 2u);
  ASSERT_EQ(calls[1].parts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[0].parts[i].name, calls[1].parts[i].name);
    EXPECT_EQ(calls[0].parts[i].filename, calls[1].parts[i].filename);
    EXPECT_EQ(calls[0].parts[i].content, calls[1].parts[i].content);
  }
  EXPECT_EQ(calls[1].part("file")->content, jpeg_bytes('z'));
  EXPECT_EQ(fake.count(FakeRoute::refresh_grant), 1u);
  EXPECT_EQ(fake.uploads().back().id, id);
}

TEST_F(ClientTest, SecondRefusalIsAnErrorWorthRetryingLater) {
  // Two refusals are queued: the first makes the client renew its token and try again, the second
  // answers that retry. The count of 2 below shows that it gives up there and does not loop.
  fake.fail_next(FakeRoute::events, FakeFault::json(401, {{"detail", "jeton refusé"}}), 2);
  auto client = make_client();
  const ApiError e = api_error_of([&] { client->list_events(); });
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.detail, "jeton refusé");
  // Unlike the 400, 403 and 404 answers, a 401 is not fatal, so the caller may try again later.
  EXPECT_FALSE(e.fatal);
  EXPECT_EQ(fake.count(FakeRoute::events), 2u);
}

TEST_F(ClientTest, ErrorStatusesGiveDetailAndFatality) {
  std::string html = "<html><body>";
  for (int i = 0; i < 300; ++i) html += "é";  // two bytes each: the cut counts characters
  const std::string html_start = html.substr(0, 12 + 2 * 188);

  struct Case {
    FakeFault answer;
    std::string detail;
    bool fatal;
  } cases[] = {
      {FakeFault::json(404, {{"detail", "Event introuvable"}}), "Event introuvable", true},
      {FakeFault::text(502, html), html_start, false},
      {FakeFault::json(400, {{"detail", "requête invalide"}}), "requête invalide", true},
      {FakeFault::json(403, {{"detail", "pas ton event"}}), "pas ton event", true},
      {FakeFault::json(413, {{"detail", "trop gros"}}), "trop gros", true},
      {FakeFault::json(422, {{"detail", json::array({{{"loc", "body"}}})}}), R"([{"loc":"body"}])",
       true},
      {FakeFault::json(429, {{"message", "slow down"}}), R"({"message":"slow down"})", false},
      {FakeFault::json(408, {{"detail", "trop lent"}}), "trop lent", false},
      {FakeFault::text(500, "", "text/plain"), "", false},
      {FakeFault::json(503, {{"detail", nullptr}}), R"({"detail":null})", false},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    fake.fail_next(FakeRoute::events, c.answer);
    const ApiError e = api_error_of([&] { client->list_events(); });
    EXPECT_EQ(e.status, c.answer.status);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.fatal, c.fatal);
    // A server error may come after the work was done; a refusal says it was not.
    EXPECT_EQ(e.may_have_arrived, c.answer.status >= 500);
  }
}

// A page of HTML under status 200 cannot be parsed as events. As with an upload's unreadable id,
// the inner handler makes sure that the error is not an ApiError.
TEST_F(ClientTest, NonJsonSuccessIsNotAnApiError) {
  fake.fail_next(FakeRoute::events, FakeFault::text(200, "<html>maintenance</html>"));
  auto client = make_client();
  EXPECT_THROW(
      {
        try {
          client->list_events();
        } catch (const ApiError&) {
          ADD_FAILURE() << "an unreadable answer is not a service error";
        }
      },
      std::runtime_error);
}

// No answer at all is a network failure: status 0, worth retrying, and the client works again
// once the service is back.
TEST_F(ClientTest, NetworkFailuresAreNotFatal) {
  auto client = make_client();
  client->login();
  // `may_have_arrived`: whether the request may have taken effect all the same. A refused
  // connection sent nothing; once connected, a lost answer leaves it unknown.
  struct Case {
    const char* what;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    bool may_have_arrived;
  } cases[] = {
      {"service down", [&] { fake.go_down(); }, [&] { fake.come_back(); }, false},
      {"answer never comes",
       [&] { fake.fail_next(FakeRoute::events, FakeFault::stalled(std::chrono::seconds(5))); },
       [] {}, true},
      {"connection cut mid-answer",
       [&] { fake.fail_next(FakeRoute::events, FakeFault::cut_connection()); }, [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.break_it();
    const ApiError e = api_error_of([&] { client->list_events(); });
    EXPECT_EQ(e.status, 0);
    EXPECT_FALSE(e.fatal);
    EXPECT_EQ(e.may_have_arrived, c.may_have_arrived);
    EXPECT_EQ(e.detail.rfind("réseau : ", 0), 0u) << e.detail;
    EXPECT_EQ(std::string(e.what()).rfind("[réseau] réseau : ", 0), 0u) << e.what();
    c.mend_it();
    EXPECT_NO_THROW(client->list_events());
  }
}

// A stopping program abandons what waits on a stalled service, with an error that is not a
// failed try; a call made once the stop is asked never reaches the service.
TEST_F(ClientTest, CancelledCallsLeaveWithoutWaitingForTheService) {
  auto client = make_client();
  ClientTestHooks hooks;
  hooks.now = [this] { return clock.load(); };
  hooks.read_timeout = 60.0;  // a cancel that did not work would end as a network ApiError
  // Replaces the hooks that make_client installed, whose read time-out of 1 s would end the
  // stalled upload before the cancel could.
  client->set_test_hooks(std::move(hooks));
  client->login();
  const auto jpeg = write_jpeg("A.jpg", jpeg_bytes('a'));
  fake.fail_next(FakeRoute::upload, FakeFault::stalled(std::chrono::seconds(90)));
  std::atomic<bool> stop{false};
  // Sets the flag only after the fake has seen the upload, plus 200 ms for the client to settle
  // into waiting for the answer. Raised earlier, the flag would stop the call before it was sent,
  // which is the case checked further down.
  std::thread stopper([&] {
    while (fake.count(FakeRoute::upload) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  {
    // The flag is declared before the scope and so outlives it. The braces end the scope, which
    // lets the last call go out although the flag is still true.
    http::CancelScope scope(stop);
    EXPECT_THROW(client->upload_photo(42, jpeg, std::nullopt), Cancelled);
    stopper.join();
    // The flag is already set here, so this must fail without sending; the count of 0 after the
    // block proves it.
    EXPECT_THROW(client->process_selected(42, {1}), Cancelled);
  }
  EXPECT_EQ(fake.count(FakeRoute::process_selected), 0u);
  EXPECT_NO_THROW(client->list_events());  // the scope is gone: calls go out again
}

// The ids travel as a bare JSON array, in the order given, with no object around it.
TEST_F(ClientTest, ProcessSelectedSendsTheIds) {
  const json answer = make_client()->process_selected(42, {1001, 1002, 1005});
  EXPECT_EQ(answer, (json{{"queued", 3}}));
  const auto calls = fake.requests(FakeRoute::process_selected);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/events/42/process-selected");
  EXPECT_EQ(json::parse(calls[0].body), json::array({1001, 1002, 1005}));
  EXPECT_EQ(fake.processed(), (std::vector<std::int64_t>{1001, 1002, 1005}));
}

// Three upload threads share one client: their requests are in flight together, and when the
// token runs out under them exactly one refresh happens.
TEST_F(ClientTest, ConcurrentUploadsShareOneRefresh) {
  auto client = make_client();
  client->login();
  // Drops the login's own request, so that the password_grant count of 0 below speaks of the
  // uploads alone.
  fake.clear_requests();
  fake.gather(FakeRoute::upload, 3);
  // 3540 s after the login, a minute short of the hour. The token must be renewed ahead of time
  // and not after a refusal, which is why all three uploads below show status 200. Set before the
  // threads start, so that they all see it.
  clock = T0 + 3600 - 60;

  std::vector<std::filesystem::path> files;
  for (char c : {'a', 'b', 'c'})
    files.push_back(write_jpeg(std::string(1, c) + ".jpg", jpeg_bytes(c)));
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own slot, so no lock is needed. They are read after the joins.
  std::vector<std::int64_t> ids(3, 0);
  std::vector<std::string> failures(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop goes on changing it. Exceptions are kept as
    // text, since one leaving a thread function would end the whole process.
    threads.emplace_back([&, i] {
      try {
        ids[i] = client->upload_photo(42, files[i], std::nullopt);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures, std::vector<std::string>(3));
  // A client that held a lock for the length of a request would send the uploads one by one and
  // peak at 1.
  EXPECT_EQ(fake.peak_in_flight(FakeRoute::upload), 3);
  EXPECT_EQ(fake.count(FakeRoute::refresh_grant), 1u);
  EXPECT_EQ(fake.count(FakeRoute::password_grant), 0u);
  const auto uploads = fake.requests(FakeRoute::upload);
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& u : uploads) {
    EXPECT_EQ(u.status, 200);
    // The threads that did not refresh must pick up the new token, not go on with the one they had
    // seen before.
    EXPECT_EQ(u.authorization, uploads[0].authorization);
  }
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 3u);
}

}  // namespace
}  // namespace trevane::service
