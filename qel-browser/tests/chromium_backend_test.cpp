// The Chromium backend against real Chromium and pages served on 127.0.0.1.
// CTest runs each test in a process of its own, so each test of the suite
// starts one browser: related checks share a test (one SCOPED_TRACE each).
// Tests that end a browser launch their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>

#include "browser_fixture.hpp"
#include "qel/browser/backend.hpp"

namespace qel::browser {
namespace {

using namespace testing;

constexpr std::uint32_t kWidth = 1024;
constexpr std::uint32_t kHeight = 640;

class ChromiumBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PageServer;
    auto launched = run(launch_chromium_session(kWidth, kHeight));
    ASSERT_TRUE(launched) << launched.error().to_string();
    backend_ = new std::shared_ptr<ChromiumBackend>(std::move(*launched));
  }
  static void TearDownTestSuite() {
    if (backend_) {
      (void)run((*backend_)->close());
      delete backend_;
      backend_ = nullptr;
    }
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(backend_, nullptr) << "the browser did not start"; }

  ChromiumBackend& b() { return **backend_; }
  std::string url(const std::string& path) { return server_->url(path); }

  void go(const std::string& path) {
    auto r = run(b().navigate(url(path)));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  json::Value eval(const std::string& expr) {
    auto v = run(b().evaluate(expr));
    if (!v) ADD_FAILURE() << expr << ": " << v.error().to_string();
    return v ? *v : json::Value();
  }
  // The snapshot id of the first node with this role and name.
  std::string find(const std::string& role, const std::string& name) {
    auto nodes = run(b().get_accessibility_tree());
    if (!nodes) {
      ADD_FAILURE() << nodes.error().to_string();
      return {};
    }
    for (const auto& n : *nodes) {
      if (n.role == role && n.name == name) return n.id;
    }
    ADD_FAILURE() << "no " << role << " named " << name;
    return {};
  }
  // Polls a page expression until it is true (for effects the page applies
  // asynchronously, such as scrolling).
  bool page_eventually(const std::string& expr) {
    return eventually([&] { return eval(expr) == json::Value(true); });
  }

  static PageServer* server_;
  static std::shared_ptr<ChromiumBackend>* backend_;
};

PageServer* ChromiumBackendTest::server_ = nullptr;
std::shared_ptr<ChromiumBackend>* ChromiumBackendTest::backend_ = nullptr;

TEST_F(ChromiumBackendTest, NavigationTitleViewportAndScreenshot) {
  {
    SCOPED_TRACE("NavigateFollowsARedirectAndRecordsTheRealAddress");
    go("/redirect");
    EXPECT_EQ(b().current_url().value(), url("/landing"));
    EXPECT_EQ(run(b().page_title()).value(), "Landing");
    EXPECT_TRUE(run(b().ready_state()).value());
  }
  {
    SCOPED_TRACE("NavigationErrorsAreFailures");
    // A port nobody listens on: bound, then released.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    auto r = run(b().navigate("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Navigation failed: net::ERR_CONNECTION_REFUSED");
  }
  {
    SCOPED_TRACE("ViewportIsTheLaunchSize");
    go("/landing");
    EXPECT_EQ(b().viewport(), std::make_pair(kWidth, kHeight));
    EXPECT_EQ(eval("[innerWidth, innerHeight]"), json::Value(json::Array{json::Value(kWidth), json::Value(kHeight)}));
  }
  {
    SCOPED_TRACE("ScreenshotIsAPng");
    go("/landing");
    auto png = run(b().screenshot()).value();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

TEST_F(ChromiumBackendTest, SnapshotAndClicks) {
  {
    SCOPED_TRACE("SnapshotNodesCarryIdsRolesNamesAndBoxes");
    go("/click");
    auto nodes = run(b().get_accessibility_tree()).value();
    const AccessibilityNode* button = nullptr;
    for (const auto& n : nodes) {
      EXPECT_TRUE(n.id.starts_with("ax_"));
      if (n.role == "button" && n.name == "Press me") button = &n;
    }
    ASSERT_NE(button, nullptr);
    EXPECT_GT(button->bounds.width, 0);
    EXPECT_GT(button->bounds.height, 0);
  }
  {
    SCOPED_TRACE("ClickByIdFiresTheHandlerAlsoBelowTheFold");
    go("/click");
    auto near = find("button", "Press me");
    auto far = find("button", "Far button");
    ASSERT_TRUE(run(b().click(near)));
    EXPECT_EQ(eval("window.nearClicks"), json::Value(1));
    ASSERT_TRUE(run(b().click(far)));
    EXPECT_EQ(eval("window.farClicks"), json::Value(1));
    EXPECT_EQ(eval("window.nearClicks"), json::Value(1)) << "the far click must not land on the near button";

    auto unknown = run(b().click("ax_999999"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "Element not found: No cached BackendNodeId for 'ax_999999'. Call get_accessibility_tree() first.");
  }
}

// A node's subtree as "role name(child child ...)", followed through the
// snapshot's children; a child seen twice is shown as "<again>" so that a
// cycle fails the comparison instead of hanging it.
std::string subtree(const std::map<std::string, const AccessibilityNode*>& by_id, const std::string& id,
                    std::set<std::string>& seen) {
  auto it = by_id.find(id);
  if (it == by_id.end()) return "<" + id + " not listed>";
  if (!seen.insert(id).second) return "<again>";
  const AccessibilityNode& n = *it->second;
  std::string out = n.role + (n.name ? " " + *n.name : "");
  if (!n.children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      out += (i ? " " : "") + subtree(by_id, n.children[i], seen);
    }
    out += ")";
  }
  return out;
}

TEST_F(ChromiumBackendTest, SnapshotChildrenNameListedNodes) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> want;  // role and name of a node, its subtree
  };
  const std::vector<Case> cases = {
      {"/structure",
       {{"list Fruits",
         "list Fruits("
         "listitem(ListMarker \u2022  StaticText Apple(InlineTextBox Apple)) "
         "listitem(ListMarker \u2022  StaticText Pear (InlineTextBox Pear ) link more(StaticText more(InlineTextBox more))))"},
        // The body's row group is left out of the tree: its row stands
        // directly under the table.
        {"table Prices",
         "table Prices("
         "rowgroup(row(columnheader Fruit(StaticText Fruit(InlineTextBox Fruit)) "
         "columnheader Price(StaticText Price(InlineTextBox Price)))) "
         "row(cell Apple(StaticText Apple(InlineTextBox Apple)) cell Buy(button Buy(StaticText Buy(InlineTextBox Buy)))))"}}},
      {"/layout", {}},
      {"/gen?n=200", {}},
      {"/form", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    go(c.path);
    auto nodes = run(b().get_accessibility_tree());
    ASSERT_TRUE(nodes) << nodes.error().to_string();
    std::map<std::string, const AccessibilityNode*> by_id;
    for (const auto& n : *nodes) by_id.emplace(n.id, &n);
    // Every child is a listed node other than its parent, and under one
    // parent only: the children make a forest of the listed nodes.
    std::map<std::string, std::string> parent_of;
    std::size_t children = 0;
    for (const auto& n : *nodes) {
      for (const auto& child : n.children) {
        ++children;
        EXPECT_TRUE(by_id.contains(child)) << n.id << " lists " << child;
        EXPECT_NE(child, n.id);
        auto [it, first] = parent_of.emplace(child, n.id);
        EXPECT_TRUE(first) << child << " under both " << it->second << " and " << n.id;
      }
    }
    EXPECT_GT(children, 0u);
    // The page's root holds every other node, except where Chromium lists
    // a node twice (it does so for the text of a ::before): the second
    // copy, the same record under another position, is under no parent.
    ASSERT_FALSE(nodes->empty());
    std::set<std::string> seen;
    subtree(by_id, nodes->front().id, seen);
    auto same_but_id = [](AccessibilityNode a, AccessibilityNode b) {
      a.id = b.id;
      return a == b;
    };
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      const auto& n = (*nodes)[i];
      if (seen.contains(n.id)) continue;
      const bool copy = std::any_of(nodes->begin(), nodes->begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const AccessibilityNode& earlier) { return same_but_id(earlier, n); });
      EXPECT_TRUE(copy) << "the root does not reach " << n.id << " " << n.role << " " << n.name.value_or("");
    }
    for (const auto& [node, want] : c.want) {
      const AccessibilityNode* found = nullptr;
      for (const auto& n : *nodes) {
        if (n.role + (n.name ? " " + *n.name : "") == node) found = &n;
      }
      ASSERT_NE(found, nullptr) << node;
      std::set<std::string> walked;
      EXPECT_EQ(subtree(by_id, found->id, walked), want);
    }
  }
}

