// The script runner against a scripted backend: the report's exact text, the
// stop at the first failing operation, a stored session's operations first,
// its local storage restored when the page reaches the origin, and its values
// kept out of the report.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "browser_fixture.hpp"
#include "qel/browser/runner.hpp"

namespace qel::browser {
namespace {

// Runs BrowserRunner against a fake browser and compares the report text and the list of backend
// calls. Harness hands the runner one ScriptedBackend through its launch callback and a Secrets
// map for stored sessions; run_script then plays a JSON script. The backend outlives each run of a
// harness, so its URL, size, failure and recorded calls carry over to the next run. A crash is a
// text in page_failure(), which a navigate or reopen_page clears. The later tests also call
// HeaderScope, add_dialogs and redact directly, without a backend.
class ScriptedBackend final : public BrowserBackend {
 public:
  // Mutable because the const getters below lock it too.
  mutable std::mutex mu;
  // Holds just the calls that go through record(). Observing, for instance, leaves no entry, which
  // is why the expected lists are shorter than the scripts.
  std::vector<std::string> calls;  // guarded by mu
  std::string url = "about:blank";  // guarded by mu
  std::string cookie_failure;       // set_cookies fails with this text when not empty
  // Numbers the document scripts, so the ids s1, s2 and so on show which script a later removal
  // means.
  int scripts = 0;                  // guarded by mu
  std::optional<std::string> failure;  // page_failure(); guarded by mu
  // Stands for the launch size; a run that asks for 800x600 therefore has nothing to resize.
  std::pair<std::uint32_t, std::uint32_t> size{800, 600};  // guarded by mu
  std::optional<BrowserError> resize_failure;

