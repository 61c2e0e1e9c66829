#pragma once
// The page operations a browse script acts through (BrowserBackend), and their
// one real implementation, ChromiumBackend: a headless Chromium driven over the
// DevTools protocol through pipes, owning one page (tab) for its whole life.
//
// Use (inside a coroutine on the shared runtime):
//   auto backend = co_await launch_chromium_session(1280, 720);  // expected<shared_ptr<...>>
//   co_await (*backend)->navigate("http://127.0.0.1:8000/");
//   auto nodes = co_await (*backend)->get_accessibility_tree();  // fills the id cache
//   co_await (*backend)->click("ax_5");
//   co_await (*backend)->close();                                // ends the browser
//
// Every operation is a coroutine that keeps the backend alive while it runs;
// any number may run at once from any coroutines (their protocol commands
// interleave). After close() each operation that needs the page fails with
// "Browser not available: Page closed".
//
// Security: the browser is reachable only through this process's pipes (no
// debugging port); its profile lives in a private folder (mode 0700) that is
// removed when the browser ends; the browser gets SIGKILL if this process
// dies. Typed text, cookies, storage and headers are never logged.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/browser/error.hpp"
#include "qel/browser/page_types.hpp"

namespace qel::browser {

template <class T>
using BrowserResult = std::expected<T, BrowserError>;

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// A dialog the page opened (alert, confirm, prompt, beforeunload) and that
// the backend answered at once: beforeunload accepted, the others dismissed.
// A message longer than kDialogMessageBytes is cut there (at a character
// boundary) and ends in "…".
struct PageDialog {
  std::string kind;
  std::string message;
};

// The dialogs answered since they were last taken, oldest first: at most
// kDialogsListed of them, and how many more the page opened (a page that
// opens them in a loop opens thousands in a few seconds).
struct PageDialogs {
  std::vector<PageDialog> listed;
  std::uint64_t not_listed = 0;
};
inline constexpr std::size_t kDialogsListed = 10;
inline constexpr std::size_t kDialogMessageBytes = 500;

// Where a stored session's headers may go: requests to one of `origins`
// (scheme, host and port, as url_origin writes them) or, over http and https,
// to one of `hosts` or a subdomain of it (the hosts its cookies are for).
struct HeaderScope {
  std::vector<std::string> origins;
  std::vector<std::string> hosts;
  bool empty() const { return origins.empty() && hosts.empty(); }
  bool contains(std::string_view url) const;
};

// The schemes navigate accepts by default: http, https, data and the blank
// page "about:blank". Every other one (file, chrome, devtools, javascript,
// ...) is refused unless named in this environment variable, read when the
// browser is launched: a comma-separated list such as "file,chrome".
inline constexpr const char* kAllowSchemesVariable = "QEL_BROWSER_ALLOW_SCHEMES";

// How long, in milliseconds, an observe may take to read the page (30,000 by
// default), read when the browser is launched. A page that cannot be read
// in that time fails the observe with "Accessibility tree extraction failed:
// the page is too large to read within {} ms (QEL_BROWSER_OBSERVE_TIMEOUT_MS)".
inline constexpr const char* kObserveTimeoutVariable = "QEL_BROWSER_OBSERVE_TIMEOUT_MS";

// How long, in milliseconds, a loaded page may leave a question that a live
// page answers at once (a short evaluation, an input event, a focus)
// unanswered before it counts as not responding (5,000 by default), read
// when the browser is launched. Such a page is freed: the script that holds
// it is stopped, or, when that does not help (the engine itself is busy),
// its tab is closed and a blank page opened in its place. The step that met
// it fails with "... the page stopped responding (no answer within {} ms,
// QEL_BROWSER_UNRESPONSIVE_MS); its script was stopped" (or "; it was
// closed and a blank page opened in its place"); so does a read of observe
// held by a script that runs all along. While a navigate is under way the
// page is judged by the navigation's own time limit instead (30 s until the
// page has loaded and answers): one that has not by then fails the
// navigate, has its loading stopped and is freed. So is a page that loads
// after a click, a submit, a key or its own script: the next operation that
// finds it loading waits for it (30 s from the load's start), and frees it
// and fails with "... the page did not finish loading within 30000 ms (the
// navigation's time limit); ..." when it has not loaded and answered by
// then. A page busy with commands an earlier operation gave up on (a tree
// too large to read in time) is waited for, up to 30 s, before it is judged.
// A navigate frees the page it leaves without failing, also when a script
// or a pagehide, unload, scroll or wheel handler of it never yields.
inline constexpr const char* kUnresponsiveVariable = "QEL_BROWSER_UNRESPONSIVE_MS";

// Window sizes a session may start with, in CSS pixels.
inline constexpr std::uint32_t kMinWindowSide = 100;
inline constexpr std::uint32_t kMaxWindowSide = 16384;

// What an observe reads of the page.
struct PageReading {
  std::vector<AccessibilityNode> nodes;
  std::string title;
  std::string screenshot;  // PNG bytes
  std::string url;
};

class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;

