#pragma once
// Keeping the events of a long engine pass inside its span across waits.
//
// A span guard held across a co_await would stay on the stack of the thread
// that entered it while other work runs there, and would be missing on the
// thread that resumes the coroutine. So each coroutine of a pass holds a
// SpanScope on the pass's span: entered while the coroutine runs, left around
// each wait (`await_outside`), entered again on the resuming thread.
#include <optional>
#include <utility>

#include "qel/base/log.hpp"
#include "qel/base/rt_sync.hpp"

namespace qel::memgine::detail {

class SpanScope {
 public:
  // An empty span (no pass running, or no sink) makes every call a no-op.
  explicit SpanScope(log::SpanRef span) : span_(std::move(span)) { enter(); }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  void enter() {
    if (span_ && !guard_) guard_.emplace(span_);
  }
  void leave() { guard_.reset(); }

 private:
  log::SpanRef span_;
  std::optional<log::Span> guard_;
};

// Awaits `work` with the scope left, and enters it again once resumed.
template <class T>
rt::awaitable<T> await_outside(SpanScope& scope, rt::awaitable<T> work) {
  scope.leave();
  T value = co_await std::move(work);
  scope.enter();
  co_return value;
}

}  // namespace qel::memgine::detail
