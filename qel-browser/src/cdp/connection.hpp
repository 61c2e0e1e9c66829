#pragma once
// A DevTools protocol connection over a pair of pipes (Chromium's
// --remote-debugging-pipe=cbor: we write commands to its fd 3 and read replies
// and events from its fd 4, each message one enveloped CBOR map, see cbor.hpp).
//
// Commands are pipelined: any number of calls may be in flight at once, from
// any coroutines; replies are matched by id. One reader task, started with the
// connection, dispatches replies and events until the browser closes its end.
//
// Nothing the browser or we send is logged: commands and events carry typed
// text, cookies, storage and headers.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/process.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/rt_channel.hpp"

namespace qel::browser::cdp {

// The text of a command that got no reply within its caller's time.
inline constexpr std::string_view kTimedOut = "Request timed out.";

// A failed command: the browser's error message, or what went wrong on the
// way ("connection closed", kTimedOut).
struct CdpError {
  enum class Kind {
    failed,     // the browser's error, the connection's or the session's end: `message` says which
    timed_out,  // no reply within the caller's time; `message` is kTimedOut
  };
  std::string message;
  Kind kind = Kind::failed;

  static CdpError timeout() { return {std::string(kTimedOut), Kind::timed_out}; }
};

using Reply = std::expected<json::Value, CdpError>;

// Whether `reply` is a command that got no reply in time (the target may
// still answer it later), as opposed to one that failed.
inline bool timed_out(const Reply& reply) { return !reply && reply.error().kind == CdpError::Kind::timed_out; }

// Why a session whose target went away without crashing (its tab closed)
// answers nothing more.
inline constexpr std::string_view kWentAway = "the page went away";

// One command of a batch.
struct Command {
  std::string method;
  json::Value params;  // an object, or null for none
  std::string session_id;
  // A question asked only to learn whether the target answers (a trivial
  // evaluation, its performance figures). Given up unanswered, it is no
  // work of ours the target is busy with: it is not left behind (its late
  // reply is still read and dropped).
  bool probe = false;
};

// An event as the browser sent it.
struct Event {
  std::string method;
  std::string session_id;
  json::Value params;
};

// When a command was sent and when its reply came (the bench's view of
// where an operation's time goes).
struct CallTiming {
  std::string method;
  rt::TimePoint sent;
  rt::TimePoint answered;
};

class Connection;

// A command sent whose reply is awaited in parts (Connection::send): a
// caller that waits a while, looks at the page, and waits again never sends
// the command twice. Dropping it before its reply was taken gives the
// command up: it is then left behind (Connection::left_behind) until its
// reply comes, which nobody reads.
class PendingCall {
 public:
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The reply, or nullopt when `within` passed first (the command stays
  // pending). Cancellable.
  rt::awaitable<std::optional<Reply>> wait(rt::Duration within);
  // Whether the reply has come (or was taken): wait would answer at once.
  bool answered() const;

  struct Slot;

 private:
  friend class Connection;
  PendingCall(std::shared_ptr<Connection> conn, std::uint64_t id, std::shared_ptr<Slot> slot)
      : conn_(std::move(conn)), id_(id), slot_(std::move(slot)) {}
  std::shared_ptr<Connection> conn_;
  std::uint64_t id_;
  std::shared_ptr<Slot> slot_;
  bool taken_ = false;
};

// Collects the events of one session whose method is in a given set, from the
// moment it is made until it is dropped.
class EventWaiter {
 public:
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // The next collected event, waiting for one; nullopt once the connection
  // has closed and nothing is left. Cancellable.
  rt::awaitable<std::optional<Event>> next();
  // What next() answers if it answers within `limit`; nullopt when it does
  // not. An event taken just as the time runs out is answered, never lost
  // (a wait for next() given up at its time limit drops what it took).
  rt::awaitable<std::optional<std::optional<Event>>> next_within(rt::Duration limit);

  struct State;