// Boxes read from the layout snapshot must be exactly the box models' content
// quads. The page may still be settling (lazy content, fonts): the reference
// is taken per node until two readings in a row agree, then the layout
// snapshot's reading must equal it.
TEST_F(ChromiumBackendTest, LayoutSnapshotBoxesEqualBoxModels) {
  struct Case {
    std::string path;
    std::string script;  // run before reading, to scroll
  };
  const std::vector<Case> cases = {
      {"/layout", ""},
      {"/layout", "window.scrollTo(0, 333)"},
      {"/layout-fixed", ""},
      {"/layout-fixed", "window.scrollTo(0, 1800); document.querySelector('.scroller').scrollTop = 20"},
      {"/layout-fixed", "window.scrollTo(0, 40.5)"},
      {"/layout-fixed", "document.body.style.zoom = '1.25'"},
      {"/gen?n=200", "window.scrollTo(0, 250)"},
      {"/click", "window.scrollTo(0, 2500)"},
      {"/layout-shadow", ""},
      {"/layout-edges", ""},
      {"/layout-edges", "window.scrollTo(0, 21.5)"},
      {"/layout-edges",
       "document.documentElement.dir = 'rtl'; document.body.style.width = '3000px'; window.scrollTo(-200, 10)"},
      // Texts the snapshot does not name as text (white space kept by pre,
      // generated content) beside plain ones added after the load.
      {"/gen?n=20",
       "document.body.insertAdjacentHTML('beforeend', '<style>.tag::after { content: \" tail\" }</style>"
       "<pre id=\"ws\">   </pre><p class=\"tag\">Added <i>late</i> text</p>')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.script);
    go(c.path);
    if (!c.script.empty()) eval(c.script + "; true");
    b().set_bulk_layout(false);
    std::vector<AccessibilityNode> reference;
    bool settled = eventually([&] {
      auto first = run(b().get_accessibility_tree());
      auto second = run(b().get_accessibility_tree());
      if (!first || !second || *first != *second) return false;
      reference = std::move(*first);
      return true;
    });
    ASSERT_TRUE(settled);
    EXPECT_EQ(b().boxes_from_layout_snapshot(), 0u);
    EXPECT_EQ(b().text_boxes_asked_early(), 0u);
    b().set_bulk_layout(true);
    auto bulk = run(b().get_accessibility_tree());
    ASSERT_TRUE(bulk) << bulk.error().to_string();
    ASSERT_EQ(bulk->size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const auto& want = reference[i];
      const auto& got = (*bulk)[i];
      EXPECT_EQ(got, want) << got.id << " " << got.role << " " << got.name.value_or("-") << ": bounds " << got.bounds.x
                           << "," << got.bounds.y << "," << got.bounds.width << "," << got.bounds.height
                           << " instead of " << want.bounds.x << "," << want.bounds.y << "," << want.bounds.width
                           << "," << want.bounds.height;
    }
    // Plain elements are answered from the layout snapshot, except on the
    // page whose zoom no snapshot box may be trusted under.
    if (c.script.find("zoom") == std::string::npos) {
      EXPECT_GT(b().boxes_from_layout_snapshot(), 0u);
    }
    // Every page here has text whose box model went out with the tree.
    EXPECT_GT(b().text_boxes_asked_early(), 0u);
  }
}

TEST_F(ChromiumBackendTest, KeyboardInput) {
  {
    SCOPED_TRACE("TypingKeepsNonAsciiTextIntact");
    go("/form");
    auto box = find("textbox", "Query");
    ASSERT_TRUE(run(b().type_into(box, "hé ✓ 😀")));
    EXPECT_EQ(eval("document.querySelector('input').value"), json::Value("hé ✓ 😀"));
  }
  {
    SCOPED_TRACE("NamedKeysEditAndSubmit");
    go("/form");
    auto box = find("textbox", "Query");
    ASSERT_TRUE(run(b().type_into(box, "héx")));
    ASSERT_TRUE(run(b().press_key("Backspace", {})));
    EXPECT_EQ(eval("document.querySelector('input').value"), json::Value("hé"));
    ASSERT_TRUE(run(b().press_key("Enter", {})));
    auto changed = run(b().wait_for(*WaitCondition::parse("url_changed"), 20000));
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(b().current_url().value(), url("/submitted?q=h%C3%A9"));
    EXPECT_TRUE(run(b().wait_for(*WaitCondition::parse("page_loaded"), 20000)).value());
    EXPECT_EQ(eval("document.getElementById('q').textContent"), json::Value("hé"));
  }
  {
    SCOPED_TRACE("ModifiersReachKeydownListeners");
    go("/form");
    ASSERT_TRUE(run(b().press_key("a", {KeyModifier::Ctrl, KeyModifier::Shift})));
    ASSERT_TRUE(run(b().press_key("b", {KeyModifier::Alt, KeyModifier::Meta})));
    ASSERT_TRUE(run(b().press_key("c", {})));
    auto keys = eval("JSON.stringify(window.keys)");
    EXPECT_EQ(keys, json::Value(R"([{"key":"a","ctrl":true,"shift":true,"alt":false,"meta":false},)"
                                R"({"key":"b","ctrl":false,"shift":false,"alt":true,"meta":true},)"
                                R"({"key":"c","ctrl":false,"shift":false,"alt":false,"meta":false}])"));
  }
}

TEST_F(ChromiumBackendTest, ScrollMovesThePage) {
  go("/tall");
  EXPECT_EQ(eval("scrollY"), json::Value(0));
  ASSERT_TRUE(run(b().scroll(600)));
  EXPECT_TRUE(page_eventually("scrollY > 0"));
  auto down = eval("scrollY").get_f64().value_or(0);
  ASSERT_TRUE(run(b().scroll(-300)));
  EXPECT_TRUE(page_eventually("scrollY < " + std::to_string(down)));
}

TEST_F(ChromiumBackendTest, CookiesAndExtraHeadersReachTheServer) {
  go("/landing");
  CookieParam plain{"session", "abc 123", "127.0.0.1", "/", false, false, std::nullopt};
  CookieParam second{"theme", "dark", "127.0.0.1", "/", false, true, std::string("Lax")};
  ASSERT_TRUE(run(b().set_cookies({plain, second})));
  ASSERT_TRUE(run(b().set_extra_headers({{"X-Qel-Probe", "first"}, {"X-Qel-Other", "2"}, {"X-Qel-Probe", "yes"}})));
  go("/echo");
  auto seen = json::parse(*eval("document.getElementById('out').textContent").get_string()).value();
  EXPECT_EQ(seen["x-qel-probe"], json::Value("yes"));
  EXPECT_EQ(seen["x-qel-other"], json::Value("2"));
  auto cookie = seen["cookie"].get_string();
  ASSERT_TRUE(cookie);
  EXPECT_NE(cookie->find("session=abc 123"), std::string::npos) << *cookie;
  EXPECT_NE(cookie->find("theme=dark"), std::string::npos) << *cookie;

  // An empty set clears the headers.
  ASSERT_TRUE(run(b().set_extra_headers({})));
  go("/echo");
  auto after = json::parse(*eval("document.getElementById('out').textContent").get_string()).value();
  EXPECT_EQ(after.find("x-qel-probe"), nullptr);
}

TEST_F(ChromiumBackendTest, LocalStorageFollowsTheOriginRule) {
  go("/landing");
  // Keys and values with quotes and line breaks arrive intact.
  ASSERT_TRUE(run(b().set_local_storage(server_->origin(), {{"k\"1\n", "v'2\"\n"}, {"plain", "x"}})));
  EXPECT_EQ(eval("localStorage.getItem('k\"1\\n')"), json::Value("v'2\"\n"));
  // The part after the host (from the first "/") is not compared.
  ASSERT_TRUE(run(b().set_local_storage(server_->origin() + "/any/path", {{"more", "y"}})));

  auto elsewhere = run(b().set_local_storage("http://127.0.0.1:1", {{"k", "v"}}));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string(),
            "Platform internal error: set_local_storage: page must be at origin 'http://127.0.0.1:1' first (currently '" +
                url("/landing") +
                "'). Add a `navigate` op before set_local_storage, or call set_local_storage before any navigate "
                "(pre-page state).");
  auto no_scheme = run(b().set_local_storage("127.0.0.1", {}));
  EXPECT_FALSE(no_scheme);

  // about:blank skips the rule, but the page itself refuses local storage:
  // a failure with the page's text, never a success.
  ASSERT_TRUE(run(b().navigate("about:blank")));
  auto blank = run(b().set_local_storage(server_->origin(), {{"k", "v"}}));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().to_string().starts_with("Platform internal error: localStorage.setItem failed: SecurityError"))
      << blank.error().to_string();
}

