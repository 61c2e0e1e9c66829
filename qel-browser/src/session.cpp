#include "qel/browser/session.hpp"

#include <algorithm>

#include "qel/browser/perception.hpp"

namespace qel::browser {

BrowserSession::~BrowserSession() {
  if (closed.load()) return;
  auto end = [](std::shared_ptr<BrowserBackend> b) -> rt::awaitable<void> { (void)co_await b->close(); };
  auto task = end(backend);
  (void)rt::spawn_detached(std::move(task));
}

rt::awaitable<void> BrowserSession::store_perception(std::shared_ptr<const PagePerception> perception,
                                                     std::vector<PerceivedElementRef> elements) {
  auto guard = co_await perception_mu_.lock();
  if (perception_) {
    constexpr std::size_t kEarlierKept = 4;
    Earlier was{perception_->url, {}};
    // The node id a step reports as resolved_to is handed out too: given
    // back after the next observe, it names that observe's node of the
    // number, not the element it was.
    for (const auto& e : elements_) {
      was.ids.push_back(e.id);
      if (e.node_id) was.ids.push_back(*e.node_id);
      if (!e.listed) continue;
      was.listed.push_back(e.id);
      if (e.node_id) was.listed.push_back(*e.node_id);
    }
    if (earlier_.size() >= kEarlierKept) earlier_.erase(earlier_.begin());
    earlier_.push_back(std::move(was));
  }
  perception_ = std::move(perception);
  elements_ = std::move(elements);
}

rt::awaitable<std::shared_ptr<const PagePerception>> BrowserSession::last_perception() {
  auto guard = co_await perception_mu_.lock();
  co_return perception_;
}

rt::awaitable<std::string> BrowserSession::resolve_element_id(std::string element_id) {
  auto guard = co_await perception_mu_.lock();
  if (perception_) {
    for (const auto& e : elements_) {
      if (e.id == element_id) {
        if (e.node_id) co_return *e.node_id;
        break;
      }
    }
  }
  co_return element_id;
}

const BrowserSession::Earlier* BrowserSession::listed_earlier(const std::string& element_id) const {
  for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
    if (std::find(it->listed.begin(), it->listed.end(), element_id) != it->listed.end()) return &*it;
  }
  return nullptr;
}

namespace {

// Whether `e` is what `element_id` names: by its id or by its node's.
bool named(const PerceivedElementRef& e, const std::string& element_id) {
  return e.id == element_id || (e.node_id && *e.node_id == element_id);
}

}  // namespace

bool BrowserSession::held_unlisted(const std::string& element_id) const {
  for (const auto& e : elements_) {
    if (named(e, element_id)) return !e.listed;
  }
  return false;
}

rt::awaitable<bool> BrowserSession::of_a_page_left(std::string element_id) {
  auto guard = co_await perception_mu_.lock();
  if (!perception_) co_return false;
  const bool held = std::any_of(elements_.begin(), elements_.end(), [&](const auto& e) { return named(e, element_id); });
  if (!held) {
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
      if (std::find(it->ids.begin(), it->ids.end(), element_id) != it->ids.end()) co_return it->url != perception_->url;
    }
    co_return false;
  }
  // Held but never shown: an id listed by an observe of a page left since
  // is that page's, whatever the page shown now numbers so.
  if (!held_unlisted(element_id)) co_return false;
  const Earlier* was = listed_earlier(element_id);
  co_return was && was->url != perception_->url;
}

rt::awaitable<bool> BrowserSession::listed_no_more(std::string element_id) {
  auto guard = co_await perception_mu_.lock();
  if (!perception_ || !held_unlisted(element_id)) co_return false;
  const Earlier* was = listed_earlier(element_id);
  co_return was && was->url == perception_->url;
}

BackendLauncher chromium_launcher() {
  return [](std::uint32_t width, std::uint32_t height) -> rt::awaitable<BrowserResult<std::shared_ptr<BrowserBackend>>> {
    auto launched = co_await launch_chromium_session(width, height);
    if (!launched) co_return std::unexpected(launched.error());
    co_return std::shared_ptr<BrowserBackend>(std::move(*launched));
  };
}

std::shared_ptr<BrowserSession> BrowserSlot::get() const {
  std::lock_guard lock(mu_);
  return session_;
}

namespace {

// A session whose browser died and that nobody closed: not a session to keep.
// A closed session stays: browser_close is final for the runtime object. (A
// page that crashed or stopped responding is replaced by the backend; its
// browser stays.)
bool spent(const BrowserSession& s) { return !s.closed.load() && s.backend->ended().has_value(); }

}  // namespace

rt::awaitable<std::expected<std::shared_ptr<BrowserSession>, std::string>> BrowserSlot::get_or_launch(
    std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  if (auto s = get(); s && !spent(*s)) co_return s;
  auto guard = co_await launch_mu_.lock();
  // Another caller may have launched while this one waited.
  auto old = get();
  if (old && !spent(*old)) co_return old;
  if (old) {
    // What is left of a browser that died (its process, its profile) goes
    // first.
    if (!old->closed.exchange(true)) (void)co_await old->backend->close();
    std::lock_guard lock(mu_);
    session_.reset();
  }
  const std::uint32_t w = width.value_or(1280);
  const std::uint32_t h = height.value_or(720);
  auto backend = co_await launcher_(w, h);
  if (!backend) co_return std::unexpected("launch chrome: " + backend.error().to_string());
  auto session = std::make_shared<BrowserSession>(std::move(*backend), w, h);
  {
    std::lock_guard lock(mu_);
    session_ = session;
  }
  co_return session;
}

rt::awaitable<std::expected<void, std::string>> close_browser_session(BrowserSession& session) {
  if (session.closed.exchange(true)) co_return std::expected<void, std::string>{};
  auto closed = co_await session.backend->close();
  if (!closed) co_return std::unexpected("browser shutdown: " + closed.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace qel::browser