 private:
  friend class Connection;
  EventWaiter(std::shared_ptr<Connection> conn, std::shared_ptr<State> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts the reader task on the runtime. `to_browser` is written, `from_browser` read.
  static std::shared_ptr<Connection> start(rt::PipeStream to_browser, rt::PipeStream from_browser);
  ~Connection();

  // Sends one command and waits for its reply's "result" (an object).
  // Fails with the browser's error message, "connection closed", or
  // CdpError::timeout() after `timeout`.
  rt::awaitable<Reply> call(std::string method, json::Value params, std::string session_id = {},
                            rt::Duration timeout = std::chrono::seconds(30));

  // call for a probe (Command::probe).
  rt::awaitable<Reply> probe(std::string method, json::Value params, std::string session_id, rt::Duration timeout);

  // Sends all commands in one write and waits for every reply; the replies
  // come back in the commands' order.
  rt::awaitable<std::vector<Reply>> call_batch(std::vector<Command> commands,
                                               rt::Duration timeout = std::chrono::seconds(30));

  // Sends one command and answers at once; its reply is awaited through the
  // handle. A closed connection or a failed session answers the handle's
  // first wait at once, with the error call would give. `probe` as for
  // Command::probe.
  std::unique_ptr<PendingCall> send(std::string method, json::Value params, std::string session_id = {},
                                    bool probe = false);

  // How many commands of `session_id` their callers gave up on (a time-out,
  // a cancellation, a dropped PendingCall) are still unanswered: work the
  // target is still doing, or has still to do, for us. Probes do not count.
  std::size_t left_behind(const std::string& session_id) const;

  // How many replies the target of `session_id` has sent, to any command
  // (late ones and probes too) but those the browser answers by itself (a
  // page's loads stopped): a count that has not moved says that the target
  // has answered nothing meanwhile.
  std::uint64_t answers(const std::string& session_id) const;

  // Starts collecting events of `session_id` whose method is one of `methods`;
  // they end with the session (fail_session) or the connection.
  std::unique_ptr<EventWaiter> wait_events(std::string session_id, std::vector<std::string> methods);

  // Called with every event as the reader reads it, before any waiter sees
  // it (so before the reply to a command that the browser sent after it),
  // on the reader's thread. It must be quick and must not call the
  // connection. One hook; a later call replaces it.
  using EventHook = std::function<void(std::string_view method, const std::string& session_id,
                                       const json::Value& params)>;
  void set_event_hook(EventHook hook);

  bool is_open() const;
  // While on, every answered command is noted (method, sent, answered).
  void set_timing(bool on);
  std::vector<CallTiming> take_timings();
  // Why commands of `session_id` can no longer be answered (its target
  // crashed or went away), or nullopt while they can.
  std::optional<std::string> session_failure(const std::string& session_id) const;
  // Fails every call in flight on `session_id` with `why`, and every later
  // one at once, and ends its event waiters (later ones end at once): the
  // target behind it will answer nothing more. The reader does this itself
  // on Inspector.targetCrashed and Target.detachedFromTarget.
  void fail_session(const std::string& session_id, const std::string& why);
  // Closes our writing end (the browser sees the end of its input) and fails
  // every call in flight. Idempotent.
  void close();

  // Called by the reader task with every complete message (its CBOR bytes);
  // public for tests.
  void dispatch(std::string_view message);

  // One command awaiting its reply (opaque).
  struct Pending;

 private:
  Connection();
  void fail_all(const std::string& why);
  // Marks the commands given up by their callers; they stay pending until
  // their replies come (or their session or the connection ends).
  void abandon(const std::vector<std::uint64_t>& ids);
  void forget_waiter(const std::shared_ptr<EventWaiter::State>& s);
  friend class EventWaiter;
  friend class PendingCall;

  // Messages on their way to the browser. One writer task owns the pipe and
  // writes each whole, so a caller that gives up (a timeout, a cancellation)
  // never leaves half a message in the stream. Closing it ends the writer,
  // which then closes the pipe.
  std::shared_ptr<rt::Channel<std::string>> outbox_;

  mutable std::mutex mu_;  // guards everything below; never held across a wait
  bool open_ = true;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::string> failed_sessions_;  // session id -> why
  std::map<std::string, std::uint64_t> answers_;        // session id -> replies it sent (answers())
  bool timing_ = false;
  std::vector<CallTiming> timings_;
  std::vector<std::shared_ptr<EventWaiter::State>> waiters_;
  std::shared_ptr<const EventHook> hook_;
};

}  // namespace qel::browser::cdp
