/*
 * Runs the browser's debugging protocol over two pipes. Commands are given an id, recorded in
 * pending_ and queued as encoded bytes in the outbox, which a writer coroutine drains. A reader
 * coroutine cuts the incoming bytes into messages for dispatch, which hands replies to the command
 * with the same id and events to the hook and the registered waiters. Whoever completes a command
 * first takes it out of pending_ under mu_, then writes the reply, then sets done, so each command
 * gets one reply. fail_session and fail_all finish the waits that can no longer be answered.
 */
#include "cdp/connection.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "cdp/cbor.hpp"
#include "qel/base/rt_channel.hpp"

namespace qel::browser::cdp {

namespace asio = boost::asio;

// One command in flight, shared by pending_ and by the caller waiting for it, so it outlives its
// removal from the map.
struct Connection::Pending {
  std::string session_id;
  std::string method;  // kept only while timing
  rt::TimePoint sent{};
  rt::Event done;
  std::optional<Reply> reply;  // written before done is set
  bool abandoned = false;      // guarded by the connection's mu_
  bool probe = false;          // Command::probe: never counted as left behind
  bool target_answers = true;  // its reply is the target's (counted in answers())
};

namespace {

// A command on a target's session that the browser answers by itself,
// whatever the target's renderer does: stopping a page's loads is told done
// also while the page's main thread waits or works and answers nothing.
bool answered_by_browser(std::string_view method) { return method == "Page.stopLoading"; }

}  // namespace

// The result of one send: either pending or early is set, and wait and the destructor choose their
// path by whether pending is null.
struct PendingCall::Slot {
  std::shared_ptr<Connection::Pending> pending;  // null: answered at once with `early`
  std::optional<Reply> early;
};

PendingCall::~PendingCall() {
  // Dropping the handle does not cancel the command; it is only marked as abandoned. If the reply
  // has come already, the id is gone from the map and nothing happens.
  if (!taken_ && slot_->pending) conn_->abandon({id_});
}

// Hands the reply out once, since it is moved from the slot. nullopt means that time ran out or
// that the reply was taken before; after a time-out wait can be called again.
rt::awaitable<std::optional<Reply>> PendingCall::wait(rt::Duration within) {
  if (taken_) co_return std::nullopt;
  if (!slot_->pending) {
    taken_ = true;
    co_return std::move(slot_->early);
  }
  auto done = co_await rt::with_timeout(slot_->pending->done.wait(), within);
  if (!done) co_return std::nullopt;
  taken_ = true;
  co_return std::move(*slot_->pending->reply);
}

bool PendingCall::answered() const { return taken_ || !slot_->pending || slot_->pending->done.is_set(); }

// Shared by the EventWaiter and the connection's waiters_ list: dispatch puts matching events in,
// the waiter takes them out.
struct EventWaiter::State {
  std::string session_id;
  std::vector<std::string> methods;
  rt::Channel<Event> events;  // unbounded
};

EventWaiter::~EventWaiter() {
  // Without this, dispatch would go on filling an unbounded channel that nobody reads.
  if (conn_) conn_->forget_waiter(state_);
}

// Gives nullopt once the channel is closed and the events queued before that are taken.
rt::awaitable<std::optional<Event>> EventWaiter::next() { return state_->events.receive(); }

namespace {

// The next value of `events`, put in `into` as soon as it is taken.
rt::awaitable<void> take_next(rt::Channel<Event>& events, std::optional<std::optional<Event>>& into) {
  auto got = co_await events.receive();
  into = std::move(got);
}

}  // namespace

// The two layers mean different things: an outer nullopt says that time ran out, an inner one that
// the events have ended.
rt::awaitable<std::optional<std::optional<Event>>> EventWaiter::next_within(rt::Duration limit) {
  // with_timeout drops the answer of a wait that ends as its time runs out;
  // the taking is kept here instead, whichever of the two came first.
  std::optional<std::optional<Event>> got;
  auto take = take_next(state_->events, got);
  (void)co_await rt::with_timeout(std::move(take), limit);
  co_return got;
}

// Both coroutines are lambdas without captures that take their state as parameters. Parameters are
// kept in the coroutine's own frame, while captures would die with the lambda object when start
// returns.
std::shared_ptr<Connection> Connection::start(rt::PipeStream to_browser, rt::PipeStream from_browser) {
  std::shared_ptr<Connection> conn(new Connection());
  auto writer = [](std::weak_ptr<Connection> weak, std::shared_ptr<rt::Channel<std::string>> outbox,
                   rt::PipeStream to) -> rt::awaitable<void> {
    // Ends when the outbox is closed.
    while (auto message = co_await outbox->receive()) {
      boost::system::error_code ec;
      co_await asio::async_write(to, asio::buffer(*message), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The outbox is closed directly because the connection may be gone already; if it still
        // exists, fail_all also ends the callers waiting for replies.
        outbox->close();
        if (auto conn = weak.lock()) conn->fail_all("connection closed");
        co_return;
      }
    }
  };
  // The reader holds the connection only weakly between messages, so the
  // connection's owner decides when it ends.
  auto reader = [](std::weak_ptr<Connection> weak, rt::PipeStream from) -> rt::awaitable<void> {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      // The strong reference lasts for this turn of the loop only, and is let go before the next
      // read begins.
      auto conn = weak.lock();
      if (!conn) co_return;
      if (ec) {
        conn->fail_all("connection closed");
        co_return;
      }
      buffer.append(chunk, n);
      // Marks the first byte not yet handled, so that the buffer is shifted once per read and not
      // once per message. With a 9-byte message and 5 bytes of the next one, start moves to 9, the
      // next size is 0, and the 5 bytes stay for the following read.
      std::size_t start = 0;
      for (;;) {
        auto size = cbor_message_size(std::string_view(buffer).substr(start));
        if (!size) {
          // Bytes that are no message: nothing after them can be framed.
          conn->fail_all("connection closed");
          co_return;
        }
        if (*size == 0 || buffer.size() - start < *size) {
          // A large reply (megabytes) is read into room made once, up to a
          // bound: a length that is a lie reserves no more than that.
          constexpr std::size_t kMostReserved = std::size_t{64} << 20;
          // With an incomplete header the size is 0, so want equals start and nothing is reserved.
          const std::size_t want = start + std::min(*size, kMostReserved);
          if (want > buffer.capacity()) buffer.reserve(want);
          break;
        }
        // The view points into buffer, so dispatch must be done with it before the buffer is
        // changed.
        conn->dispatch(std::string_view(buffer).substr(start, *size));
        start += *size;
      }
      if (start > 0) buffer.erase(0, start);
    }
  };
  auto wrote = rt::spawn_detached(writer(conn, conn->outbox_, std::move(to_browser)));
  auto read = rt::spawn_detached(reader(conn, std::move(from_browser)));
  // start returns a connection even when a coroutine could not be started; it is then closed
  // already and its calls fail at once.
  if (!wrote || !read) conn->fail_all("connection closed");
  return conn;
}

