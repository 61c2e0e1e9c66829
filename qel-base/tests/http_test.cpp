// qel::http against a real server on 127.0.0.1 (Python's http.server, started
// per suite), plain and over TLS with a certificate made for the test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "py_server.hpp"
#include "qel/base/http.hpp"
#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "rt_test_util.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

// Under ThreadSanitizer a child forked from a process with threads may start
// threads of its own in this binary (die_after_fork=0; by default the
// sanitizer ends such a child): ClientsMadeBeforeAForkWorkInTheChild forks
// while the clients' threads run, and its child makes requests, which start
// the child's own engine threads. The parent stays fully watched.
#if defined(__SANITIZE_THREAD__)
#define QEL_HTTP_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_HTTP_TEST_TSAN 1
#endif
#endif
#ifdef QEL_HTTP_TEST_TSAN
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace qel::http {
namespace {

using qel::rt::testing::run;
using qel::testing::PyServer;

std::string script() { return qel::testing::source_dir() + "/qel-base/tests/http_test_server.py"; }

// A loopback port that was just bound and let go: nobody listens there.
int unused_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PyServer(script()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->url() + path; }

  static FullResponse fetch(Request req) {
    auto r = run(Client::shared().fetch(std::move(req)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : FullResponse{};
  }
  static json::Value echo(Request req) {
    req.url = url("/echo");
    auto r = fetch(std::move(req));
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value{};
  }
  static bool has_header(const json::Value& echoed, std::string_view name) {
    for (const auto& pair : *echoed["headers"].get_array()) {
      std::string n = *pair[0].get_string();
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return true;
    }
    return false;
  }
  static inline PyServer* server_ = nullptr;
};

TEST_F(HttpTest, GetCarriesHeadersAndAnswersHead) {
  Request req;
  req.headers.push_back({"X-Test", "hello"});
  auto v = echo(req);
  EXPECT_EQ(*v["method"].get_string(), "GET");
  bool seen = false;
  for (const auto& pair : *v["headers"].get_array()) {
    if (*pair[0].get_string() == "X-Test") seen = *pair[1].get_string() == "hello";
  }
  EXPECT_TRUE(seen);

  req.url = url("/echo");
  auto r = fetch(req);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.head.http_version, 11);
  ASSERT_NE(find_header(r.head.headers, "content-type"), nullptr);
  EXPECT_EQ(*find_header(r.head.headers, "CONTENT-TYPE"), "application/json");
}

TEST_F(HttpTest, BodiesGoOutExactlyWithoutExpectContinue) {
  struct Case {
    std::string method;
    size_t size;
  };
  for (const Case& c : {Case{"POST", 0}, Case{"POST", 5}, Case{"POST", 200'000}, Case{"PUT", 3000},
                        Case{"PATCH", 10}, Case{"DELETE", 0}}) {
    Request req;
    req.method = c.method;
    for (size_t i = 0; i < c.size; ++i) req.body.push_back(static_cast<char>('a' + i % 26));
    auto v = echo(req);
    EXPECT_EQ(*v["method"].get_string(), c.method);
    EXPECT_EQ(*v["body"].get_string(), req.body) << c.method << " " << c.size;
    EXPECT_FALSE(has_header(v, "expect")) << c.method << " " << c.size;
  }
}

TEST_F(HttpTest, MultipartBody) {
  Request req;
  req.method = "POST";
  req.multipart.push_back(Part{"field", "value one", "", std::nullopt, std::nullopt});
  req.multipart.push_back(Part{"file", std::string(5000, 'z'), "", "a.wav", "audio/wav"});
  auto v = echo(req);
  const std::string& body = *v["body"].get_string();
  EXPECT_NE(body.find("name=\"field\""), std::string::npos);
  EXPECT_NE(body.find("value one"), std::string::npos);
  EXPECT_NE(body.find("filename=\"a.wav\""), std::string::npos);
  EXPECT_NE(body.find("Content-Type: audio/wav"), std::string::npos);
  EXPECT_NE(body.find(std::string(5000, 'z')), std::string::npos);
  EXPECT_FALSE(has_header(v, "expect"));
}

TEST_F(HttpTest, ConnectionsAreReused) {
  Request req;
  auto a = echo(req);
  auto b = echo(req);
  EXPECT_EQ(*a["port"].get_u64(), *b["port"].get_u64());
}

TEST_F(HttpTest, LargeBodyStreamsChunkByChunkThroughASmallBuffer) {
  const size_t n = 20 * 1024 * 1024 + 17;
  Request req;
  req.url = url("/bytes/" + std::to_string(n));
  req.buffer_bytes = 64 * 1024;
  auto got = run([&]() -> rt::awaitable<std::pair<size_t, size_t>> {
    auto resp = co_await Client::shared().send(req);
    EXPECT_TRUE(resp.has_value());
    size_t total = 0, chunks = 0;
    bool pattern_ok = true;
    for (;;) {
      auto c = co_await resp->next();
      EXPECT_TRUE(c.has_value());
      if (!c || !*c) break;
      for (size_t i = 0; i < (*c)->size(); ++i) {
        if (static_cast<unsigned char>((**c)[i]) != ((total + i) % 65536) % 256) pattern_ok = false;
      }
      total += (*c)->size();
      ++chunks;
    }
    EXPECT_TRUE(pattern_ok);
    co_return std::pair{total, chunks};
  }());
  EXPECT_EQ(got.first, n);
  EXPECT_GT(got.second, 10u);
}

TEST_F(HttpTest, LimitsOnHeadAndBody) {
  Request body_req;
  body_req.url = url("/bytes/1000000");
  body_req.max_body_bytes = 1000;
  auto r = run(Client::shared().fetch(body_req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::body_too_large);

  Request within;
  within.url = url("/bytes/1000");
  within.max_body_bytes = 1000;
  auto ok = run(Client::shared().fetch(within));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body.size(), 1000u);

  Request head_req;
  head_req.url = url("/bighead/100000");
  head_req.max_head_bytes = 8192;
  auto h = run(Client::shared().fetch(head_req));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().code, ErrorCode::head_too_large);
}

// A body past its limit always ends in body_too_large, never in a shorter
// body taken for the whole one: also when the limit is met while a paused
// transfer resumes (a buffer of one byte pauses it after every chunk).
TEST_F(HttpTest, ABodyPastItsLimitFailsAlsoWhenTheLimitIsMetOnResuming) {
  for (int round = 0; round < 30; ++round) {
    Request req;
    req.url = url("/bytes/" + std::to_string(300000 + 1 + round * 997));
    req.max_body_bytes = 300000;
    req.buffer_bytes = 1;
    auto r = run(Client::shared().fetch(req));
    ASSERT_FALSE(r.has_value()) << "round " << round << ": a body of " << r->body.size() << " bytes";
    EXPECT_EQ(r.error().code, ErrorCode::body_too_large) << r.error().message;
  }
}

TEST_F(HttpTest, RedirectsAndStatuses) {
  Request req;
  req.url = url("/redirect");
  auto r = fetch(req);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_TRUE(r.head.effective_url.ends_with("/echo"));

  req.follow_redirects = false;
  EXPECT_EQ(fetch(req).head.status, 302);

  for (long s : {204L, 404L, 500L}) {
    Request q;
    q.url = url("/status/" + std::to_string(s));
    auto got = fetch(q);
    EXPECT_EQ(got.head.status, s);
    EXPECT_EQ(got.body, "");
  }
}

TEST_F(HttpTest, RedirectsToAnotherOriginCanBeRefused) {
  const std::string port = server_->url().substr(server_->url().rfind(':') + 1);
  struct Case {
    std::string target;   // where the server redirects
    bool same_origin;
  } cases[] = {
      {"/echo", true},
      {server_->url() + "/echo", true},
      {"http://localhost:" + port + "/echo", false},  // the same server under another host name
      {"http://127.0.0.1:1/echo", false},             // another port
      {"//localhost:" + port + "/echo", false},       // scheme-relative
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "POST";
    req.body = "b";
    req.url = url("/redirect-to?u=" + c.target);
    req.headers.push_back({"X-Api-Key", "secret"});
    req.cross_origin_redirects = false;
    auto r = run(Client::shared().fetch(req));
    if (c.same_origin) {
      ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message;
      EXPECT_EQ(r->head.status, 200) << c.target;
    } else {
      ASSERT_FALSE(r.has_value()) << c.target;
      EXPECT_EQ(r.error().code, ErrorCode::redirect) << c.target;
      EXPECT_NE(r.error().message.find("redirect (HTTP 307) to another origin"), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find(*origin_of(*resolve_url(url("/"), c.target))), std::string::npos)
          << r.error().message;
    }
  }
  // Followed as before when allowed.
  Request allowed;
  allowed.url = url("/redirect-to?u=http://localhost:" + port + "/echo");
  EXPECT_EQ(fetch(allowed).head.status, 200);
}

TEST(HttpUrls, OriginsAndResolution) {
  EXPECT_EQ(origin_of("HTTP://Example.COM/a?b"), "http://example.com:80");
  EXPECT_EQ(origin_of("https://h:8443/x"), "https://h:8443");
  EXPECT_EQ(origin_of("https://h/x"), "https://h:443");
  EXPECT_EQ(origin_of("/relative"), std::nullopt);
  EXPECT_EQ(resolve_url("http://a:1/x/y", "/z"), "http://a:1/z");
  EXPECT_EQ(resolve_url("http://a:1/x/y", "z"), "http://a:1/x/z");
  EXPECT_EQ(resolve_url("http://a:1/x/y", "//b:2/w"), "http://b:2/w");
  EXPECT_EQ(resolve_url("http://a:1/x/y", "https://c/"), "https://c/");
}

TEST(HttpUrls, RedactedForErrorsAndLogs) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://h:1/p", "http://h:1/p"},  // nothing secret: unchanged
      {"https://h/a/b.gguf", "https://h/a/b.gguf"},
      {"http://user:hunter2@127.0.0.1:8/x", "http://[REDACTED]@127.0.0.1:8/x"},
      {"http://hf_tokenonly@h/x", "http://[REDACTED]@h/x"},  // a lone user name is often a token
      {"http://user:@h", "http://[REDACTED]@h"},
      {"http://sk_live_T1:@h/v1", "http://[REDACTED]@h/v1"},  // a token given as the user name
      {"http://ghp_T2:x-oauth-basic@h/v1", "http://[REDACTED]@h/v1"},
      {"http://h/blob/w.gguf?X-Amz-Signature=SIG&token=hf_T", "http://h/blob/w.gguf?[REDACTED]"},
      {"http://h/p?", "http://h/p"},
      {"http://h?q=1", "http://h/?[REDACTED]"},
      {"http://h/p#frag", "http://h/p#[REDACTED]"},
      {"http://h/p?q=s#f?g", "http://h/p?[REDACTED]#[REDACTED]"},
      {"http://h/p#f?notquery", "http://h/p#[REDACTED]"},
      {"http://[::1]:8080/p?k=v", "http://[::1]:8080/p?[REDACTED]"},
      {"http://u:pw@[fe80::1%25eth0]/p", "http://[REDACTED]@[fe80::1%25eth0]/p"},
      {"HTTPS://U:PW@H/", "https://[REDACTED]@H/"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"user:pw@h:1/p?s", "http://[REDACTED]@h:1/p?[REDACTED]"},  // no scheme: curl takes http
      // An "@" past what curl reads as the authority may end a password that
      // starts with digits (curl reads them as the port) and holds a "/", "?" or "#".
      {"http://h/a@b/c", "http://[REDACTED]@b/c"},
      {"http://localhost:4711/SECRETa@127.0.0.1:9/v1?k=v", "http://[REDACTED]@127.0.0.1:9/v1?[REDACTED]"},
      {"http://localhost:4711/SECRETa@127.0.0.1:9", "http://[REDACTED]@127.0.0.1:9"},
      {"http://localhost:4711?SECRETb@127.0.0.1:9", "http://[REDACTED]"},
      {"http://localhost:4711#SECRETc@127.0.0.1:9", "http://[REDACTED]"},
      {"http://[::1]:4711/SECRETd@[::1]:9/p", "http://[REDACTED]@[::1]:9/p"},
      {"http://u:pw@h/SECRETe@127.0.0.1:9", "http://[REDACTED]@127.0.0.1:9"},
      {"http://tok/SECRETf@127.0.0.1:9", "http://[REDACTED]@127.0.0.1:9"},  // a lone token with a "/"
      {"http://localhost:4711/SECRETg@", "http://[REDACTED]"},
      {"", ""},
      // Where curl finds the userinfo, however the text looks.
      {"http:/user:SECRET6@127.0.0.1:9", "http://[REDACTED]@127.0.0.1:9"},
      {"HTTP:///user:SECRET7@127.0.0.1:9", "http://[REDACTED]@127.0.0.1:9"},
      {"http:user:SECRET8@h", "http://[REDACTED]@h"},
      {"imap://u:pw;AUTH=SECRET9@h/", "imap://[REDACTED]@h/"},
      // Text curl refuses: where a password would be is not known.
      {"http://user:ab/SECRET1@127.0.0.1:9", "http://[REDACTED]"},
      {"http://user:SECRET2#x@127.0.0.1:9", "http://[REDACTED]"},
      {"http://user:SECRET3?x@127.0.0.1:9", "http://[REDACTED]"},
      {" http://user:SECRET4@127.0.0.1:9", "[REDACTED]"},
      {"http://user:p@ss@h/x", "http://[REDACTED]"},  // an "@" in the password
      {"/relative/x?sig=1", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

// The client's errors name the request by its redacted URL, whatever ended it.
TEST_F(HttpTest, ErrorsNeverShowTheUrlsSecrets) {
  const std::string port = std::to_string(unused_port());

  std::vector<Error> errors;
  Request refused;
  refused.url = "http://user:hunter2@127.0.0.1:" + port + "/blob?X-Amz-Signature=SECRETSIG&token=hf_SECRET#frag";
  auto r = run(Client::shared().fetch(refused));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::connect);
  EXPECT_TRUE(r.error().message.starts_with("GET http://[REDACTED]@127.0.0.1:" + port +
                                            "/blob?[REDACTED]#[REDACTED]: "))
      << r.error().message;
  errors.push_back(r.error());

  Request big;
  big.url = url("/echo?token=hf_SECRET");
  big.max_body_bytes = 10;
  auto b = run(Client::shared().fetch(big));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code, ErrorCode::body_too_large);
  EXPECT_EQ(b.error().message, "response body from " + url("/echo?[REDACTED]") + " exceeds 10 bytes");
  errors.push_back(b.error());

  Request away;
  away.url = url("/redirect-to?u=http://127.0.0.1:1/x%3FX-Amz-Signature%3DSECRETSIG");
  away.cross_origin_redirects = false;
  auto w = run(Client::shared().fetch(away));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, ErrorCode::redirect);
  EXPECT_EQ(w.error().message, "GET " + url("/redirect-to?[REDACTED]") +
                                   ": redirect (HTTP 307) to another origin http://127.0.0.1:1 not followed");
  errors.push_back(w.error());

  for (const Error& e : errors) {
    for (const char* secret : {"hunter2", "SECRETSIG", "hf_SECRET", "frag"}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
  }
}

TEST(HttpText, DeclaredCharsetIsHonoured) {
  struct Case {
    const char* content_type;  // nullptr: no header
    std::string body;
    std::string want;
  } cases[] = {
      {"application/json; charset=ISO-8859-1", "caf\xe9", "caf\u00e9"},
      {"text/plain;charset=\"latin1\"", "\xe9t\xe9", "\u00e9t\u00e9"},
      {"text/plain; charset=windows-1252", "\x80 \x93q\x94", "\u20ac \u201cq\u201d"},
      {"application/json; charset=utf-8", "caf\xc3\xa9", "caf\u00e9"},
      {"application/json", "caf\xc3\xa9", "caf\u00e9"},
      {nullptr, "caf\xe9", "caf\ufffd"},                          // undeclared: UTF-8, bad byte replaced
      {"text/plain; x=\"charset=latin1\"", "caf\xe9", "caf\ufffd"},  // not the charset parameter
      {"text/plain; charset=us-ascii", "a\xe9", "a\ufffd"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.content_type) h.push_back({"Content-Type", c.content_type});
    EXPECT_EQ(decode_text(h, c.body), c.want) << (c.content_type ? c.content_type : "(none)");
  }
}

TEST_F(HttpTest, CancelEndsTheTransfer) {
  Request req;
  req.url = url("/hang");
  run([&]() -> rt::awaitable<void> {
    auto resp = co_await Client::shared().send(req);
    EXPECT_TRUE(resp.has_value());
    auto first = co_await resp->next();
    EXPECT_TRUE(first && *first);
    resp->cancel();
    auto after = co_await resp->next();
    EXPECT_FALSE(after.has_value());
  }());
}

TEST_F(HttpTest, AbortingTheWaitingTaskEndsTheTransfer) {
  Request req;
  req.url = url("/hang");
  run([&]() -> rt::awaitable<void> {
    rt::Event got_first;
    auto task = rt::spawn([](Request req, rt::Event& got_first) -> rt::awaitable<size_t> {
      auto resp = co_await Client::shared().send(req);
      size_t n = 0;
      for (;;) {
        auto c = co_await resp->next();
        if (!c || !*c) break;
        n += (*c)->size();
        got_first.set();
      }
      co_return n;
    }(req, got_first));
    co_await got_first.wait();
    task.abort();
    auto r = co_await task.join();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, rt::ErrorCode::cancelled);
  }());
  // The client still serves new requests afterwards.
  Request again;
  EXPECT_EQ(*echo(again)["method"].get_string(), "GET");
}