  // PNG bytes of the viewport.
  virtual rt::awaitable<BrowserResult<std::string>> screenshot() = 0;
  // The page's accessibility nodes ("ax_{}" ids by position); refills the id
  // cache that click and type_into use, and refreshes the current URL.
  virtual rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() = 0;
  virtual rt::awaitable<BrowserResult<std::string>> page_title() = 0;
  // Navigates and waits until the page has loaded (redirects followed) and
  // answers, for at most 30 s (see kUnresponsiveVariable for a page that
  // has not by then); the current URL is then the page's real address.
  virtual rt::awaitable<BrowserResult<void>> navigate(std::string url) = 0;
  virtual rt::awaitable<BrowserResult<void>> click_at(double x, double y) = 0;
  // Types each character as text input (no key codes).
  virtual rt::awaitable<BrowserResult<void>> type_text(std::string text) = 0;
  // Presses and releases a key named by its DOM key value ("Enter", "a",
  // "Backspace", "ArrowDown") with the modifiers held.
  virtual rt::awaitable<BrowserResult<void>> press_key(std::string key, std::vector<KeyModifier> modifiers) = 0;
  // A mouse wheel at the viewport's centre; positive scrolls down.
  virtual rt::awaitable<BrowserResult<void>> scroll(std::int32_t delta_y) = 0;
  // Scrolls the element of a snapshot id into view and clicks its centre.
  virtual rt::awaitable<BrowserResult<void>> click(std::string element_id) = 0;
  // Focuses the element of a snapshot id and types the text.
  virtual rt::awaitable<BrowserResult<void>> type_into(std::string element_id, std::string text) = 0;
  // True when document.readyState is "complete".
  virtual rt::awaitable<BrowserResult<bool>> ready_state() = 0;
  // Polls the condition until it holds (true) or timeout_ms have passed (false).
  virtual rt::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms) = 0;
  virtual rt::awaitable<BrowserResult<void>> set_cookies(std::vector<CookieParam> cookies) = 0;
  // Writes the pairs into local storage; the page must be at `origin` (or at
  // about:blank, where the page itself refuses local storage).
  virtual rt::awaitable<BrowserResult<void>> set_local_storage(std::string origin, StringPairs items) = 0;
  // Replaces the extra headers sent with the page's requests (empty: none).
  virtual rt::awaitable<BrowserResult<void>> set_extra_headers(StringPairs headers) = 0;
  // Closes the page and ends the browser. Never fails; idempotent.
  virtual rt::awaitable<BrowserResult<void>> close() = 0;

  // The accessibility nodes (refilling the id cache), the title, a
  // screenshot and the address, read together. This default reads them with
  // the three operations above and takes the cached address; ChromiumBackend
  // reads them of one document.
  virtual rt::awaitable<BrowserResult<PageReading>> read_page();

  // Sends `headers` with every request inside `scope`, and with no other.
  // Backends without it answer NotSupported.
  virtual rt::awaitable<BrowserResult<void>> set_scoped_headers(StringPairs headers, HeaderScope scope);
  // The dialogs of the current page answered since the last call (those of
  // a page closed meanwhile are dropped once it is closed).
  virtual PageDialogs take_dialogs() { return {}; }
  // Why this backend can do nothing more although nobody closed it ("the
  // browser has ended"), or nullopt while it can.
  virtual std::optional<std::string> ended() const { return std::nullopt; }
  // Why the current page answers nothing more although the browser runs
  // ("the page crashed", "the page went away"), or nullopt while it answers.
  // A navigate goes to a new page by itself; reopen_page() puts a blank one
  // in its place at once.
  virtual std::optional<std::string> page_failure() const { return std::nullopt; }
  // Closes the current page and opens a blank one in its place, with what
  // the old one was told (extra headers, scoped headers, document scripts),
  // false; or, when it is a tab or window a page opened and that page is
  // still there, closes it and makes that page current again, true.
  // Backends without it answer NotSupported.
  virtual rt::awaitable<BrowserResult<bool>> reopen_page();
  // Makes the page in front the one the next operations act on: the newest
  // tab or window the current page opened, or, when the current page closed
  // itself, the page that opened it. Backends with one page do nothing.
  // Fails with "Browser not available: the browser did not answer ..." when
  // the browser does not answer within the page's responsiveness limit and
  // a few seconds; what the page opened is then taken in by a later call.
  virtual rt::awaitable<BrowserResult<void>> follow_front() { co_return BrowserResult<void>{}; }
  // Gives the window and the emulated viewport a new size (kMinWindowSide to
  // kMaxWindowSide, as at launch). Backends without it answer NotSupported.
  virtual rt::awaitable<BrowserResult<void>> resize(std::uint32_t width, std::uint32_t height);

  // Runs `source` at the start of every new document of the page, before the
  // page's own scripts, until removed; answers the registration's id. Used to
  // restore a stored session's local storage once the page reaches its
  // origin. Backends without it answer NotSupported.
  virtual rt::awaitable<BrowserResult<std::string>> add_document_script(std::string source);
  virtual rt::awaitable<BrowserResult<void>> remove_document_script(std::string id);

  // The page's address as last seen (navigate, snapshot, url_changed wait).
  virtual BrowserResult<std::string> current_url() const = 0;
  // The size of the window and the emulated viewport: the launch size, or
  // the last resize.
  virtual std::pair<std::uint32_t, std::uint32_t> viewport() const = 0;
};

