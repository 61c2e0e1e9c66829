#include "qel/base/log.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace qel::log {

namespace detail {
// One per thread; shared with the Span guards entered on that thread, so a
// guard destroyed elsewhere still removes its entry here.
struct SpanStack {
  std::mutex mu;
  std::vector<SpanRef> entries;  // guarded by mu; outermost first
};
}  // namespace detail

namespace {

// The installed sink. A plain mutex, not std::atomic<std::shared_ptr>: that
// one's lock is hidden, and a thread of the parent that holds it at a fork
// leaves it held in the child for ever (the child spins on its first log
// event). This mutex is taken around fork() instead, so both sides get it
// free. It is a leaf: nothing else is locked, and no code runs, while it is
// held (a copy or a swap of the pointer), so the fork waits for no more.
struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<Sink> sink;  // guarded by mu
};

void lock_sink_for_fork();
void unlock_sink_after_fork();

// Leaked on purpose: threads may still log while static objects are destroyed.
SinkSlot& sink_slot() {
  static SinkSlot* slot = [] {
    auto* made = new SinkSlot;
    ::pthread_atfork(lock_sink_for_fork, unlock_sink_after_fork, unlock_sink_after_fork);
    return made;
  }();
  return *slot;
}

void lock_sink_for_fork() { sink_slot().mu.lock(); }
void unlock_sink_after_fork() { sink_slot().mu.unlock(); }

std::atomic<std::uint64_t> g_next_span_id{1};

// This thread's span stack. A Span guard may end on another thread (a
// coroutine moves between threads) and lock this stack there: the stack a
// forked child inherits for its forking thread may be locked by a thread that
// does not exist in the child, and is then replaced by an empty one.
std::shared_ptr<detail::SpanStack>& thread_stack_slot() {
  thread_local auto stack = std::make_shared<detail::SpanStack>();
  return stack;
}

const std::shared_ptr<detail::SpanStack>& thread_stack() { return thread_stack_slot(); }

void replace_locked_stack_in_child() {
  auto& stack = thread_stack_slot();
  if (stack->mu.try_lock()) {
    stack->mu.unlock();
    return;
  }
  // Left as it is (its mutex can never be unlocked here): leaked on purpose.
  new std::shared_ptr<detail::SpanStack>(std::move(stack));
  stack = std::make_shared<detail::SpanStack>();
}

[[maybe_unused]] const int g_stack_fork_handler = ::pthread_atfork(nullptr, nullptr, replace_locked_stack_in_child);