TEST_F(HttpTest, ManyConcurrentRequests) {
  run([&]() -> rt::awaitable<void> {
    std::vector<rt::awaitable<size_t>> works;
    for (int i = 0; i < 24; ++i) {
      works.push_back([](std::string u) -> rt::awaitable<size_t> {
        Request r;
        r.url = u;
        auto got = co_await Client::shared().fetch(r);
        co_return got ? got->body.size() : 0;
      }(url("/bytes/" + std::to_string(1000 + i))));
    }
    auto sizes = co_await rt::join_all(std::move(works));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(sizes[i], 1000u + i);
  }());
}

// The server holds every request until all of them are held at once: they
// only all come back "together" if the client had them all on the wire at the
// same time, none waiting for another's reply or for a free connection.
std::vector<std::string> gather(Client& client, const std::string& base, const std::string& key, int n, int wait_s) {
  return run([&]() -> rt::awaitable<std::vector<std::string>> {
    std::vector<rt::awaitable<std::string>> works;
    for (int i = 0; i < n; ++i) {
      works.push_back([](Client& c, std::string u) -> rt::awaitable<std::string> {
        Request r;
        r.url = u;
        auto got = co_await c.fetch(r);
        co_return got ? got->body : got.error().message;
      }(client, base + "/gather/" + key + "/" + std::to_string(n) + "/" + std::to_string(wait_s)));
    }
    co_return co_await rt::join_all(std::move(works));
  }());
}

