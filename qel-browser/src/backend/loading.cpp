// Pages that load after a click, a submit, a key or their own script, and
// pages still busy with what an earlier step asked: neither has stopped
// responding. A step that meets such a page waits for it, by the limit that
// applies to it, before it judges the page by its answers.
#include <algorithm>
#include <mutex>
#include <string_view>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"

namespace qel::browser {

namespace {

constexpr rt::Duration kPoll = std::chrono::milliseconds(50);

rt::Duration until_time(rt::TimePoint t) {
  return std::max<rt::Duration>(t - std::chrono::steady_clock::now(), rt::Duration::zero());
}

bool page_over(const ChromiumBackend::State& s, const PageHandle& page) {
  return !s.conn->is_open() || s.conn->session_failure(page.session_id).has_value();
}

// Waits while the engine is at work on a silent page (why_silent), until
// `until` at least; answers why it was silent at the end.
rt::awaitable<Silence> while_at_work(ChromiumBackend::State& s, const PageHandle& page, rt::TimePoint until) {
  // A page that had that wait already and answered nothing since is let
  // wait no more (at_work_spent): it is held.
  const bool spent = at_work_spent(s, page);
  for (;;) {
    const Silence why = co_await why_silent(s, page);
    if (why == Silence::at_work && spent) co_return Silence::held;
    if (why != Silence::at_work) co_return why;
    if (std::chrono::steady_clock::now() >= until) {
      note_at_work_waited(s, page);
      co_return why;
    }
  }
}

// What became of a question left unanswered for unresponsive_after.
struct Verdict {
  enum Kind {
    ask_on,       // the page was loading, or busy with our own earlier commands, and is done: wait again
    out_of_time,  // the caller's cap passed meanwhile
    freed,        // the page did not answer and was freed; `text` says how
  } kind;
  std::string text;
};

// Waits until the commands earlier steps gave up on are answered, for at
// most the observe's limit (kLeftBehindWait at least) since the last of them
// was answered (and until `cap`), and tells how it ended. While they are
// answered one after another the page is at work for us. When none has been
// answered for a moment (the caller has waited a while already), the page is
// asked two things at once: a trivial evaluation, which waits behind our
// commands and everything else the page has to do, and its performance
// figures, which a running script answers between two of its instructions
// and an engine at work on one of our reads (a tree too large to read in
// time) does not. A page that leaves the first unanswered and answers the
// second, twice in a row with none of our commands answered meanwhile, is
// held by a script of its own, not by our work (once is no proof: the engine
// may answer at a moment, its answers to our commands on their way). A page
// that answers the first twice in a row, ours still unanswered, is free:
// what we left waits for something else.
enum class Drained {
  done,      // all answered (or the page is over: the caller's command tells)
  held,      // a script of the page's own holds it
  free,      // the page answers, ours still wait
  too_long,  // still at work when patience ran out, or at the cap
};
rt::awaitable<Drained> drain_left_behind(ChromiumBackend::State& s, const PageHandle& page,
                                         std::optional<rt::TimePoint> cap) {
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  // Our own reads are let finish: each answer of ours gives the rest the
  // observe's own limit again (kLeftBehindWait at least).
  auto end_from = [&](rt::TimePoint t) { return cap ? std::min(t + patience(s), *cap) : t + patience(s); };
  rt::TimePoint end = end_from(std::chrono::steady_clock::now());
  std::size_t last = s.conn->left_behind(page.session_id);
  rt::TimePoint progress = std::chrono::steady_clock::now() - brief;  // asked at once
  int script_runs = 0;  // holds seen in a row, none of our commands answered between
  // Evaluations answered in a row while ours stay unanswered: the page is
  // free, and what we left waits for something else (a frame).
  int free_runs = 0;
  auto silent = [](const cdp::Reply& r) { return cdp::timed_out(r); };
  for (;;) {
    const std::size_t now_left = s.conn->left_behind(page.session_id);
    if (now_left == 0) co_return Drained::done;
    if (page_over(s, page)) co_return Drained::done;  // nothing more will come: the caller's command tells
    const rt::TimePoint now = std::chrono::steady_clock::now();
    if (now >= end) co_return Drained::too_long;
    if (now_left < last) {
      progress = now;
      end = end_from(now);
      script_runs = free_runs = 0;
    }
    last = now_left;
    if (now - progress >= brief) {
      std::vector<cdp::Command> questions;
      questions.push_back({"Runtime.evaluate", object({{"expression", "0"}}), page.session_id, true});
      questions.push_back({"Performance.getMetrics", json::Value(), page.session_id, true});
      auto answers = co_await s.conn->call_batch(std::move(questions), brief);
      const bool held = silent(answers[0]) && !silent(answers[1]);
      script_runs = held ? script_runs + 1 : 0;
      free_runs = silent(answers[0]) ? 0 : free_runs + 1;
      if (s.conn->left_behind(page.session_id) < last) script_runs = free_runs = 0;
      if (script_runs >= 2) co_return Drained::held;
      if (free_runs >= 2) co_return Drained::free;
      last = s.conn->left_behind(page.session_id);
      // A silent evaluation took a moment already: asked again at once.
      progress = silent(answers[0]) ? std::chrono::steady_clock::now() - brief : std::chrono::steady_clock::now();
      continue;
    }
    co_await rt::sleep_for(std::min(kPoll, until_time(end)));
  }
}

rt::awaitable<Verdict> judge_silence(ChromiumBackend::State& s, const PageHandle& page,
                                     std::optional<rt::TimePoint> cap, StepLoads& step, bool& fronted) {
  auto out_of_time = [&] { return cap && std::chrono::steady_clock::now() >= *cap; };
  // A page that is loading is judged by the load's own limit.
  if (load_state(s, page).loading) {
    if (auto why = co_await settle(s, page, step, cap)) co_return Verdict{Verdict::freed, std::move(*why)};
    if (out_of_time()) co_return Verdict{Verdict::out_of_time, {}};
    co_return Verdict{Verdict::ask_on, {}};
  }
  const rt::Duration glance = std::min<rt::Duration>(s.unresponsive_after, std::chrono::milliseconds(250));
  // A page found at work by the engine the observe's limit ago or more, that
  // has answered nothing since (none of our reads either), has had the time
  // such work is let have, and a step has waited for it: it is waited for
  // no longer, but freed as any page that does not answer. Its renderer
  // may not even be the one at work (a frame or a tab of another site
  // looping beside a page that waits on a request its server holds), and
  // each later step would wait and leave it again.
  // (Each co_await in a statement of its own: GCC 12 hoists one out of a
  // condition and runs it before the test that was to skip it.)
  if (at_work_spent(s, page)) {
    const Probe glanced = co_await probe_page(s, page, glance);
    if (glanced == Probe::silent) {
      const Freed freed = co_await free_page(s, page);
      co_return Verdict{Verdict::freed, unresponsive_text(s, freed)};
    }
  }
  // A page still at work on what an earlier step asked for (a tree too
  // large to read in time) answers our question after that work.
  Drained drained = Drained::too_long;
  if (s.conn->left_behind(page.session_id) > 0) {
    drained = co_await drain_left_behind(s, page, cap);
    if (out_of_time()) co_return Verdict{Verdict::out_of_time, {}};
    if (drained == Drained::done) co_return Verdict{Verdict::ask_on, {}};
  }
  // A page that answers a trivial question has not stopped responding: the
  // command waits for something else, such as a frame of a page that went to
  // the background. It is brought to the front and asked on, once. (A live
  // page answers in a moment; one that does not is freed, and a page that
  // answers after all keeps its page, its script stopped.)
  Probe answer = Probe::silent;
  if (drained == Drained::free) answer = Probe::answered;
  else if (drained != Drained::held) answer = co_await probe_page(s, page, glance);
  if (answer == Probe::answered) {
    if (fronted) co_return Verdict{Verdict::freed, unanswered_text(s)};
    fronted = true;
    co_await bring_to_front(s, page);
    co_return Verdict{Verdict::ask_on, {}};
  }
  // A page still at work on our reads when our patience ran out is busy,
  // not stopped: freeing cannot stop the engine's work, and would close a
  // healthy page. It is left as it is.
  if (drained == Drained::too_long && answer == Probe::silent) {
    const bool holds = co_await script_holds(s, page);
    if (!holds && s.conn->left_behind(page.session_id) > 0) co_return Verdict{Verdict::freed, busy_text(s)};
  }
  // So is a page the engine is at work on of its own (a layout of a very
  // large page on a busy machine): it is waited for while that lasts, by
  // the same patience, and left as it is after.
  if (drained != Drained::held) {
    const rt::TimePoint until = std::chrono::steady_clock::now() + patience(s);
    switch (co_await while_at_work(s, page, cap ? std::min(until, *cap) : until)) {
      case Silence::answered:
        co_return Verdict{Verdict::ask_on, {}};
      case Silence::at_work:
        if (out_of_time()) co_return Verdict{Verdict::out_of_time, {}};
        co_return Verdict{Verdict::freed, at_work_text(s)};
      case Silence::held:
        break;
    }
    if (out_of_time()) co_return Verdict{Verdict::out_of_time, {}};
  }
  // (Awaited in a statement of its own: GCC 12 destroys the temporaries of
  // a braced list with a co_await inside it twice.)
  const Freed freed = co_await free_page(s, page);
  co_return Verdict{Verdict::freed, unresponsive_text(s, freed)};
}

// Ends `load` of `page`, which was stopped, unless another load began
// since.
void stopped_load(ChromiumBackend::State& s, const PageHandle& page, const LoadState& load) {
  std::lock_guard lock(s.watch->mu);
  LoadState& now = s.watch->load;
  if (s.watch->page_session != page.session_id || !now.loading || now.begun != load.begun ||
      now.since != load.since) {
    return;
  }
  now.loading = false;
  now.settled = std::max(now.settled, now.handed);
  now.held = 0;
  now.empty = now.bare && !now.committed;
  now.bare = false;
  now.under_way = false;
}

}  // namespace

void BrowserHearing::poll(ChromiumBackend::State& s) {
  const rt::TimePoint now = std::chrono::steady_clock::now();
  if (asked_) {
    if (!asked_->answered()) return;
    asked_.reset();
    answered_at_ = now;
  }
  if (now - answered_at_ < kHearEvery) return;
  asked_ = s.conn->send("Browser.getVersion", json::Value(), {}, true);
  asked_at_ = now;
}

bool BrowserHearing::silent(const ChromiumBackend::State& s) const {
  return asked_ && !asked_->answered() && std::chrono::steady_clock::now() - asked_at_ >= browser_silence(s);
}

LoadState load_state(const ChromiumBackend::State& s, const PageHandle& page) {
  std::lock_guard lock(s.watch->mu);
  if (s.watch->page_session != page.session_id) return {};
  return s.watch->load;
}

bool undrawn(const ChromiumBackend::State& s, const PageHandle& page) {
  std::lock_guard lock(s.watch->mu);
  const LoadState& load = s.watch->load;
  return s.watch->page_session == page.session_id && load.empty && !load.written && !load.loading;
}

bool blank_held(const ChromiumBackend::State& s, const PageHandle& page) {
  std::lock_guard lock(s.watch->mu);
  const LoadState& load = s.watch->load;
  return s.watch->page_session == page.session_id && load.loading && load.bare && load.held != 0;
}

std::optional<std::string> undrawn_text(const ChromiumBackend::State& s, const PageHandle& page) {
  if (!undrawn(s, page)) return std::nullopt;
  return std::string(kUndrawnText);
}

std::optional<LoadState> followed_load(const ChromiumBackend::State& s, const PageHandle& page) {
  std::lock_guard lock(s.watch->mu);
  if (s.watch->page_session != page.session_id) return std::nullopt;
  return s.watch->load;
}

rt::awaitable<std::optional<std::string>> settle(ChromiumBackend::State& s, const PageHandle& page, StepLoads& step,
                                                 std::optional<rt::TimePoint> cap) {
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  auto capped = [&](rt::TimePoint t) { return cap ? std::min(t, *cap) : t; };
  // The limit counts from the first load the step found, in this wait or
  // an earlier one: a page that begins another load before each one
  // finishes, or again once the step has waited for one, must not move it
  // along.
  bool met = false;  // this wait found the page loading
  for (;;) {
    LoadState load = load_state(s, page);
    if (load.loading) {
      met = true;
      if (!step.first) step.first = load.since;
      const rt::TimePoint deadline = *step.first + kNavigateTimeout;
      if (page_over(s, page)) co_return std::nullopt;  // the step's own command tells
      if (cap && std::chrono::steady_clock::now() >= *cap) co_return std::nullopt;
      if (std::chrono::steady_clock::now() < deadline) {
        step.browser.poll(s);
        co_await rt::sleep_for(std::min(kPoll, until_time(capped(deadline))));
        continue;
      }
      // A browser that answers nothing can neither stop the load nor free
      // the page: the step ends now, by the limit.
      if (step.browser.silent(s)) co_return load_unheard(s, page);
      // Not loaded within the limit: the load is stopped. The page is then
      // judged as any page that is not loading, by the responsiveness
      // limit: its load event handler may be at work (the load ends only
      // when that returns), its resources all in. One that does not answer
      // by then is freed.
      // A load that brought no document leaves the page it was to replace:
      // the step says so rather than act on that page as if it were the
      // new one.
      const bool nothing_came = !load.committed;
      (void)co_await s.conn->call("Page.stopLoading", json::Value(), page.session_id, brief);
      const rt::TimePoint answer_by = capped(std::chrono::steady_clock::now() + s.unresponsive_after);
      if (co_await probe_page(s, page, until_time(answer_by)) != Probe::silent) {
        // Stopped, and the page answers: the load is over, also when no
        // event says so (a frame that was not loading tells no stop), so
        // that the next steps do not meet it again, past its limit.
        stopped_load(s, page, load);
        if (nothing_came) co_return load_stopped_text(true);
        co_return std::nullopt;
      }
      if (cap && std::chrono::steady_clock::now() >= *cap) co_return std::nullopt;
      // A page whose document came in and that the engine is still at work
      // on (a very large page on a busy machine) is healthy: it is waited
      // for while that lasts, and left as it is after.
      if (!nothing_came) {
        const rt::TimePoint until = capped(std::chrono::steady_clock::now() + patience(s));
        const Silence why = co_await while_at_work(s, page, until);
        if (why == Silence::answered) co_return std::nullopt;
        if (cap && std::chrono::steady_clock::now() >= *cap) co_return std::nullopt;
        if (why == Silence::at_work) co_return at_work_text(s);
      }
      co_return not_loaded_text(co_await free_page(s, page));
    }
    if (!met) co_return std::nullopt;
    // Loaded: it must answer too (a load event handler may still be at
    // work), within what is left of the load's limit, and never in less
    // time than any loaded page has: a load that ended just before that
    // limit is no reason to cut a handler short. One silent by then has
    // stopped responding; its load did finish.
    const rt::TimePoint deadline = capped(
        std::max(*step.first + kNavigateTimeout, std::chrono::steady_clock::now() + s.unresponsive_after));
    switch (co_await probe_page(s, page, until_time(deadline))) {
      case Probe::answered:
      case Probe::crashed:
      case Probe::gone:
        co_return std::nullopt;
      case Probe::silent:
        break;
    }
    if (load_state(s, page).loading) continue;  // another load began: it is waited for in turn
    if (cap && std::chrono::steady_clock::now() >= *cap) co_return std::nullopt;
    // The engine may still be at work on the page that loaded (its layout):
    // then it is healthy, as above.
    const Silence why = co_await while_at_work(s, page, capped(std::chrono::steady_clock::now() + patience(s)));
    if (why == Silence::answered) continue;
    if (cap && std::chrono::steady_clock::now() >= *cap) co_return std::nullopt;
    if (why == Silence::at_work) co_return at_work_text(s);
    co_return unresponsive_text(s, co_await free_page(s, page));
  }
}

rt::awaitable<cdp::Reply> page_call(ChromiumBackend::State& s, const PageHandle& page, std::string method,
                                    json::Value params, std::optional<rt::Duration> timeout,
                                    std::optional<rt::TimePoint> cap, StepLoads* step, bool probe) {
  if (timeout) {
    if (probe) co_return co_await s.conn->probe(std::move(method), std::move(params), page.session_id, *timeout);
    co_return co_await s.conn->call(std::move(method), std::move(params), page.session_id, *timeout);
  }
  StepLoads own;
  StepLoads& loads = step ? *step : own;
  const std::uint64_t documents = load_state(s, page).begun;
  auto call = s.conn->send(method, params, page.session_id, probe);
  bool sent_again = false;
  bool fronted = false;  // brought to the front by judge_silence
  // A page that left commands of an earlier step unanswered (a wait that
  // ran out on it) is judged first by two short questions asked in turn
  // (drain_left_behind): they are asked within its limit, so that a page
  // held by its own script is told once that limit is over, not seconds
  // after it.
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  bool first = true;
  for (;;) {
    rt::Duration slice = s.unresponsive_after;
    if (first && s.conn->left_behind(page.session_id) > 0) {
      slice = std::max<rt::Duration>(s.unresponsive_after - 2 * brief, brief);
    }
    first = false;
    if (cap) slice = std::min(slice, until_time(*cap));
    if (auto reply = co_await call->wait(slice)) co_return std::move(*reply);
    if (cap && std::chrono::steady_clock::now() >= *cap) co_return std::unexpected(cdp::CdpError::timeout());
    // A command sent as the page went to another document (an input event
    // just after a click that began a load) can go with the document it was
    // sent to: when the page answers now and the command still waits, it
    // is asked again of the new document, once.
    if (!sent_again && load_state(s, page).begun != documents && !load_state(s, page).loading) {
      if (co_await probe_page(s, page, brief) == Probe::answered) {
        if (auto reply = co_await call->wait(rt::Duration::zero())) co_return std::move(*reply);
        call = s.conn->send(method, params, page.session_id, probe);
        sent_again = true;
        continue;
      }
    }
    Verdict v = co_await judge_silence(s, page, cap, loads, fronted);
    switch (v.kind) {
      case Verdict::ask_on:
        continue;
      case Verdict::out_of_time:
        co_return std::unexpected(cdp::CdpError::timeout());
      case Verdict::freed:
        co_return std::unexpected(cdp::CdpError{std::move(v.text)});
    }
  }
}

}  // namespace qel::browser