  // Takes mu itself, and std::mutex is not recursive, so a method must call this before it locks
  // mu or after it has released it.
  void record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy, so a test can compare the list without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  rt::awaitable<BrowserResult<std::string>> screenshot() override { co_return std::string("png"); }
  // The page has one button, large enough to become an element, so an observe numbers it el_0 with
  // node id ax_4.
  rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() override {
    AccessibilityNode n;
    n.id = "ax_4";
    n.role = "button";
    n.name = "Go";
    n.bounds = {10, 10, 40, 20};
    co_return std::vector<AccessibilityNode>{n};
  }
  rt::awaitable<BrowserResult<std::string>> page_title() override { co_return std::string("T"); }
  rt::awaitable<BrowserResult<void>> navigate(std::string u) override {
    record("navigate " + u);
    // Locked after record() has released the mutex. There is no co_await from here to the end, so
    // the lock is never held across a suspension.
    std::lock_guard lock(mu);
    // Stored as given, without any check. current_url() returns it, and the runner's choice to
    // defer local storage follows from the page's origin.
    url = u;
    failure.reset();  // a navigate goes to a new page
    co_return BrowserResult<void>{};
  }
  rt::awaitable<BrowserResult<void>> click_at(double, double) override { co_return BrowserResult<void>{}; }
  rt::awaitable<BrowserResult<void>> type_text(std::string) override { co_return BrowserResult<void>{}; }
  rt::awaitable<BrowserResult<void>> press_key(std::string, std::vector<KeyModifier>) override {
    co_return BrowserResult<void>{};
  }
  rt::awaitable<BrowserResult<void>> scroll(std::int32_t) override { co_return BrowserResult<void>{}; }
  // Has three outcomes: "crash" fails and leaves a page failure behind, "ax_4" succeeds, and any
  // other id fails as not found.
  rt::awaitable<BrowserResult<void>> click(std::string id) override {
    record("click " + id);
    if (id == "crash") {
      // The page's renderer ends while the click waits for its answer.
      std::lock_guard lock(mu);
      // The failure must be in place before the error is returned, so that the runner can see that
      // the page itself is gone and not just the click.
      failure = "the page crashed";
      co_return std::unexpected(BrowserError::input_injection_failed("the page crashed"));
    }
    if (id != "ax_4") co_return std::unexpected(BrowserError::element_not_found("No cached BackendNodeId for '" + id + "'. Call get_accessibility_tree() first."));
    co_return BrowserResult<void>{};
  }
  rt::awaitable<BrowserResult<void>> type_into(std::string, std::string) override { co_return BrowserResult<void>{}; }
  rt::awaitable<BrowserResult<bool>> ready_state() override { co_return true; }
  rt::awaitable<BrowserResult<bool>> wait_for(WaitCondition, std::uint64_t) override { co_return true; }
  // Records the number of cookies and not their values. The call is recorded even when it then
  // fails.
  rt::awaitable<BrowserResult<void>> set_cookies(std::vector<CookieParam> c) override {
    record("set_cookies " + std::to_string(c.size()));
    if (!cookie_failure.empty()) co_return std::unexpected(BrowserError::platform_internal(cookie_failure));
    co_return BrowserResult<void>{};
  }
  rt::awaitable<BrowserResult<void>> set_local_storage(std::string origin, StringPairs items) override {
    record("set_local_storage " + origin + " " + std::to_string(items.size()));
    co_return BrowserResult<void>{};
  }
  rt::awaitable<BrowserResult<void>> set_extra_headers(StringPairs h) override {
    record("set_extra_headers " + std::to_string(h.size()));
    co_return BrowserResult<void>{};
  }
  // Writes origins bare and cookie hosts with "host:" in front, so that one string shows both what
  // the headers are bound to and why.
  rt::awaitable<BrowserResult<void>> set_scoped_headers(StringPairs h, HeaderScope scope) override {
    std::string where;
    for (const auto& o : scope.origins) where += " " + o;
    for (const auto& host : scope.hosts) where += " host:" + host;
    record("set_scoped_headers " + std::to_string(h.size()) + where);
    co_return BrowserResult<void>{};
  }
  // Returns a new id for each script. The recorded call ends in " origin" if the source contains
  // the quoted origin and in " ?" if not, which checks the binding without copying the items into
  // the call list.
  rt::awaitable<BrowserResult<std::string>> add_document_script(std::string source) override {
    // The restore script names its origin and carries the items to the page only.
    const bool for_origin = source.find("\"http://127.0.0.1:8000\"") != std::string::npos;
    std::string id;
    {
      // The inner block ends the lock before record() is called, which would otherwise lock the
      // same mutex twice.
      std::lock_guard lock(mu);
      id = "s" + std::to_string(++scripts);
    }
    record("add_document_script " + id + (for_origin ? " origin" : " ?"));
    co_return id;
  }
  rt::awaitable<BrowserResult<void>> remove_document_script(std::string id) override {
    record("remove_document_script " + id);
    co_return BrowserResult<void>{};
  }
  rt::awaitable<BrowserResult<void>> close() override { co_return BrowserResult<void>{}; }
  BrowserResult<std::string> current_url() const override {
    std::lock_guard lock(mu);
    return url;
  }
  std::pair<std::uint32_t, std::uint32_t> viewport() const override {
    std::lock_guard lock(mu);
    return size;
  }
  std::optional<std::string> page_failure() const override {
    std::lock_guard lock(mu);
    return failure;
  }
  // Clears the failure and goes back to about:blank, so the next observe works. The recorded call
  // lets a test tell this repair from a navigate, which clears the failure too.
  rt::awaitable<BrowserResult<bool>> reopen_page() override {
    record("reopen_page");
    std::lock_guard lock(mu);
    failure.reset();
    url = "about:blank";
    co_return false;
  }
  rt::awaitable<BrowserResult<void>> resize(std::uint32_t w, std::uint32_t h) override {
    // Recorded before the refusal is checked, so a refused size shows up in the calls although the
    // stored size stays as it was.
    record("resize " + std::to_string(w) + "x" + std::to_string(h));
    if (resize_failure) co_return std::unexpected(*resize_failure);
    std::lock_guard lock(mu);
    size = {w, h};
    co_return BrowserResult<void>{};
  }
};

// Serves stored sessions from a map filled by the test. The first argument of get is ignored, and
// an unknown key gives an error text that the runner passes on after "session_ref: ".
class Secrets : public SecretSource {
 public:
  std::map<std::string, std::string> texts;
  std::expected<std::string, std::string> get(const std::optional<std::string>&, std::string_view key) override {
    auto it = texts.find(std::string(key));
    if (it == texts.end()) return std::unexpected(std::string(R"({"code":"not_found"})"));
    return it->second;
  }
};

// One runner with everything it needs, new for each test or table row. The members that the launch
// callback uses are declared before the runner.
struct Harness {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  // Counts calls of the launch callback; 1 after several runs proves that the browser was reused.
  int launches = 0;
  // The callback captures this, so a Harness must stay where it was built: in a copy, the runner
  // would still use the first one's backend and counter.
  BrowserRunner runner{[this](std::uint32_t, std::uint32_t) -> rt::awaitable<BrowserResult<std::shared_ptr<BrowserBackend>>> {
    ++launches;
    co_return std::shared_ptr<BrowserBackend>(backend);
  }};
  std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();