Connection::Connection() : outbox_(std::make_shared<rt::Channel<std::string>>()) {}

Connection::~Connection() { close(); }

bool Connection::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Connection::close() { fail_all("connection closed"); }

// The lists are swapped out under the lock and completed after it is released, so mu_ is not held
// while waiters are woken. A second call finds both lists empty and does no harm.
void Connection::fail_all(const std::string& why) {
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
  std::vector<std::shared_ptr<EventWaiter::State>> waiters;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    pending.swap(pending_);
    waiters.swap(waiters_);
  }
  for (auto& [id, p] : pending) {
    p->reply.emplace(std::unexpected(CdpError{why}));
    p->done.set();
  }
  for (auto& w : waiters) w->events.close();
  outbox_->close();
}

void Connection::set_event_hook(EventHook hook) {
  // Held by shared pointer so that dispatch can copy it under the lock and run it outside; a hook
  // replaced meanwhile lives until its running call returns.
  auto shared = std::make_shared<const EventHook>(std::move(hook));
  std::lock_guard lock(mu_);
  hook_ = std::move(shared);
}

void Connection::set_timing(bool on) {
  std::lock_guard lock(mu_);
  timing_ = on;
}

std::vector<CallTiming> Connection::take_timings() {
  // Hands over the timings collected so far and starts again with an empty list.
  std::lock_guard lock(mu_);
  return std::exchange(timings_, {});
}