TEST_F(ChromiumBackendTest, EvaluationFailuresAndOddText) {
  {
    SCOPED_TRACE("EvaluationThatThrowsIsAFailureWithThePageText");
    go("/landing");
    auto r = run(b().evaluate("nosuchthing.x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Platform internal error: ReferenceError: nosuchthing is not defined");
  }
  {
    SCOPED_TRACE("LoneSurrogatesFromThePageBecomeReplacementCharacters");
    go("/landing");
    eval("document.title = 'a\\uD800b\\uDC00c'");
    EXPECT_EQ(run(b().page_title()).value(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  }
}

TEST_F(ChromiumBackendTest, Waits) {
  {
    SCOPED_TRACE("WaitsTestTheirConditions");
    struct Case {
      const char* condition;
      std::uint64_t timeout_ms;
      bool expected;
    } cases[] = {
        {"element_with_name:Appeared", 20000, true},
        {"a11y_contains_text:quick brown", 20000, true},
        {"element_with_name:Never there", 300, false},
        {"a11y_contains_text:absent words", 300, false},
        {"url_changed", 300, false},
        {"page_loaded", 0, false},
        {"page_loaded", 20000, true},
    };
    for (const auto& c : cases) {
      go("/later");
      auto r = run(b().wait_for(*WaitCondition::parse(c.condition), c.timeout_ms));
      ASSERT_TRUE(r) << c.condition << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.expected) << c.condition;
    }
    // A deadline beyond the clock's range saturates instead of wrapping.
    go("/later");
    EXPECT_TRUE(run(b().wait_for(*WaitCondition::parse("page_loaded"), UINT64_MAX)).value());
  }
  {
    SCOPED_TRACE("UrlChangedSeesTheLiveAddressAfterAClick");
    go("/link");
    auto link = find("link", "Go to landing");
    ASSERT_TRUE(run(b().click(link)));
    auto changed = run(b().wait_for(*WaitCondition::parse("url_changed"), 20000));
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(b().current_url().value(), url("/landing"));
  }
}


// --- lifecycle: each test launches its own browser -------------------------

struct Leftovers {
  pid_t pid;
  std::string profile;
  bool none() const {
    return live_in_group(pid).empty() && processes_mentioning(profile).empty() && !std::filesystem::exists(profile);
  }
};

TEST(ChromiumLifecycle, ProfileIsPrivateAndEverythingEndsWithClose) {
  auto backend = run(launch_chromium_session()).value();
  EXPECT_EQ(backend->viewport(), std::make_pair(1280u, 720u));
  EXPECT_EQ(backend->current_url().value(), "about:blank");
  Leftovers left{backend->browser_pid(), backend->profile_folder()};
  struct stat st{};
  ASSERT_EQ(::stat(left.profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(live_in_group(left.pid).empty());
  // No debugging port: the browser was told to talk over pipes only, in CBOR.
  std::string args = read_proc_file("/proc/" + std::to_string(left.pid) + "/cmdline");
  EXPECT_NE(args.find(std::string("--remote-debugging-pipe=cbor") + '\0'), std::string::npos);
  EXPECT_EQ(args.find("--remote-debugging-port"), std::string::npos);

  ASSERT_TRUE(run(backend->close()));
  EXPECT_TRUE(left.none()) << "close returns after the browser is reaped and its profile removed";

  // Every page operation now fails with the closed-page text.
  const std::string closed = "Browser not available: Page closed";
  auto& b = *backend;
  auto id = std::string("ax_1");
  std::vector<std::pair<const char*, std::string>> failures = {
      {"navigate", run(b.navigate("about:blank")).error().to_string()},
      {"screenshot", run(b.screenshot()).error().to_string()},
      {"get_accessibility_tree", run(b.get_accessibility_tree()).error().to_string()},
      {"page_title", run(b.page_title()).error().to_string()},
      {"click_at", run(b.click_at(1, 1)).error().to_string()},
      {"type_text", run(b.type_text("x")).error().to_string()},
      {"press_key", run(b.press_key("Enter", {})).error().to_string()},
      {"scroll", run(b.scroll(10)).error().to_string()},
      {"ready_state", run(b.ready_state()).error().to_string()},
      {"wait_for page_loaded", run(b.wait_for(*WaitCondition::parse("page_loaded"), 1000)).error().to_string()},
      {"wait_for url_changed", run(b.wait_for(*WaitCondition::parse("url_changed"), 1000)).error().to_string()},
      {"set_cookies", run(b.set_cookies({})).error().to_string()},
      {"set_local_storage", run(b.set_local_storage("http://x", {})).error().to_string()},
      {"set_extra_headers", run(b.set_extra_headers({})).error().to_string()},
      {"evaluate", run(b.evaluate("1")).error().to_string()},
  };
  for (const auto& [op, text] : failures) EXPECT_EQ(text, closed) << op;
  EXPECT_TRUE(run(b.close())) << "a second close succeeds";
  EXPECT_EQ(b.current_url().value(), "about:blank");
}

TEST(ChromiumLifecycle, DroppingTheBackendEndsTheBrowser) {
  Leftovers left{};
  {
    auto backend = run(launch_chromium_session(800, 600)).value();
    left = {backend->browser_pid(), backend->profile_folder()};
    ASSERT_FALSE(live_in_group(left.pid).empty());
  }
  EXPECT_TRUE(eventually([&] { return left.none(); }));
}

TEST(ChromiumLifecycle, ExitingWithoutCloseLeavesNothingBehind) {
  // The forked host starts the runtime's threads.
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t host = ::fork();
  if (host == 0) {
    // A host that launches a browser and exits while still holding it.
    ::close(report[0]);
    auto backend = rt::block_on(launch_chromium_session());
    std::string line;
    if (backend && *backend) line = std::to_string((**backend)->browser_pid()) + " " + (**backend)->profile_folder() + "\n";
    ssize_t w = ::write(report[1], line.data(), line.size());
    (void)w;
    std::exit(0);
  }
  ::close(report[1]);
  // The host's line and its exit, each within 60 s: a host stuck in its launch
  // or its exit is killed and fails the test instead of holding it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto left_ms = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  std::string line;
  for (;;) {
    struct pollfd pfd {report[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    char c;
    if (ready <= 0 || ::read(report[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(report[0]);
  int status = 0;
  bool exited = false;
  for (;;) {
    const pid_t r = ::waitpid(host, &status, WNOHANG);
    if (r == host || (r < 0 && errno != EINTR)) {
      exited = r == host;
      break;
    }
    if (left_ms() == 0) {
      ::kill(host, SIGKILL);
      ::waitpid(host, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(exited) << "the host did not exit within 60 s";
  auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the host did not launch a browser (or report it within 60 s)";
  Leftovers left{std::stoi(line.substr(0, space)), line.substr(space + 1)};
  EXPECT_TRUE(eventually([&] { return left.none(); }));
}

}  // namespace
}  // namespace qel::browser
