// Accessibility domain: the snapshot that element ids come from.
#include <algorithm>
#include <mutex>

#include "backend/accessibility_tree.hpp"
#include "backend/layout_snapshot.hpp"
#include "backend/state.hpp"

namespace qel::browser {

rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> ChromiumBackend::get_accessibility_tree() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // The whole read has one deadline. A page that cannot be read by then
  // fails the read: every node is reported, or none. Commands go out in
  // windows, none after the deadline, so that what the browser is left
  // working on after a failure is one window at most.
  const rt::Duration budget = s_->observe_timeout;
  const rt::TimePoint deadline = std::chrono::steady_clock::now() + budget;
  auto left = [&] { return std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero()); };
  auto too_large = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
    return std::unexpected(BrowserError::accessibility_tree_failed(
        "the page is too large to read within " + std::to_string(ms) + " ms (" + kObserveTimeoutVariable + ")"));
  };
  auto timed_out = [](const cdp::Reply& r) { return !r && r.error().message == "Request timed out."; };
  // The tree and the layout snapshot are independent: both go in one write.
  const bool bulk = s_->bulk_layout.load();
  std::vector<cdp::Command> first;
  first.push_back({"Accessibility.getFullAXTree", json::Value(), page->session_id});
  if (bulk) {
    first.push_back({"DOMSnapshot.captureSnapshot", layout_snapshot_params(), page->session_id});
    first.push_back({"Runtime.evaluate", fixed_paddings_params(), page->session_id});
  }
  auto answers = co_await s_->conn->call_batch(std::move(first), left());
  auto& tree = answers[0];
  if (timed_out(tree)) co_return too_large();
  if (!tree) co_return std::unexpected(BrowserError::accessibility_tree_failed(tree.error().message));
  // A snapshot that failed answers no box: every box model is then asked for.
  std::unordered_map<BackendNodeId, Bounds> known;
  if (bulk && answers[1]) {
    known = content_boxes_from_snapshot(*answers[1], answers[2] && fixed_paddings_answer(*answers[2]));
  }

  // The live address and the box models the snapshot did not answer are
  // asked for at once: one write, the replies matched by id, the records
  // built in node order as before.
  std::vector<AccessibilityNode> out;
  std::unordered_map<std::string, BackendNodeId> cache;
  std::vector<cdp::Command> boxes;
  std::vector<std::size_t> box_owner;  // index into out, per box command
  std::size_t from_layout = 0;
  boxes.push_back({"Target.getTargetInfo", object({{"targetId", page->target_id}}), {}});
  for (auto& [node, dom] : accessibility_entries(*tree)) {
    if (dom) {
      cache.emplace(node.id, *dom);
      if (auto it = known.find(*dom); it != known.end()) {
        node.bounds = it->second;
        ++from_layout;
      } else {
        boxes.push_back({"DOM.getBoxModel", object({{"backendNodeId", *dom}}), page->session_id});
        box_owner.push_back(out.size());
      }
    }
    out.push_back(std::move(node));
  }
  s_->boxes_from_layout.store(from_layout);
  constexpr std::size_t kWindow = 2000;
  std::vector<cdp::Reply> replies;
  replies.reserve(boxes.size());
  for (std::size_t start = 0; start < boxes.size(); start += kWindow) {
    if (left() <= rt::Duration::zero()) co_return too_large();
    const std::size_t end = std::min(boxes.size(), start + kWindow);
    std::vector<cdp::Command> window(std::make_move_iterator(boxes.begin() + start),
                                     std::make_move_iterator(boxes.begin() + end));
    for (auto& r : co_await s_->conn->call_batch(std::move(window), left())) {
      if (timed_out(r)) co_return too_large();
      replies.push_back(std::move(r));
    }
  }
  if (replies[0]) {
    if (auto url = (*replies[0])["targetInfo"]["url"].get_string()) set_cached_url(*s_, *url);
  }
  for (std::size_t b = 0; b < box_owner.size(); ++b) {
    const auto& r = replies[b + 1];
    if (!r) continue;
    if (auto box = bounds_from_box_model(*r)) out[box_owner[b]].bounds = *box;
  }
  // A box that went unanswered because the page or the browser went away is
  // no box the node lacks: nothing is reported rather than part.
  if (auto why = ended()) co_return std::unexpected(BrowserError::accessibility_tree_failed(*why));
  {
    std::unique_lock lock(s_->cache_mu);
    s_->ax_node_cache.swap(cache);
  }
  co_return out;
}

void ChromiumBackend::set_bulk_layout(bool on) { s_->bulk_layout.store(on); }

std::size_t ChromiumBackend::boxes_from_layout_snapshot() const { return s_->boxes_from_layout.load(); }

}  // namespace qel::browser
