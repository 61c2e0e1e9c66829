// What an observe reads of the page: the tree, the title, a screenshot and
// the address, all of one document.
//
// A click, a submit, a key or the page's own script may replace the
// document while it is read; the reads then mix two documents (the old
// title, the new address, the tree of a document that has only begun).
// The document's loader, asked before the reads and after them, tells
// whether they were of one document; when not, the page is read again once
// its new document has loaded.
#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"

namespace qel::browser {

rt::awaitable<std::expected<Document, std::string>> document_of(ChromiumBackend::State& s, const PageHandle& page,
                                                               StepLoads& step) {
  auto tree = co_await page_call(s, page, "Page.getFrameTree", json::Value(), std::nullopt, std::nullopt, &step);
  if (!tree) co_return std::unexpected(tree.error().message);
  const json::Value& frame = (*tree)["frameTree"]["frame"];
  Document d;
  if (auto loader = frame["loaderId"].get_string()) d.loader = *loader;
  if (auto url = frame["url"].get_string()) d.url = *url;
  if (auto fragment = frame["urlFragment"].get_string()) d.url += *fragment;
  // A tab a page opened whose load brought no document (a 204) shows its
  // first empty document, which has no address of its own: the address bar
  // says about:blank.
  if (d.url.empty()) d.url = "about:blank";
  co_return d;
}

namespace {

// How many times a page whose document keeps changing is read.
constexpr int kReadings = 5;

// How long a load begun while a page is read may stay neither ended nor
// brought in before it is taken for another document on its way. A page
// that changes its address within its document (the history API, a new
// fragment) is told that a load began a few milliseconds before it is told
// what the load did; another document's load is longer, or is seen come in.
constexpr std::chrono::milliseconds kWithinDocumentGrace{250};

}  // namespace

rt::awaitable<BrowserResult<PageReading>> ChromiumBackend::read_page() {
  auto self = shared_from_this();
  PageHandle read;
  auto out = co_await read_front_page(read);
  // A window that closed itself while it was read (once its form was saved)
  // leaves the page that opened it in front, or a tab another caller took
  // in meanwhile: that is the page to read.
  if (out || read.session_id.empty()) co_return out;
  if (co_await front_moved_from(*s_, read)) out = co_await read_front_page(read);
  co_return out;
}

rt::awaitable<BrowserResult<PageReading>> ChromiumBackend::read_front_page(PageHandle& read) {
  auto tree_failed = [](std::string why) { return BrowserError::accessibility_tree_failed(std::move(why)); };
  // Every reading's waits for loads share the step's limit.
  StepLoads step;
  for (int reading = 1;; ++reading) {
    auto page = co_await current_page(*s_);
    if (!page) co_return std::unexpected(page.error());
    read = *page;
    if (auto why = co_await settle(*s_, *page, step)) co_return std::unexpected(tree_failed(*why));
    const LoadState at_start = load_state(*s_, *page);
    const std::uint64_t begun = at_start.begun;
    // Whether another document may have come in, or be on its way, since
    // the reading began: a document came in, or a load begun since has
    // neither ended nor turned out to change the address within this
    // document within kWithinDocumentGrace.
    auto other_document = [&]() -> rt::awaitable<bool> {
      const rt::TimePoint end = std::chrono::steady_clock::now() + kWithinDocumentGrace;
      for (;;) {
        const LoadState now = load_state(*s_, *page);
        if (now.commits != at_start.commits) co_return true;
        if (now.begun == begun) co_return false;
        if (std::chrono::steady_clock::now() >= end) co_return true;
        co_await rt::sleep_for(std::chrono::milliseconds(10));
      }
    };
    // Also the question that tells a page which stopped responding before
    // the reads begin.
    auto before = co_await document_of(*s_, *page, step);
    if (!before) co_return std::unexpected(tree_failed(before.error()));

    // The three reads go at once; the first to fail ends the others, and so
    // does a page that stops responding or begins to load another document.
    rt::Event stop;
    std::optional<BrowserError> failure;
    bool reloaded = false;
    int unread = 3;
    PageReading out;
    std::unordered_map<std::string, BackendNodeId> cache;
    auto fail = [&](BrowserError e) {
      if (!failure) failure = std::move(e);
      stop.set();
    };
    auto read_one = [&] {
      if (--unread == 0) stop.set();
    };
    // All three have the observe's time. The tree is the largest read: when
    // the others run out of time with it, its failure is the one told.
    rt::Event tree_over;
    auto out_of_time = [&](BrowserError e) -> rt::awaitable<void> {
      co_await tree_over.wait();
      fail(std::move(e));
    };
    auto nodes = [&]() -> rt::awaitable<bool> {
      auto read = read_tree(*page, cache);
      auto got = co_await until(std::move(read), stop);
      if (got && !*got) fail(got->error());
      tree_over.set();
      if (!got || !*got) co_return false;
      out.nodes = std::move(**got);
      read_one();
      co_return true;
    };
    auto title = [&]() -> rt::awaitable<bool> {
      auto read = evaluate_in(*s_, *page, "document.title", s_->observe_timeout);
      auto got = co_await until(std::move(read), stop);
      if (!got) co_return false;
      // evaluate_in answers text: the connection's own text of a timeout.
      if (!*got && got->error() == cdp::kTimedOut) {
        co_await out_of_time(BrowserError::platform_internal(too_large_text(*s_)));
        co_return true;
      }
      // A title that cannot be read (the page threw) is no title.
      if (*got && (*got)->get_string()) out.title = *(*got)->get_string();
      read_one();
      co_return true;
    };
    auto shot = [&]() -> rt::awaitable<bool> {
      // A window the browser does not draw (a first empty document its
      // opener built into) has no frame to capture: it is read without an
      // image, rather than made to draw, which would change what was built.
      if (undrawn(*s_, *page)) {
        read_one();
        co_return true;
      }
      // The fastest compression: the same image in about a third of the
      // browser's time, a somewhat larger file.
      json::Value params = object({{"format", "png"}, {"optimizeForSpeed", true}});
      auto capture = page_call(*s_, *page, "Page.captureScreenshot", params, s_->observe_timeout);
      auto got = co_await until(std::move(capture), stop);
      if (!got) co_return false;
      if (cdp::timed_out(*got)) {
        co_await out_of_time(BrowserError::screenshot_failed(too_large_text(*s_)));
      } else if (!*got) {
        fail(BrowserError::screenshot_failed(got->error().message));
      } else if (auto data = (**got)["data"].get_string()) {
        out.screenshot = base64_decode(*data);
        read_one();
      } else {
        fail(BrowserError::screenshot_failed("no image data"));
      }
      co_return true;
    };
    auto watch = [&]() -> rt::awaitable<bool> {
      if (auto held = co_await watch_read(*s_, *page, stop)) fail(tree_failed(std::move(*held)));
      co_return true;
    };
    auto follow_loads = [&]() -> rt::awaitable<bool> {
      while (!stop.is_set()) {
        if (load_state(*s_, *page).begun != begun) {
          const bool other = co_await other_document();
          if (other) {
            reloaded = true;
            stop.set();
            break;
          }
        }
        (void)co_await rt::with_timeout(stop.wait(), std::chrono::milliseconds(50));
      }
      co_return true;
    };
    (void)co_await rt::join(nodes(), title(), shot(), watch(), follow_loads());
    if (failure) co_return std::unexpected(std::move(*failure));

    std::optional<Document> after;
    if (!reloaded) {
      auto asked = co_await document_of(*s_, *page, step);
      if (!asked) co_return std::unexpected(tree_failed(asked.error()));
      after = std::move(*asked);
    }
    bool same = after && after->loader == before->loader;
    if (same) same = !co_await other_document();
    if (same) {
      out.url = std::move(after->url);
      set_cached_url(*s_, out.url);
      // The ids the observe reports are those later steps act on: they are
      // kept only now, with the one document they are of.
      cache_elements(*s_, *page, std::move(after->loader), std::move(cache));
      co_return out;
    }
    if (reading == kReadings) {
      co_return std::unexpected(tree_failed("the page kept loading other documents while it was read"));
    }
  }
}

}  // namespace qel::browser