namespace chromium {
class Process;
}
struct PageHandle;
namespace cdp {
class Connection;
}

class ChromiumBackend final : public BrowserBackend, public std::enable_shared_from_this<ChromiumBackend> {
 public:
  ~ChromiumBackend() override;

  rt::awaitable<BrowserResult<std::string>> screenshot() override;
  rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() override;
  rt::awaitable<BrowserResult<std::string>> page_title() override;
  rt::awaitable<BrowserResult<void>> navigate(std::string url) override;
  rt::awaitable<BrowserResult<void>> click_at(double x, double y) override;
  rt::awaitable<BrowserResult<void>> type_text(std::string text) override;
  rt::awaitable<BrowserResult<void>> press_key(std::string key, std::vector<KeyModifier> modifiers) override;
  rt::awaitable<BrowserResult<void>> scroll(std::int32_t delta_y) override;
  rt::awaitable<BrowserResult<void>> click(std::string element_id) override;
  rt::awaitable<BrowserResult<void>> type_into(std::string element_id, std::string text) override;
  rt::awaitable<BrowserResult<bool>> ready_state() override;
  rt::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms) override;
  rt::awaitable<BrowserResult<void>> set_cookies(std::vector<CookieParam> cookies) override;
  rt::awaitable<BrowserResult<void>> set_local_storage(std::string origin, StringPairs items) override;
  rt::awaitable<BrowserResult<void>> set_extra_headers(StringPairs headers) override;
  rt::awaitable<BrowserResult<void>> close() override;
  // Waits for a page that is loading (after a click, a submit, a key or its
  // own script) by the navigation's time limit, then reads the tree, the
  // title and a screenshot at once and the address after them, and reads
  // again when the page's document changed meanwhile. The first read that
  // fails ends the others: a page that stops responding fails it after
  // about unresponsive_after, a read not done within the observe's time
  // fails it then ("... the page is too large to read within {} ms ...").
  rt::awaitable<BrowserResult<PageReading>> read_page() override;
  rt::awaitable<BrowserResult<std::string>> add_document_script(std::string source) override;
  rt::awaitable<BrowserResult<void>> remove_document_script(std::string id) override;
  rt::awaitable<BrowserResult<void>> set_scoped_headers(StringPairs headers, HeaderScope scope) override;
  PageDialogs take_dialogs() override;
  std::optional<std::string> ended() const override;
  std::optional<std::string> page_failure() const override;
  rt::awaitable<BrowserResult<bool>> reopen_page() override;
  rt::awaitable<BrowserResult<void>> follow_front() override;
  rt::awaitable<BrowserResult<void>> resize(std::uint32_t width, std::uint32_t height) override;
  BrowserResult<std::string> current_url() const override;
  std::pair<std::uint32_t, std::uint32_t> viewport() const override;

  // Evaluates a JavaScript expression in the page and answers its value
  // (promises awaited). An exception thrown in the page fails with the
  // page's error text ("Uncaught ReferenceError: x is not defined").
  rt::awaitable<BrowserResult<json::Value>> evaluate(std::string expression);
  // Asks the browser for the page's address now and records it.
  rt::awaitable<BrowserResult<std::string>> live_url();
  // Whether a snapshot reads the boxes of plain elements from one layout
  // snapshot (on, the default) or asks for every node's box model on its own
  // (off). Both give the same records; the second is the reference the tests
  // and the bench compare the first with.
  void set_bulk_layout(bool on);
  // How many nodes of the latest snapshot had their box from the layout
  // snapshot (the others asked for a box model).
  std::size_t boxes_from_layout_snapshot() const;
  // How many nodes of the latest snapshot were texts whose box models were
  // asked for while the tree was being built (the layout snapshot named them).
  std::size_t text_boxes_asked_early() const;
  // While on, every DevTools command is noted with the time it was sent and
  // answered; take_call_timings() hands them over as (method, sent ms,
  // answered ms), counted from the first one sent.
  void set_call_timing(bool on);
  std::vector<std::tuple<std::string, double, double>> take_call_timings();
  // The browser's process id (its process group has the same id); -1 after close.
  pid_t browser_pid() const;
  // The private profile folder (gone after close).
  std::string profile_folder() const;

  struct State;

 private:
  friend rt::awaitable<BrowserResult<std::shared_ptr<ChromiumBackend>>> launch_chromium_session(
      std::optional<std::uint32_t>, std::optional<std::uint32_t>);
  explicit ChromiumBackend(std::unique_ptr<State> state);
  // The accessibility tree read of get_accessibility_tree, on `page`; the
  // snapshot ids of its nodes go to `cache`.
  rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> read_tree(
      PageHandle page, std::unordered_map<std::string, BackendNodeId>& cache);
  // read_page of the current page; `read` is the page it read last.
  rt::awaitable<BrowserResult<PageReading>> read_front_page(PageHandle& read);
  // navigate on the current page, without following the page in front.
  rt::awaitable<BrowserResult<void>> navigate_front(std::string url);
  std::unique_ptr<State> s_;
};

// Launches a headless Chromium with a window (and emulated viewport) of width
// × height (1280 × 720 by default) and opens its one page at "about:blank".
// A side outside kMinWindowSide..kMaxWindowSide fails with "Browser not
// available: Config error: window size {}x{} is outside {}x{} to {}x{}".
// Failures are "Browser not available: Config error: {}" (no browser program
// found), "Browser not available: Failed to launch Chrome: {}" and "Browser
// not available: Failed to create page: {}"; nothing is left running then.
rt::awaitable<BrowserResult<std::shared_ptr<ChromiumBackend>>> launch_chromium_session(
    std::optional<std::uint32_t> width = std::nullopt, std::optional<std::uint32_t> height = std::nullopt);

// The text before the first "://", "://", and what follows up to the next "/"
// (scheme, host and port as written); nullopt without "://".
std::optional<std::string> url_origin(std::string_view address);

}  // namespace qel::browser