std::optional<std::string> Connection::session_failure(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = failed_sessions_.find(session_id);
  if (it == failed_sessions_.end()) return std::nullopt;
  return it->second;
}

void Connection::fail_session(const std::string& session_id, const std::string& why) {
  // Commands without a session carry an empty id, and failing that would end all of them.
  if (session_id.empty()) return;
  std::vector<std::shared_ptr<Pending>> failed;
  std::vector<std::shared_ptr<EventWaiter::State>> ended;
  {
    std::lock_guard lock(mu_);
    // The first reason is kept when a session fails again, for instance when a crashed page is
    // detached afterwards.
    failed_sessions_.try_emplace(session_id, why);
    answers_.erase(session_id);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->session_id == session_id) {
        failed.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(waiters_, [&](const std::shared_ptr<EventWaiter::State>& w) {
      if (w->session_id != session_id) return false;
      ended.push_back(w);
      return true;
    });
  }
  for (auto& p : failed) {
    p->reply.emplace(std::unexpected(CdpError{why}));
    p->done.set();
  }
  // Their events are over: the waiters get what came before, then the end.
  for (auto& w : ended) w->events.close();
}

void Connection::abandon(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(mu_);
  for (auto id : ids) {
    // The entry stays in the map, marked, so that left_behind can count it until its reply comes.
    // Ids answered already are not found and are skipped.
    if (auto it = pending_.find(id); it != pending_.end()) it->second->abandoned = true;
  }
}

// Counts the commands of a session that were given up and are still unanswered, probes left out.
std::size_t Connection::left_behind(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, p] : pending_) {
    if (p->abandoned && !p->probe && p->session_id == session_id) ++n;
  }
  return n;
}

// Counts replies received, errors included, but not those to commands the browser answers by
// itself. A session that is unknown or has failed gives 0.
std::uint64_t Connection::answers(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = answers_.find(session_id);
  return it == answers_.end() ? 0 : it->second;
}

void Connection::forget_waiter(const std::shared_ptr<EventWaiter::State>& s) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, s);
}

// Only events dispatched after this call are queued, so register before sending the command that
// causes them.
std::unique_ptr<EventWaiter> Connection::wait_events(std::string session_id, std::vector<std::string> methods) {
  auto state = std::make_shared<EventWaiter::State>();
  state->session_id = std::move(session_id);
  state->methods = std::move(methods);
  std::lock_guard lock(mu_);
  // Checked under the same lock that adds the waiter, so a failure cannot slip in between and
  // leave it waiting for good. Otherwise the channel is closed at once and the waiter sees the
  // end.
  if (open_ && !failed_sessions_.contains(state->session_id)) {
    waiters_.push_back(state);
  } else {
    state->events.close();
  }
  return std::unique_ptr<EventWaiter>(new EventWaiter(shared_from_this(), state));
}