TEST_F(HttpTest, ManyRequestsToOneHostRunAtOnce) {
  auto got = gather(Client::shared(), server_->url(), "many", 100, 20);
  EXPECT_EQ(got, std::vector<std::string>(100, "together"));
}

TEST_F(HttpTest, ConnectionsPerHostFollowTheSetting) {
  // Three requests, two connections: the third waits for a free one, so the
  // first two are held without it until one gives up after 1 s (which frees
  // its connection for the third). Without the limit all three meet at once.
  Client two(ClientSettings{.max_host_connections = 2});
  auto got = gather(two, server_->url(), "two", 3, 1);
  EXPECT_GE(std::count(got.begin(), got.end(), "alone"), 1) << got[0] << " " << got[1] << " " << got[2];
  EXPECT_EQ(std::count(got.begin(), got.end(), "alone") + std::count(got.begin(), got.end(), "together"), 3);
}

TEST(HttpErrors, ConnectRefusedAndBadUrl) {
  const int port = unused_port();

  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = run(Client::shared().fetch(req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::connect);

  Request bad;
  bad.url = "nope://x";
  auto b = run(Client::shared().fetch(bad));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code, ErrorCode::invalid_request);
}

TEST(HttpErrors, Http2IsAvailable) { EXPECT_TRUE(http2_supported()); }