  // Gives no window size, so these runs leave the size alone. The error side is a run that failed
  // as a whole; a failed step is still a report.
  std::expected<std::string, std::string> run_script(std::string script) {
    return testing::run(runner.run(std::move(script), std::nullopt, std::nullopt, secrets));
  }
};

// Durations differ from run to run, so they are set to 0 and the rest of the report can be
// compared character by character.
std::string steady(const std::string& report) {
  return std::regex_replace(report, std::regex(R"("duration_ms":\d+)"), R"("duration_ms":0)");
}

// The browser is launched before the script is parsed: the unreadable script fails, yet a session
// exists afterwards. The second run uses that session, so the count stays at 1.
TEST(ScriptRunner, EmptyAndUnreadableScriptsLaunchOnce) {
  Harness h;
  EXPECT_EQ(h.runner.session(), nullptr);
  EXPECT_EQ(h.run_script("{").error(), "parse script: EOF while parsing an object at line 1 column 1");
  ASSERT_NE(h.runner.session(), nullptr);
  EXPECT_EQ(h.run_script(R"({"operations":[]})").value(), R"({"steps":[]})");
  EXPECT_EQ(h.launches, 1);
}

// A crash is reported by one step, the page is replaced, and the browser is kept.
TEST(ScriptRunner, ACrashIsToldOnceAndLaterStepsRunOnANewPage) {
  const std::string crashed = "Browser not available: the page crashed; a blank page was opened in its place";
  struct Row {
    const char* name;
    // If true, the test sets the failure itself while nothing is running; otherwise the click on
    // "crash" sets it in the middle of the run.
    bool crashed_before;     // the crash came between runs
    const char* operations;  // of the run that meets it
    // One entry for each step that ran. A single "error" for two operations means that the second
    // was not started.
    std::vector<std::string> statuses;
    std::vector<std::string> calls;
  };
  // In the navigate row no step fails and reopen_page is not called, because the navigate clears
  // the failure before anything has to report it.
  const Row rows[] = {
      // Told by the first step after it, at once; the page is replaced.
      {"between runs, then observe", true, R"([{"op":"observe"},{"op":"observe"}])", {"error"}, {"reopen_page"}},
      // Told by the step it happened in, not by the next one.
      {"during a click", false, R"([{"op":"click","element_id":"crash"},{"op":"observe"}])", {"error"},
       {"click crash", "reopen_page"}},
      // A navigate leaves the crashed page for a new one by itself.
      {"between runs, then navigate", true, R"([{"op":"navigate","url":"http://a/"},{"op":"observe"}])",
       {"ok", "ok"}, {"navigate http://a/"}},
  };
  for (const auto& row : rows) {
    Harness h;
    // An empty run launches the browser first, so the crash meets an existing session.
    ASSERT_TRUE(h.run_script(R"({"operations":[]})"));
    if (row.crashed_before) h.backend->failure = "the page crashed";
    auto report = h.run_script(std::string(R"({"operations":)") + row.operations + "}");
    ASSERT_TRUE(report) << row.name << ": " << report.error();
    auto steps = json::parse(*report).value()["steps"];
    std::vector<std::string> statuses;
    for (const auto& step : *steps.get_array()) {
      statuses.push_back(*step["status"].get_string());
      if (*step["status"].get_string() == "error") {
        // For the click this also checks that its own input error is replaced by the crash
        // message.
        EXPECT_EQ(*step["error"].get_string(), crashed) << row.name;
      }
    }
    EXPECT_EQ(statuses, row.statuses) << row.name;
    EXPECT_EQ(h.backend->seen(), row.calls) << row.name;
    // Told once: the next run finds a working page and the same browser.
    auto next = h.run_script(R"({"operations":[{"op":"observe"}]})");
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->find(R"("status":"ok")"), std::string::npos) << row.name << ": " << *next;
    EXPECT_EQ(h.launches, 1) << row.name;
  }
}

// The window is resized only if the requested size differs from the current one, and a side that
// is not given keeps its current value.
TEST(ScriptRunner, ASizeGivenToARunningBrowserIsApplied) {
  Harness h;
  auto run_sized = [&](std::optional<std::uint32_t> w, std::optional<std::uint32_t> hgt) {
    return testing::run(h.runner.run(R"({"operations":[]})", w, hgt, h.secrets));
  };
  ASSERT_TRUE(run_sized(800, 600));  // the launch size: nothing to change
  // The height comes from the current 800x600, which gives 1024x600; the next run keeps that width
  // and gives 1024x768.
  ASSERT_TRUE(run_sized(1024, std::nullopt));
  ASSERT_TRUE(run_sized(std::nullopt, 768));
  ASSERT_TRUE(run_sized(1024, 768));  // as it is already
  ASSERT_TRUE(run_sized(std::nullopt, std::nullopt));
  EXPECT_EQ(h.backend->seen(), (std::vector<std::string>{"resize 1024x600", "resize 1024x768"}));
  h.backend->resize_failure = BrowserError::browser_not_available("Config error: window size 99x768 is outside");
  // The missing height is filled with 768. A refused size fails the whole run, so there is an
  // error and no report, and its text gains "resize window: " in front.
  auto refused = run_sized(99, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "resize window: Browser not available: Config error: window size 99x768 is outside");
  EXPECT_EQ(h.launches, 1);
}

// The observe makes el_0 known, so the first click reaches the backend as ax_4. No element is
// el_7, so that id is passed on unchanged and refused, and the navigate after it must not run.
TEST(ScriptRunner, StopsAtTheFirstFailingOperation) {
  Harness h;
  auto report = h.run_script(
      R"({"operations":[{"op":"observe"},{"op":"click","element_id":"el_0"},{"op":"click","element_id":"el_7"},{"op":"navigate","url":"u"}]})");
  ASSERT_TRUE(report) << report.error();
  // The text is compared whole, including the order of the keys, which is alphabetical in each
  // object.
  EXPECT_EQ(steady(*report),
            R"({"steps":[)"
            R"({"data":{"element_count":1,"summary":"\n## Visible Text\n  (button) Go\n\n## Interactive Elements\n[el_0] button \"Go\"\n","title":"T","url":"about:blank"},"duration_ms":0,"error":null,"op":"observe","status":"ok"},)"
            R"({"data":{"element_id":"el_0","resolved_to":"ax_4"},"duration_ms":0,"error":null,"op":"click","status":"ok"},)"
            R"({"data":null,"duration_ms":0,"error":"Element not found: No cached BackendNodeId for 'el_7'. Call get_accessibility_tree() first.","op":"click","status":"error"}]})");
  // The list ends with the failed click; a navigate here would mean that the run went on.
  EXPECT_EQ(h.backend->seen(), (std::vector<std::string>{"click ax_4", "click el_7"}));
}

// The stored session becomes steps ahead of the script's own: cookies, then headers, then local
// storage.
TEST(ScriptRunner, StoredSessionRunsFirstAndRestoresStorageAtItsOrigin) {
  Harness h;
  // The bundle lists its parts in the opposite order to the steps, so the order of the steps
  // cannot come from this text.
  h.secrets->texts["site"] =
      R"({"local_storage":{"http://127.0.0.1:8000":{"token":"storage-secret"}},"headers":{"X-Token":"header-secret"},)"
      R"("cookies":[{"name":"sid","value":"cookie-secret","domain":"127.0.0.1"}]})";
  auto report = h.run_script(
      R"({"session_ref":{"key":"site"},"operations":[{"op":"navigate","url":"http://127.0.0.1:8000/account"}]})");
  ASSERT_TRUE(report) << report.error();
  // The steps carry counts, origins and URLs but none of the three secret values. The storage step
  // succeeds with 0 items set and 1 deferred, because the page is still at about:blank.
  EXPECT_EQ(steady(*report),
            R"({"steps":[)"
            R"({"data":{"cookies_set":1},"duration_ms":0,"error":null,"op":"set_cookies","status":"ok"},)"
            R"({"data":{"headers_set":1},"duration_ms":0,"error":null,"op":"set_extra_headers","status":"ok"},)"
            R"({"data":{"deferred":"deferred until http://127.0.0.1:8000 loads","items_deferred":1,"items_set":0,"origin":"http://127.0.0.1:8000"},"duration_ms":0,"error":null,"op":"set_local_storage","status":"ok"},)"
            R"({"data":{"url":"http://127.0.0.1:8000/account"},"duration_ms":0,"error":null,"op":"navigate","status":"ok"}]})");
  // At about:blank the storage waits for the origin; once there, the restore
  // script goes. The headers are bound to the bundle's origin and cookie host.
  EXPECT_EQ(h.backend->seen(),
            (std::vector<std::string>{"set_cookies 1", "set_scoped_headers 1 http://127.0.0.1:8000 host:127.0.0.1",
                                      "add_document_script s1 origin",
                                      "navigate http://127.0.0.1:8000/account", "remove_document_script s1"}));

  // With the page already at the origin, the storage is written at once.
  auto again = h.run_script(R"({"session_ref":{"key":"site"},"operations":[]})");
  ASSERT_TRUE(again) << again.error();
  auto calls = h.backend->seen();
  // Skips the five calls of the first run. The backend is still at the account page, so this run
  // writes the item directly and adds no document script.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
            (std::vector<std::string>{"set_cookies 1", "set_scoped_headers 1 http://127.0.0.1:8000 host:127.0.0.1",
                                      "set_local_storage http://127.0.0.1:8000 1"}));
  // A script's own set_local_storage is never deferred.
  auto own = h.run_script(R"({"operations":[{"op":"set_local_storage","origin":"http://elsewhere","items":{}}]})");
  ASSERT_TRUE(own);
  // The page is at another origin, yet the call goes straight through, with 0 items.
  EXPECT_EQ(h.backend->seen().back(), "set_local_storage http://elsewhere 0");
}

// A backend error may quote a cookie value, so texts from a stored session's steps have the
// bundle's values replaced.
TEST(ScriptRunner, BundleValuesNeverReachTheReport) {
  Harness h;
  h.secrets->texts["site"] = R"({"cookies":[{"name":"sid","value":"cookie-secret","domain":"d"}]})";
  // This failure text contains the value on purpose, so the test fails if the runner passes
  // backend errors on as they are.
  h.backend->cookie_failure = "set_cookie failed: refused cookie-secret for d";
  auto report = h.run_script(R"({"session_ref":{"key":"site"},"operations":[{"op":"observe"}]})");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(steady(*report),
            R"({"steps":[{"data":null,"duration_ms":0,"error":"Platform internal error: set_cookie failed: refused [redacted] for d","op":"set_cookies","status":"error"}]})");
  // The script's own cookies are the script's: their texts stay as they are.
  auto own = h.run_script(R"({"operations":[{"op":"set_cookies","cookies":[["sid","cookie-secret","d"]]}]})");
  // This run has no session_ref, so the same error keeps its text. It also shows that values from
  // the earlier run are not remembered.
  EXPECT_NE(own->find("refused cookie-secret"), std::string::npos);
}

// If the session can't be fetched or read, the run ends with an error before any operation, so the
// page is never used without the session it was meant to have.
TEST(ScriptRunner, ExpansionFailuresRunNothing) {
  Harness h;
  // The number 7 stands where a string is required. It is the 17th character of this text, which
  // is the column in the error below.
  h.secrets->texts["bad"] = R"({"headers":{"A":7}})";
  EXPECT_EQ(h.run_script(R"({"session_ref":{"key":"missing"},"operations":[{"op":"navigate","url":"u"}]})").error(),
            R"(session_ref: {"code":"not_found"})");
  EXPECT_EQ(h.run_script(R"({"session_ref":{"key":"bad"},"operations":[{"op":"navigate","url":"u"}]})").error(),
            "session_ref value is not a valid SessionBundle: invalid type: integer, expected a string at line 1 column 17");
  EXPECT_TRUE(h.backend->seen().empty());
}

// The origins for a bundle's headers come from its cookies and local storage. With neither there
// is nothing to bind them to, so the step fails, the backend gets no headers, and the observe does
// not run.
TEST(ScriptRunner, BundleHeadersWithoutAnOriginAreNotSent) {
  Harness h;
  h.secrets->texts["site"] = R"({"headers":{"Authorization":"Bearer header-secret"}})";
  auto report = h.run_script(R"({"session_ref":{"key":"site"},"operations":[{"op":"observe"}]})");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(steady(*report),
            R"({"steps":[{"data":null,"duration_ms":0,"error":"set_extra_headers: the stored session names no origin )"
            R"(for its headers (it has no cookies and no local_storage); headers are sent only to the session's own )"
            R"(origins","op":"set_extra_headers","status":"error"}]})");
  EXPECT_TRUE(h.backend->seen().empty());
}