void Connection::dispatch(std::string_view message) {
  auto parsed = parse_cbor_message(message);
  if (!parsed || !parsed->is_object()) return;  // not a protocol message: nothing waits for it
  json::Value& msg = *parsed;
  std::string session_id;
  if (auto s = msg.find("sessionId"); s && s->is_string()) session_id = *s->get_string();

  if (auto id = msg.find("id"); id && id->get_u64()) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(*id->get_u64());
      // Also the case when fail_session or fail_all has answered the command already.
      if (it == pending_.end()) return;  // abandoned by its caller
      p = std::move(it->second);
      pending_.erase(it);
      // Counted for error replies too, and for commands whose caller has given up.
      if (!p->session_id.empty() && p->target_answers) ++answers_[p->session_id];
      if (timing_ && !p->method.empty()) timings_.push_back({p->method, p->sent, std::chrono::steady_clock::now()});
    }
    if (auto err = msg.find("error")) {
      std::string text_out = "unknown protocol error";
      if (auto m = err->find("message"); m && m->is_string()) text_out = *m->get_string();
      // Detail is joined to the message, as in "Invalid parameters: name expected".
      if (auto d = err->find("data"); d && d->is_string()) text_out += ": " + *d->get_string();
      p->reply.emplace(std::unexpected(CdpError{std::move(text_out)}));
    } else if (auto r = msg.find("result")) {
      p->reply.emplace(std::move(*r));
    } else {
      // A reply with neither error nor result counts as success with an empty object.
      p->reply.emplace(json::Value(json::Object{}));
    }
    p->done.set();
    return;
  }

  auto method = msg.find("method");
  if (!method || !method->is_string()) return;
  // A crashed or departed target answers nothing more: its callers learn it
  // now rather than at their time-outs.
  if (*method->get_string() == "Inspector.targetCrashed") {
    fail_session(session_id, "the page crashed");
  } else if (*method->get_string() == "Target.detachedFromTarget") {
    // The session that ended is named in the parameters; session_id is the one the message arrived
    // on, and its waiters still get the event.
    if (auto s = msg["params"]["sessionId"].get_string()) fail_session(*s, std::string(kWentAway));
  }
  std::vector<std::shared_ptr<EventWaiter::State>> targets;
  std::shared_ptr<const EventHook> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  // The hook runs without mu_ held, so it may call back into the connection. It also runs before
  // waiters are matched, so a waiter it registers can receive this same event.
  if (hook && *hook) {
    static const json::Value kNoParams;
    const json::Value* params = msg.find("params");
    (*hook)(*method->get_string(), session_id, params ? *params : kNoParams);
  }
  {
    std::lock_guard lock(mu_);
    for (auto& w : waiters_) {
      if (w->session_id == session_id &&
          std::find(w->methods.begin(), w->methods.end(), *method->get_string()) != w->methods.end()) {
        targets.push_back(w);
      }
    }
  }
  if (targets.empty()) return;
  json::Value params;
  // The parameters can be moved only now, since the hook was given a reference to them. Each
  // waiter below gets its own copy.
  if (auto p = msg.find("params")) params = std::move(*p);
  for (auto& w : targets) w->events.try_send(Event{*method->get_string(), session_id, params});
}

namespace {

// Null parameters are sent as an empty object, and sessionId is left out for commands that belong
// to no session.
void append_message(std::string& out, std::uint64_t id, const Command& c) {
  json::Object msg;
  msg.emplace("id", id);
  msg.emplace("method", c.method);
  msg.emplace("params", c.params.is_null() ? json::Value(json::Object{}) : c.params);
  if (!c.session_id.empty()) msg.emplace("sessionId", c.session_id);
  append_cbor_message(out, json::Value(std::move(msg)));
}

}  // namespace

rt::awaitable<Reply> Connection::call(std::string method, json::Value params, std::string session_id,
                                      rt::Duration timeout) {
  std::vector<Command> one;
  one.push_back(Command{std::move(method), std::move(params), std::move(session_id)});
  auto replies = co_await call_batch(std::move(one), timeout);
  // call_batch returns one reply per command on each of its paths, so front() exists.
  co_return std::move(replies.front());
}

rt::awaitable<Reply> Connection::probe(std::string method, json::Value params, std::string session_id,
                                       rt::Duration timeout) {
  std::vector<Command> one;
  // The last field marks the command as a probe, which left_behind leaves out when it is given up.
  one.push_back(Command{std::move(method), std::move(params), std::move(session_id), true});
  auto replies = co_await call_batch(std::move(one), timeout);
  co_return std::move(replies.front());
}

