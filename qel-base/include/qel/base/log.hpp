#pragma once
// The structured-logging facade: events and spans with a level, a target (the
// emitting module's path, "qel_engine::executor"), a message or span name, and
// fields.
//
// Nothing is installed by default: until the host calls set_sink(), every
// event and span costs one relaxed atomic load (use the macros below, which
// also skip building the message and fields). Spans nest per thread: a Span
// guard pushes its span on the calling thread's stack and pops it when
// destroyed; every event records the stack it was emitted under.
//
//   QEL_SPAN(span, Level::info, "qel_engine::executor", "proposal.execute",
//            {"proposal_id", id}, {"action_count", n});
//   QEL_INFO("qel_engine::executor", "action completed", {"status", "ok"});
//
// Coroutines: a Span held across a suspension stays on the stack of the thread
// that entered it until it is destroyed (wherever that happens), so events of
// other work on that thread may show it. Keep Span guards to synchronous
// stretches, or hold the SpanRef and re-enter it with Span(ref) after resuming.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qel/base/time.hpp"

namespace qel::log {

// Most severe first; a sink that wants `info` gets error, warn and info.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// A field value that is already JSON text (an object, an array); written as is.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

class Value {
 public:
  using Variant = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, JsonText>;

  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(JsonText j) : v_(std::move(j)) {}

  const Variant& get() const noexcept { return v_; }
  // The text of a text value, else nullptr.
  const std::string* as_text() const noexcept { return std::get_if<std::string>(&v_); }
  // Texts as they are, numbers in decimal (floats in their shortest exact
  // form), true / false, JSON text as written.
  std::string to_string() const;

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

struct Field {
  std::string key;
  Value value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct SpanData {
  std::uint64_t id = 0;         // unique in the process, never 0
  std::uint64_t parent_id = 0;  // the innermost span of the creating thread, 0 for none
  Level level = Level::info;
  std::string target;
  std::string name;
  Fields fields;

  // Values recorded into the open span (Span::record), one per key, the
  // latest kept. Thread-safe.
  Fields recorded() const;
  void record(Field field) const;

 private:
  mutable std::mutex record_mu_;
  mutable Fields recorded_;  // guarded by record_mu_
};
using SpanRef = std::shared_ptr<const SpanData>;

struct Event {
  Level level = Level::info;
  std::string target;
  std::string message;
  Fields fields;
  std::vector<SpanRef> spans;  // the emitting thread's span stack, outermost first
  time::Timestamp time;
  std::thread::id thread;

  // The value of the first field with that key, or nullptr.
  const Value* field(std::string_view key) const noexcept;
  // The names of `spans`, outermost first.
  std::vector<std::string> span_names() const;
};

// Where events and spans go. Called from any thread, concurrently: an
// implementation must be thread-safe. It must not emit events itself.
class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level wanted; read once by set_sink().
  virtual Level max_level() const { return Level::trace; }
  // A finer filter (by target, say), asked for each event or span that passes max_level.
  virtual bool enabled(Level /*level*/, std::string_view /*target*/) const { return true; }
  virtual void on_event(const Event& event) = 0;
  virtual void on_enter(const SpanRef& /*span*/) {}
  virtual void on_exit(const SpanRef& /*span*/) {}
  // A value recorded into an open span after it was made.
  virtual void on_record(const SpanRef& /*span*/, const Field& /*field*/) {}
};

// Installs the process-wide sink (nullptr removes it). Thread-safe; events in
// flight on other threads may still reach the previous sink.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

namespace detail {
struct SpanStack;
// 0 when no sink is installed, else the sink's max_level().
inline std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

// The cheap check: is a sink installed that wants this level?
inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
// Also asks the sink's own filter for the target.
bool enabled(Level level, std::string_view target);

// Builds an event (time, thread, span stack) and hands it to the sink, if one
// wants it. Prefer the macros, which skip argument building when disabled.
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

// A new span, not entered; nullptr when no sink wants it.
SpanRef new_span(Level level, std::string_view target, std::string_view name, Fields fields = {});

// The calling thread's span stack, outermost first.
std::vector<SpanRef> current_spans();

// An entered span: pushed on the calling thread's stack on construction,
// removed from that same stack on destruction (even if destroyed on another
// thread), with on_enter / on_exit sent to the sink. An empty guard does nothing.
class Span {
 public:
  Span() noexcept = default;
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
  // Enters an existing span (again), e.g. after a coroutine resumed.
  explicit Span(SpanRef span);
  ~Span();
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanRef& ref() const noexcept { return span_; }
  explicit operator bool() const noexcept { return span_ != nullptr; }
  // Records a value the span learns while it runs (a count known only at
  // its end); nothing for an empty guard.
  void record(std::string_view key, Value value) const;

 private:
  void exit() noexcept;
  SpanRef span_;
  std::shared_ptr<detail::SpanStack> stack_;  // the stack of the entering thread
};

// A sink for tests: records every event, span entry and span exit in order.
class CaptureSink final : public Sink {
 public:
  enum class Kind { event, enter, exit };
  struct Record {
    Kind kind = Kind::event;
    Event event;   // kind == event
    SpanRef span;  // kind == enter or exit
    std::thread::id thread;
  };

  explicit CaptureSink(Level max = Level::trace) : max_(max) {}
  Level max_level() const override { return max_; }
  void on_event(const Event& event) override;
  void on_enter(const SpanRef& span) override;
  void on_exit(const SpanRef& span) override;

  std::vector<Record> records() const;
  std::vector<Event> events() const;
  std::vector<Event> events_with_message(std::string_view message) const;
  void clear();

 private:
  Level max_;
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// Installs a sink for the life of the guard and restores the previous one.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

// One line of text for an event, for hosts that print:
// "2026-12-14T13:53:19.5Z INFO qel_engine::executor: proposal.execute{proposal_id=ab}: action completed status=ok"
std::string format_event(const Event& event);

}  // namespace qel::log

// Fields are given as {"key", value} pairs after the message or span name.
#define QEL_EVENT(level, target, message, ...)                                       \
  do {                                                                               \
    if (::qel::log::enabled(level))                                                  \
      ::qel::log::emit((level), (target), (message), ::qel::log::Fields{__VA_ARGS__}); \
  } while (0)
#define QEL_ERROR(target, message, ...) \
  QEL_EVENT(::qel::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_WARN(target, message, ...) \
  QEL_EVENT(::qel::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_INFO(target, message, ...) \
  QEL_EVENT(::qel::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_DEBUG(target, message, ...) \
  QEL_EVENT(::qel::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_TRACE(target, message, ...) \
  QEL_EVENT(::qel::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)

// Declares an entered span guard `var`, empty (and argument-free) when disabled.
#define QEL_SPAN(var, level, target, name, ...)                                          \
  ::qel::log::Span var = ::qel::log::enabled(level)                                     \
                             ? ::qel::log::Span((level), (target), (name),              \
                                                ::qel::log::Fields{__VA_ARGS__})        \
                             : ::qel::log::Span()