// An origin entry must match in scheme, host and port. A host entry matches http and https on any
// port, and a leading dot also admits subdomains.
TEST(HeaderScope, ContainsOnlyItsOriginsAndCookieHosts) {
  HeaderScope scope{{"http://127.0.0.1:8000"}, {".example.com", "api.test"}};
  struct Row {
    const char* url;
    bool inside;
  };
  for (const Row& row : {Row{"http://127.0.0.1:8000/account", true}, Row{"HTTP://127.0.0.1:8000", true},
                         Row{"http://127.0.0.1:8001/", false}, Row{"https://127.0.0.1:8000/", false},
                         Row{"http://localhost:8000/", false}, Row{"https://example.com/x", true},
                         Row{"http://www.example.com:8080/x", true}, Row{"https://badexample.com/", false},
                         Row{"https://example.com.evil.test/", false}, Row{"https://api.test/v1", true},
                         Row{"ws://api.test/", false}, Row{"https://user@api.test/", false},
                         Row{"data:text/html,http://api.test/", false}, Row{"about:blank", false}}) {
    EXPECT_EQ(scope.contains(row.url), row.inside) << row.url;
  }
}

// add_dialogs writes to different places: into the data of a successful result, or onto the error
// text of a failed one.
TEST(ScriptRunner, DialogsAreListedInBounds) {
  // Builds n alerts with the messages m0, m1 and so on; the first message can be replaced to test
  // a long one.
  auto dialogs = [](std::size_t n, std::uint64_t not_listed, std::string first = "m0") {
    PageDialogs d;
    for (std::size_t i = 0; i < n; ++i) d.listed.push_back({"alert", i == 0 ? first : "m" + std::to_string(i)});
    d.not_listed = not_listed;
    return d;
  };
  auto as_text = [](const OpResult& r) { return r ? json::to_string(*r) : "error: " + r.error(); };
  struct Row {
    const char* name;
    OpResult result;
    PageDialogs dialogs;
    std::string expected;
  };
  // The first character takes two bytes in UTF-8. The expected text keeps it and 98 of the 200 x,
  // 2 + 98 = 100 bytes, so the limit counts bytes and not characters.
  const std::string long_message = "\u00e9" + std::string(200, 'x');  // a character across the cut
  // With nothing to report the data stays as it was, and the count appears only when it is not
  // zero. An error names at most three dialogs: of 10 listed, 7 remain, and with the 640 not
  // listed that makes 647.
  const Row rows[] = {
      {"none", json::Value(json::Object{}), dialogs(0, 0), "{}"},
      {"two in data", json::Value(json::Object{}), dialogs(2, 0),
       R"({"dialogs":[{"kind":"alert","message":"m0"},{"kind":"alert","message":"m1"}]})"},
      {"a count beside the list", json::Value(json::Object{}), dialogs(1, 4093),
       R"({"dialogs":[{"kind":"alert","message":"m0"}],"dialogs_not_listed":4093})"},
      {"one after an error", OpResult(std::unexpected(std::string("boom"))), dialogs(1, 0),
       R"(error: boom (page dialog alert: "m0"))"},
      {"three after an error, the rest counted", OpResult(std::unexpected(std::string("boom"))), dialogs(10, 640),
       R"(error: boom (page dialog alert: "m0") (page dialog alert: "m1") (page dialog alert: "m2"))"
       " (and 647 more page dialogs)"},
      {"a long message cut short in an error", OpResult(std::unexpected(std::string("boom"))),
       dialogs(1, 0, long_message),
       "error: boom (page dialog alert: \"\u00e9" + std::string(98, 'x') + "\u2026\")"},
  };
  for (const auto& row : rows) {
    // add_dialogs changes its argument, and the rows are const, so each row works on a copy.
    OpResult r = row.result;
    add_dialogs(r, row.dialogs);
    EXPECT_EQ(as_text(r), row.expected) << row.name;
  }
}

// Every occurrence of a value is replaced, and a value that does not occur, like "abc", changes
// nothing.
TEST(ScriptRunner, Redact) {
  EXPECT_EQ(redact("a secret and secret", {"secret", "abc"}), "a [redacted] and [redacted]");
  // An empty value has to be skipped, since an empty string matches at every position.
  EXPECT_EQ(redact("x", {""}), "x");
  EXPECT_EQ(redact("aaaa", {"aa"}), "aaaa");  // too short to be told apart from ordinary text
}

}  // namespace
}  // namespace qel::browser