TEST(HttpClientLife, ALocalClientEndsItsTransfersWhenDestroyed) {
  PyServer server(script());
  auto client = std::make_unique<Client>();
  Request req;
  req.url = server.url() + "/bytes/100";
  auto r = run(client->fetch(req));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), 100u);
  client.reset();
}

// Clients used before fork() work in the child, where the thread that drove
// their transfers does not exist: the shared client and one an object kept
// from before the fork, which the child may also destroy. The parent's go on.
TEST(HttpClientLife, ClientsMadeBeforeAForkWorkInTheChild) {
  PyServer server(script());
  auto local = std::make_unique<Client>();
  Request req;
  req.url = server.url() + "/bytes/100";
  auto got_100 = [&](Client& c) {
    auto r = run(c.fetch(req));
    return r.has_value() && r->head.status == 200 && r->body.size() == 100u;
  };
  ASSERT_TRUE(got_100(Client::shared()));
  ASSERT_TRUE(got_100(*local));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!got_100(Client::shared())) ::_exit(10);
    if (!got_100(*local)) ::_exit(11);
    if (!got_100(Client::shared()) || !got_100(*local)) ::_exit(12);  // again, on the child's own engines
    local.reset();  // joins the child's engine thread, leaves the parent's alone
    ::_exit(0);
  }
  EXPECT_EQ(qel::testing::child_exit_code(child), 0)
      << "10, 11: a request in the child failed; -1: the child did not finish (a request waited for ever)";
  EXPECT_TRUE(got_100(Client::shared()));
  EXPECT_TRUE(got_100(*local));
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key_ + " -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<PyServer>(script(), std::vector<std::string>{"--tls", cert_, key_});
  }
  void TearDown() override {
    server_.reset();
  }
  qel::testing::TempFolder dir_{"https"};
  std::string cert_, key_;
  std::unique_ptr<PyServer> server_;
};

TEST_F(HttpsTest, TrustedCertificateWorksUntrustedFails) {
  Request req;
  req.url = server_->url("https") + "/echo";
  req.ca_file = cert_;
  req.method = "POST";
  req.body = "over tls";
  auto r = run(Client::shared().fetch(req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_NE(r->body.find("over tls"), std::string::npos);

  Request untrusted;
  untrusted.url = server_->url("https") + "/echo";
  auto u = run(Client::shared().fetch(untrusted));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().code, ErrorCode::tls);
}

}  // namespace
}  // namespace qel::http