// The sink, when one is installed and wants (level, target).
std::shared_ptr<Sink> sink_for(Level level, std::string_view target) {
  if (!enabled(level)) return nullptr;
  auto sink = current_sink();
  if (!sink) return nullptr;
  try {
    if (!sink->enabled(level, target)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return sink;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "TRACE";
}

std::string Value::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, JsonText>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

const Value* Event::field(std::string_view key) const noexcept {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::vector<std::string> Event::span_names() const {
  std::vector<std::string> names;
  names.reserve(spans.size());
  for (const SpanRef& s : spans) names.push_back(s->name);
  return names;
}

// ------------------------------------------------------------ sink

void set_sink(std::shared_ptr<Sink> sink) {
  // Lowered before a sink goes, raised after one comes.
  const std::uint8_t level = sink ? static_cast<std::uint8_t>(sink->max_level()) : 0;
  if (!sink) detail::g_max_level.store(0, std::memory_order_relaxed);
  {
    SinkSlot& slot = sink_slot();
    std::lock_guard lock(slot.mu);
    slot.sink.swap(sink);
  }
  if (level != 0) detail::g_max_level.store(level, std::memory_order_relaxed);
  // `sink` now holds the previous one, let go here with the slot unlocked.
}

std::shared_ptr<Sink> current_sink() {
  SinkSlot& slot = sink_slot();
  std::lock_guard lock(slot.mu);
  return slot.sink;
}

bool enabled(Level level, std::string_view target) { return sink_for(level, target) != nullptr; }

std::vector<SpanRef> current_spans() {
  const auto& stack = thread_stack();
  std::lock_guard lock(stack->mu);
  return stack->entries;
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  const auto sink = sink_for(level, target);
  if (!sink) return;
  Event event;
  event.level = level;
  event.target = target;
  event.message = message;
  event.fields = std::move(fields);
  event.spans = current_spans();
  event.time = time::now();
  event.thread = std::this_thread::get_id();
  try {
    sink->on_event(event);
  } catch (...) {
    // Logging never fails the operation that logs.
  }
}

// ------------------------------------------------------------ spans

SpanRef new_span(Level level, std::string_view target, std::string_view name, Fields fields) {
  if (!sink_for(level, target)) return nullptr;
  auto data = std::make_shared<SpanData>();
  data->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  {
    const auto& stack = thread_stack();
    std::lock_guard lock(stack->mu);
    if (!stack->entries.empty()) data->parent_id = stack->entries.back()->id;
  }
  data->level = level;
  data->target = target;
  data->name = name;
  data->fields = std::move(fields);
  return data;
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields)
    : Span(new_span(level, target, name, std::move(fields))) {}

Span::Span(SpanRef span) : span_(std::move(span)) {
  if (!span_) return;
  stack_ = thread_stack();
  {
    std::lock_guard lock(stack_->mu);
    stack_->entries.push_back(span_);
  }
  if (auto sink = current_sink()) {
    try {
      sink->on_enter(span_);
    } catch (...) {
    }
  }
}

Fields SpanData::recorded() const {
  std::lock_guard lock(record_mu_);
  return recorded_;
}

void SpanData::record(Field field) const {
  std::lock_guard lock(record_mu_);
  for (Field& f : recorded_) {
    if (f.key == field.key) {
      f.value = std::move(field.value);
      return;
    }
  }
  recorded_.push_back(std::move(field));
}

void Span::record(std::string_view key, Value value) const {
  if (!span_) return;
  Field field{std::string(key), std::move(value)};
  span_->record(field);
  if (auto sink = current_sink()) {
    try {
      sink->on_record(span_, field);
    } catch (...) {
    }
  }
}

Span::~Span() { exit(); }

Span::Span(Span&& other) noexcept
    : span_(std::move(other.span_)), stack_(std::move(other.stack_)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    exit();
    span_ = std::move(other.span_);
    stack_ = std::move(other.stack_);
  }
  return *this;
}

void Span::exit() noexcept {
  if (!span_) return;
  {
    std::lock_guard lock(stack_->mu);
    auto& entries = stack_->entries;
    // Normally the top; search in case guards end out of order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (*it == span_) {
        entries.erase(std::next(it).base());
        break;
      }
    }
  }
  if (auto sink = current_sink()) {
    try {
      sink->on_exit(span_);
    } catch (...) {
    }
  }
  span_.reset();
  stack_.reset();
}

// ------------------------------------------------------------ capture and scoped sinks

void CaptureSink::on_event(const Event& event) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{Kind::event, event, nullptr, event.thread});
}

void CaptureSink::on_enter(const SpanRef& span) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{Kind::enter, {}, span, std::this_thread::get_id()});
}

void CaptureSink::on_exit(const SpanRef& span) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{Kind::exit, {}, span, std::this_thread::get_id()});
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Record& r : records_) {
    if (r.kind == Kind::event) out.push_back(r.event);
  }
  return out;
}

std::vector<Event> CaptureSink::events_with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Record& r : records_) {
    if (r.kind == Kind::event && r.event.message == message) out.push_back(r.event);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink) : previous_(current_sink()) {
  set_sink(std::move(sink));
}

ScopedSink::~ScopedSink() { set_sink(std::move(previous_)); }

// ------------------------------------------------------------ text form

namespace {
void append_fields(std::string& out, const Fields& fields, const char* sep) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += sep;
    first = false;
    out += f.key;
    out += '=';
    out += f.value.to_string();
  }
}
}  // namespace

std::string format_event(const Event& event) {
  std::string out = event.time.to_rfc3339();
  out += ' ';
  out += level_name(event.level);
  out += ' ';
  out += event.target;
  out += ": ";
  for (const SpanRef& s : event.spans) {
    out += s->name;
    if (!s->fields.empty()) {
      out += '{';
      append_fields(out, s->fields, " ");
      out += '}';
    }
    out += ": ";
  }
  out += event.message;
  if (!event.fields.empty()) {
    out += ' ';
    append_fields(out, event.fields, " ");
  }
  return out;
}

}  // namespace qel::log
