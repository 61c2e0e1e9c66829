#pragma once
// The browser session a runtime object keeps between browse runs, and the
// once-only slot it lives in.
//
//   BrowserSlot slot;                                     // one per runtime object
//   auto session = co_await slot.get_or_launch(1024, 768);  // expected<shared_ptr<BrowserSession>, string>
//   ... operations.hpp on **session ...
//   co_await close_browser_session(**session);           // "browser_close"
//
// The session outlives every call: element ids of an observe in one run can
// be clicked in a later run. After close the session stays in the slot; its
// operations then fail with "Browser not available: Page closed" and nothing
// is relaunched.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/rt.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/browser/backend.hpp"

namespace qel::browser {

// Defined with page perception; the session only keeps the latest one.
struct PagePerception;

// The perception settings an observe uses: an accessibility node narrower or
// lower than min_size (CSS pixels) is no candidate element.
struct PerceptionPipeline {
  double min_size = 1.0;
};

// One element of the latest perception as element-id resolution needs it:
// its "el_{}" id, the accessibility node id ("ax_{}") it was made from, and
// whether the observe's summary listed it (handed its id out).
struct PerceivedElementRef {
  std::string id;
  std::optional<std::string> node_id;
  bool listed = true;
};

class BrowserSession {
 public:
  BrowserSession(std::shared_ptr<BrowserBackend> backend, std::uint32_t width, std::uint32_t height)
      : backend(std::move(backend)), viewport(width, height) {}
  // A session dropped while not closed closes its backend in the background
  // (on the shared runtime) and ignores the outcome.
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  const std::shared_ptr<BrowserBackend> backend;
  const PerceptionPipeline pipeline{};
  const std::pair<std::uint32_t, std::uint32_t> viewport;  // the launch width and height
  std::atomic<bool> closed{false};

  // Replaces the latest perception (what a successful observe does) with its
  // element index, in element order.
  rt::awaitable<void> store_perception(std::shared_ptr<const PagePerception> perception,
                                       std::vector<PerceivedElementRef> elements);
  // The latest perception, or null before the first successful observe.
  rt::awaitable<std::shared_ptr<const PagePerception>> last_perception();

  // The id to hand the backend for an element id of a script: the node id of
  // the first element of the latest perception with exactly this id, when it
  // records one; otherwise the id unchanged ("ax_{}" ids pass through).
  rt::awaitable<std::string> resolve_element_id(std::string element_id);
  // Whether `element_id` is an id the latest observe did not hand out (none
  // of its elements', or one its summary did not list) but one of the few
  // observes before it did, of another address than the latest one's: an id
  // of a page that was left (a window or tab the steps went to, or a page
  // navigated to, was observed since). Ids are numbered afresh by each
  // observe, so such an id may name an unlisted element of the page shown
  // now (a text, an image) that it never meant.
  rt::awaitable<bool> of_a_page_left(std::string element_id);
  // Whether `element_id` names an element of the latest perception that its
  // summary did not list, while an earlier observe of the same address did
  // list it: the element it meant is gone from the list (disabled, hidden,
  // removed) and the id, numbered afresh, names another.
  rt::awaitable<bool> listed_no_more(std::string element_id);

 private:
  rt::AsyncMutex perception_mu_;  // held only to store or look up, never across a backend call
  std::shared_ptr<const PagePerception> perception_;  // guarded by perception_mu_
  std::vector<PerceivedElementRef> elements_;         // guarded by perception_mu_
  // The ids the observes before the latest handed out, with their page's
  // address, newest last; a few only.
  struct Earlier {
    std::string url;
    std::vector<std::string> ids;
    std::vector<std::string> listed;  // of `ids`, those its summary listed
  };
  // The newest earlier observe that listed `element_id`, or null.
  const Earlier* listed_earlier(const std::string& element_id) const;
  // Whether the latest perception holds `element_id` without listing it
  // (guarded by perception_mu_, held by the caller).
  bool held_unlisted(const std::string& element_id) const;
  std::vector<Earlier> earlier_;  // guarded by perception_mu_
};

// How a slot launches its browser; tests hand in a fake backend.
using BackendLauncher = std::function<rt::awaitable<BrowserResult<std::shared_ptr<BrowserBackend>>>(
    std::uint32_t width, std::uint32_t height)>;

// The launcher of real Chromium (launch_chromium_session).
BackendLauncher chromium_launcher();

// The cell of a runtime object: empty until the first successful launch,
// then the same session until its browser dies unclosed.
class BrowserSlot {
 public:
  explicit BrowserSlot(BackendLauncher launcher = chromium_launcher()) : launcher_(std::move(launcher)) {}

  // The stored session, launching one first (width 1280 and height 720 when
  // not given) when the slot is empty; later calls ignore the sizes.
  // Concurrent first calls launch one browser between them. A failed launch
  // stores nothing ("launch chrome: {}" with the backend's error text) and
  // the next call tries again. A stored session that was closed, or whose
  // browser died, is replaced by a new launch (with the sizes of this call).
  rt::awaitable<std::expected<std::shared_ptr<BrowserSession>, std::string>> get_or_launch(
      std::optional<std::uint32_t> width = std::nullopt, std::optional<std::uint32_t> height = std::nullopt);

  // The stored session without waiting: null when none is stored (also while
  // a launch is in progress).
  std::shared_ptr<BrowserSession> get() const;

 private:
  BackendLauncher launcher_;
  rt::AsyncMutex launch_mu_;  // held by the one caller that launches
  mutable std::mutex mu_;     // guards session_; a leaf lock
  std::shared_ptr<BrowserSession> session_;
};

// Closes the session once: the first call closes the backend (page and
// browser); later calls, and calls racing it, succeed at once. A failure is
// "browser shutdown: {}"; the session stays closed either way.
rt::awaitable<std::expected<void, std::string>> close_browser_session(BrowserSession& session);

}  // namespace qel::browser
