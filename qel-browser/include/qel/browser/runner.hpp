#pragma once
// Running browse scripts on a runtime object's one browser.
//
//   BrowserRunner runner;                               // one per runtime object
//   auto report = co_await runner.run(script_json, std::nullopt, std::nullopt, secrets);
//   // {"steps":[{"data":{"url":"http://…"},"duration_ms":12,"error":null,"op":"navigate","status":"ok"}, …]}
//   co_await runner.close();                            // browser_close
//
// A run gets or launches the session ("launch chrome: {}"), reads the script
// ("parse script: {}"), expands its session_ref, then runs the operations in
// order; the first failing operation is the last step of the report (status
// "error", data null) and the run still succeeds. Runs on one runner from
// several threads interleave on the one page.
//
// Stored sessions: a bundle's local storage for an origin the page is not at
// is restored when the page first reaches that origin (a script the browser
// runs at the start of each new document, before the page's own scripts), so
// a bundle works on a fresh browser; its step then reports
// {"deferred": "deferred until <origin> loads", "items_deferred", "items_set": 0,
// "origin"}. A bundle's headers go only with requests to its origins (those
// of its local storage and the hosts of its cookies).
//
// Dialogs the page opens are answered by the backend at once (beforeunload
// accepted, alert, confirm and prompt dismissed); the step during which they
// were answered lists them (add_dialogs). Those of a page closed before its
// step took them are dropped. A browser that died fails the step at once with
// "Browser not available: the browser has ended; the next browser_run starts
// a new browser", and the next run does. A page that crashed fails the step
// it crashed in (or the first step after it, when it crashed between steps;
// a navigate then simply goes to a new page) with "Browser not available:
// the page crashed; a blank page was opened in its place", and the blank
// page is put in its place at once, so no later step fails for the crash.
// A width or height given while the browser runs resizes its window and
// viewport ("resize window: {}" on failure). Nothing of a bundle reaches the report:
// its steps show counts and origins only, and a failure text of one of its
// operations has every stored value cut out.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/browser/bundle.hpp"
#include "qel/browser/operations.hpp"
#include "qel/browser/script.hpp"
#include "qel/browser/session.hpp"

namespace qel::browser {

// One operation on a session: its name, and its data object or error text.
// observe takes a new perception, keeps it in the session for later element
// ids and reports {element_count, summary, title, url}.
rt::awaitable<std::pair<std::string_view, OpResult>> execute_browse_op(std::shared_ptr<BrowserSession> session,
                                                                       BrowseOp op);

class BrowserRunner {
 public:
  explicit BrowserRunner(BackendLauncher launcher = chromium_launcher()) : slot_(std::move(launcher)) {}

  // browser_run: the report as compact JSON text, or the run's failure text.
  rt::awaitable<std::expected<std::string, std::string>> run(std::string script_json, std::optional<std::uint32_t> width,
                                                            std::optional<std::uint32_t> height,
                                                            std::shared_ptr<SecretSource> secrets);

  // The session, or null when no launch has succeeded yet (browser_close
  // then does nothing).
  std::shared_ptr<BrowserSession> session() const { return slot_.get(); }

  // browser_close on the stored session: "browser shutdown: {}" on failure.
  static rt::awaitable<std::expected<void, std::string>> close(std::shared_ptr<BrowserSession> session);

 private:
  struct Restore {
    std::string origin;  // as url_origin gives it
    std::string script_id;
  };

  rt::awaitable<std::pair<std::string_view, OpResult>> run_op(const std::shared_ptr<BrowserSession>& session,
                                                              PlannedOp planned);
  rt::awaitable<std::pair<std::string_view, OpResult>> run_planned(const std::shared_ptr<BrowserSession>& session,
                                                                   PlannedOp planned);
  rt::awaitable<OpResult> defer_local_storage(const std::shared_ptr<BrowserSession>& session,
                                              BrowseOp::SetLocalStorage op, std::string origin);
  // Drops the restore scripts of the origins the page has reached.
  rt::awaitable<void> settle_restores(const std::shared_ptr<BrowserSession>& session);

  BrowserSlot slot_;
  std::mutex restores_mu_;          // a leaf lock, never held across a wait
  std::vector<Restore> restores_;  // guarded by restores_mu_
};

// The step report of a list of steps: {"steps":[...]} as compact JSON.
struct Step {
  std::string op;
  OpResult result;
  std::uint64_t duration_ms = 0;
};
std::string report_json(const std::vector<Step>& steps);

// A step's dialogs: in its data "dialogs": [{"kind", "message"}] (at most
// kDialogsListed) and, when the page opened more, "dialogs_not_listed": N;
// after its error text the first kDialogsInErrorText as ' (page dialog
// alert: "…")', each message cut at kDialogMessageBytesInErrorText, then
// " (and N more page dialogs)".
inline constexpr std::size_t kDialogsInErrorText = 3;
inline constexpr std::size_t kDialogMessageBytesInErrorText = 100;
void add_dialogs(OpResult& r, PageDialogs dialogs);

// `text` with every occurrence of each secret of at least four bytes
// replaced by "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace qel::browser
