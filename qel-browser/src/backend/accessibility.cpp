// Accessibility domain: the snapshot that element ids come from.
#include <algorithm>
#include <mutex>

#include "backend/accessibility_tree.hpp"
#include "backend/layout_snapshot.hpp"
#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"

namespace qel::browser {

rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> ChromiumBackend::get_accessibility_tree() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // A page still loading is waited for by the load's own limit. A page that
  // does not answer a trivial question before the read begins is not slow
  // to read but stuck on work of its own: it is freed, and the read says so
  // rather than waiting out its time and calling the page too large.
  StepLoads step;
  if (auto why = co_await settle(*s_, *page, step)) co_return std::unexpected(BrowserError::accessibility_tree_failed(*why));
  // Also the trivial question: the document the ids will be of.
  auto document = co_await document_of(*s_, *page, step);
  if (!document && stopped_responding_text(document.error())) {
    co_return std::unexpected(BrowserError::accessibility_tree_failed(document.error()));
  }
  // A script that starts looping while the page is read holds the read
  // too: the read is watched, and a page held so is told as one that
  // stopped responding, not as one too large to read.
  std::unordered_map<std::string, BackendNodeId> cache;
  auto [out, held] = co_await watched(*s_, *page, read_tree(*page, cache));
  if (held) co_return std::unexpected(BrowserError::accessibility_tree_failed(*held));
  if (out) cache_elements(*s_, *page, document ? document->loader : std::string(), std::move(cache));
  co_return std::move(out);
}

rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> ChromiumBackend::read_tree(
    PageHandle page_handle, std::unordered_map<std::string, BackendNodeId>& cache) {
  auto self = shared_from_this();
  const PageHandle* page = &page_handle;
  // The whole read has one deadline. A page that cannot be read by then
  // fails the read: every node is reported, or none. Commands go out in
  // windows, none after the deadline, so that what the browser is left
  // working on after a failure is two windows at most.
  const rt::Duration budget = s_->observe_timeout;
  const rt::TimePoint deadline = std::chrono::steady_clock::now() + budget;
  auto left = [&] { return std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero()); };
  auto too_large = [&] { return std::unexpected(BrowserError::accessibility_tree_failed(too_large_text(*s_))); };
  auto timed_out = [](const cdp::Reply& r) { return cdp::timed_out(r); };
  // Sends `commands` in windows of kWindow, two windows in flight (the
  // browser takes the next in while it answers the last), the replies
  // appended in the commands' order; false when the deadline passed or a
  // reply timed out.
  constexpr std::size_t kWindow = 1000;
  auto windows = [&](std::vector<cdp::Command> commands, std::vector<cdp::Reply>& replies) -> rt::awaitable<bool> {
    const std::size_t base = replies.size();
    replies.resize(base + commands.size(), std::unexpected(cdp::CdpError{"not sent"}));
    auto lane = [&](std::size_t first) -> rt::awaitable<bool> {
      for (std::size_t start = first * kWindow; start < commands.size(); start += 2 * kWindow) {
        if (left() <= rt::Duration::zero()) co_return false;
        const std::size_t end = std::min(commands.size(), start + kWindow);
        std::vector<cdp::Command> window(std::make_move_iterator(commands.begin() + start),
                                         std::make_move_iterator(commands.begin() + end));
        auto answered = co_await s_->conn->call_batch(std::move(window), left());
        for (std::size_t i = 0; i < answered.size(); ++i) {
          if (timed_out(answered[i])) co_return false;
          replies[base + start + i] = std::move(answered[i]);
        }
      }
      co_return true;
    };
    auto [first, second] = co_await rt::join(lane(0), lane(1));
    co_return first && second;
  };

  // The layout snapshot goes first and is answered long before the tree,
  // which is the browser's biggest piece of work here. The boxes of plain
  // elements follow from it; the box models of the texts it shows (a text's
  // box is its ink, which no snapshot carries) are asked for at once, so
  // that the browser has taken them in, and is ready to answer them, by the
  // time the tree is done, and we read the tree while it answers them.
  const bool bulk = s_->bulk_layout.load();
  std::unordered_map<BackendNodeId, Bounds> known;
  std::vector<BackendNodeId> early_texts;
  std::vector<cdp::Reply> early_replies;
  auto read_layout = [&]() -> rt::awaitable<bool> {
    if (!bulk) co_return true;
    std::vector<cdp::Command> first;
    first.push_back({"DOMSnapshot.captureSnapshot", layout_snapshot_params(), page->session_id});
    // Our look at the page's styles runs in the page: it must be done well
    // within the time a page's own script may hold it before it counts as
    // stopped (watch_read, drain_left_behind), also when left behind.
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<rt::Duration>(s_->unresponsive_after / 4, std::chrono::seconds(1)));
    first.push_back({"Runtime.evaluate", fixed_paddings_params(budget), page->session_id});
    auto answers = co_await s_->conn->call_batch(std::move(first), left());
    if (timed_out(answers[0])) co_return false;
    // A snapshot that failed answers no box: every box model is then asked for.
    if (!answers[0]) co_return true;
    known = content_boxes_from_snapshot(*answers[0], answers[1] && fixed_paddings_answer(*answers[1]));
    early_texts = laid_out_text_nodes(*answers[0]);
    std::vector<cdp::Command> boxes;
    boxes.reserve(early_texts.size());
    for (auto id : early_texts) {
      boxes.push_back({"DOM.getBoxModel", object({{"backendNodeId", id}}), page->session_id});
    }
    co_return co_await windows(std::move(boxes), early_replies);
  };
  auto read_tree = [&]() -> rt::awaitable<cdp::Reply> {
    co_return co_await s_->conn->call("Accessibility.getFullAXTree", json::Value(), page->session_id, left());
  };
  auto [layout_read, tree] = co_await rt::join(read_layout(), read_tree());
  if (timed_out(tree) || !layout_read) co_return too_large();
  if (!tree) co_return std::unexpected(BrowserError::accessibility_tree_failed(tree.error().message));
  std::unordered_map<BackendNodeId, std::size_t> early_reply_of;
  for (std::size_t i = 0; i < early_texts.size() && i < early_replies.size(); ++i) early_reply_of.emplace(early_texts[i], i);

  // The live address and the box models the snapshot did not answer are
  // asked for at once: one write, the replies matched by id, the records
  // built in node order as before.
  std::vector<AccessibilityNode> out;
  cache.clear();
  std::vector<cdp::Command> boxes;
  std::vector<std::size_t> box_owner;  // index into out, per box command
  std::vector<std::pair<std::size_t, std::size_t>> early_owner;  // index into out, into early_replies
  std::size_t from_layout = 0;
  boxes.push_back({"Target.getTargetInfo", object({{"targetId", page->target_id}}), {}});
  for (auto& [node, dom] : accessibility_entries(*tree)) {
    if (dom) {
      cache.emplace(node.id, *dom);
      if (auto it = known.find(*dom); it != known.end()) {
        node.bounds = it->second;
        ++from_layout;
      } else if (auto e = early_reply_of.find(*dom); e != early_reply_of.end()) {
        early_owner.emplace_back(out.size(), e->second);
      } else {
        boxes.push_back({"DOM.getBoxModel", object({{"backendNodeId", *dom}}), page->session_id});
        box_owner.push_back(out.size());
      }
    }
    out.push_back(std::move(node));
  }
  s_->boxes_from_layout.store(from_layout);
  s_->text_boxes_early.store(early_owner.size());
  std::vector<cdp::Reply> replies;
  if (!co_await windows(std::move(boxes), replies)) co_return too_large();
  if (replies[0]) {
    if (auto url = (*replies[0])["targetInfo"]["url"].get_string()) set_cached_url(*s_, *url);
  }
  auto set_box = [&](AccessibilityNode& node, const cdp::Reply& r) {
    if (!r) return;
    if (auto box = bounds_from_box_model(*r)) node.bounds = *box;
  };
  for (std::size_t b = 0; b < box_owner.size(); ++b) set_box(out[box_owner[b]], replies[b + 1]);
  for (const auto& [node, reply] : early_owner) set_box(out[node], early_replies[reply]);
  // A box that went unanswered because the page or the browser went away is
  // no box the node lacks: nothing is reported rather than part.
  if (auto why = ended()) co_return std::unexpected(BrowserError::accessibility_tree_failed(*why));
  if (auto why = page_failure()) co_return std::unexpected(BrowserError::accessibility_tree_failed(*why));
  co_return out;
}

void ChromiumBackend::set_bulk_layout(bool on) { s_->bulk_layout.store(on); }

std::size_t ChromiumBackend::boxes_from_layout_snapshot() const { return s_->boxes_from_layout.load(); }

std::size_t ChromiumBackend::text_boxes_asked_early() const { return s_->text_boxes_early.load(); }

}  // namespace qel::browser