rt::awaitable<std::vector<Reply>> Connection::call_batch(std::vector<Command> commands, rt::Duration timeout) {
  // Keeps the connection alive across the waits below, even if its owner lets go.
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Pending>> waits;
  std::vector<std::uint64_t> ids;
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      std::vector<Reply> closed(commands.size(), std::unexpected(CdpError{"connection closed"}));
      co_return closed;
    }
    // The whole batch is checked before any command is registered: one failed session refuses all
    // of them with its reason, and nothing has to be undone.
    for (const auto& c : commands) {
      if (auto it = failed_sessions_.find(c.session_id); it != failed_sessions_.end()) {
        std::vector<Reply> gone(commands.size(), std::unexpected(CdpError{it->second}));
        co_return gone;
      }
    }
    for (const auto& c : commands) {
      std::uint64_t id = next_id_++;
      auto p = std::make_shared<Pending>();
      p->session_id = c.session_id;
      p->probe = c.probe;
      p->target_answers = !answered_by_browser(c.method);
      if (timing_) {
        p->method = c.method;
        p->sent = std::chrono::steady_clock::now();
      }
      // Registered before the bytes are queued, so a fast reply finds its entry. The messages
      // share one string and go out in a single write, with no other call's messages between them.
      pending_.emplace(id, p);
      waits.push_back(p);
      ids.push_back(id);
      append_message(out, id, c);
    }
  }
  // A command given up stays pending until its reply comes: the target may
  // still be working on it, and whoever asks next should know.
  auto forget = [&] { abandon(ids); };

  // The connection can close after the lock is released. fail_all may have taken these entries
  // already, and erasing a missing id does nothing.
  if (!outbox_->try_send(std::move(out))) {
    {
      std::lock_guard lock(mu_);
      for (auto id : ids) pending_.erase(id);
    }
    std::vector<Reply> closed(commands.size(), std::unexpected(CdpError{"connection closed"}));
    co_return closed;
  }
  std::exception_ptr interrupted;
  try {
    auto wait_all = [](std::vector<std::shared_ptr<Pending>> ws) -> rt::awaitable<void> {
      // The events are awaited in turn, but one timeout covers them all. One that is already set
      // returns at once, so the order of replies does not matter.
      for (auto& w : ws) co_await w->done.wait();
    };
    auto waited = co_await rt::with_timeout(wait_all(waits), timeout);
    if (!waited) {
      forget();
      std::vector<Reply> out_replies;
      for (auto& w : waits) {
        // Replies that did arrive are kept: if two of three commands were answered, the caller
        // gets two results and one time-out, in command order.
        out_replies.push_back(w->done.is_set() ? std::move(*w->reply) : std::unexpected(CdpError::timeout()));
      }
      co_return out_replies;
    }
  } catch (...) {
    interrupted = std::current_exception();
  }
  // An exception out of the wait marks the unanswered commands as abandoned before it goes on to
  // the caller.
  if (interrupted) {
    forget();
    std::rethrow_exception(interrupted);
  }
  std::vector<Reply> replies;
  replies.reserve(waits.size());
  for (auto& w : waits) replies.push_back(std::move(*w->reply));
  co_return replies;
}

}  // namespace qel::browser::cdp

namespace qel::browser::cdp {

// Does for one command what call_batch does for several, but returns a handle without waiting.
// Failure is not reported here: it is stored in the slot, and the handle's wait gives it out.
std::unique_ptr<PendingCall> Connection::send(std::string method, json::Value params, std::string session_id,
                                              bool probe) {
  auto slot = std::make_shared<PendingCall::Slot>();
  const Command c{std::move(method), std::move(params), std::move(session_id), probe};
  std::uint64_t id = 0;
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      slot->early = std::unexpected(CdpError{"connection closed"});
    } else if (auto it = failed_sessions_.find(c.session_id); it != failed_sessions_.end()) {
      slot->early = std::unexpected(CdpError{it->second});
    } else {
      id = next_id_++;
      auto p = std::make_shared<Pending>();
      p->session_id = c.session_id;
      p->probe = c.probe;
      p->target_answers = !answered_by_browser(c.method);
      if (timing_) {
        p->method = c.method;
        p->sent = std::chrono::steady_clock::now();
      }
      pending_.emplace(id, p);
      // The slot and pending_ share the same entry, so the reply written by dispatch is seen
      // through the handle.
      slot->pending = p;
      append_message(out, id, c);
    }
  }
  if (slot->pending && !outbox_->try_send(std::move(out))) {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
    }
    // Clearing pending makes wait return the early error and keeps the destructor from abandoning
    // an id that is no longer registered.
    slot->pending.reset();
    slot->early = std::unexpected(CdpError{"connection closed"});
  }
  return std::unique_ptr<PendingCall>(new PendingCall(shared_from_this(), id, std::move(slot)));
}

}  // namespace qel::browser::cdp
