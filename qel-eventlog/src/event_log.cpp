#include "qel/eventlog/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qel/base/file_replace.hpp"
#include "qel/base/id.hpp"
#include "qel/base/user_file.hpp"

namespace qel::eventlog {

std::string_view event_kind_name(EventKind kind) noexcept { return json::enum_name(kind); }

std::string Event::to_json() const {
  std::string out;
  out.reserve(96);
  out += "{\"kind\":";
  json::write_string(out, event_kind_name(kind));
  if (action_id) {
    out += ",\"action_id\":";
    json::write_string(out, *action_id);
  }
  if (proposal_id) {
    out += ",\"proposal_id\":";
    json::write_string(out, *proposal_id);
  }
  out += ",\"data\":{";
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    json::write(out, value);
  }
  out += '}';
  out += ",\"timestamp\":";
  json::write_string(out, timestamp.to_rfc3339());
  out += '}';
  return out;
}

namespace {

// Appends one line to the file, opening and closing it for this call only, so
// the file may be moved or removed between events. Failures are ignored: the
// in-memory log is the record, the file a best-effort copy. A file of a
// temporary's name is not written, as a later write in its folder would
// remove it; nor is a named pipe, whose open would wait for a reader for ever.
void append_line(const std::filesystem::path& path, const std::string& line) {
  if (!check_not_temporary_name(path.string())) return;
  auto file = open_for_writing(path.string(), O_WRONLY | O_APPEND | O_CREAT);
  if (!file) return;
  const int fd = file->fd();
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

EventLog::EventLog() : EventLog(std::nullopt) {}

EventLog::EventLog(std::optional<std::filesystem::path> path,
                   std::shared_ptr<const time::Clock> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : time::system_clock()) {}

const Event& EventLog::append(EventKind kind, std::optional<std::string> action_id,
                              std::optional<std::string> proposal_id, EventData data) {
  Event event{kind, std::move(action_id), std::move(proposal_id), std::move(data), clock_->now()};
  if (path_) {
    std::string line = event.to_json();
    line += '\n';
    append_line(*path_, line);
  }
  events_.push_back(std::move(event));
  return events_.back();
}

std::string EventLog::begin_span(std::string_view name, std::string_view trace_id,
                                 std::optional<std::string> parent_span_id, EventData attributes) {
  SpanRecord span;
  span.trace_id = std::string(trace_id);
  span.span_id = uuid_v4();
  span.name = std::string(name);
  span.parent_span_id = std::move(parent_span_id);
  span.attributes = std::move(attributes);
  span.start_time = clock_->now();
  spans_.push_back(std::move(span));
  open_spans_.emplace(spans_.back().span_id, spans_.size() - 1);
  return spans_.back().span_id;
}

void EventLog::end_span(std::string_view span_id, SpanStatus status) {
  if (const auto open = open_spans_.find(std::string(span_id)); open != open_spans_.end()) {
    SpanRecord& span = spans_[open->second];
    span.end_time = clock_->now();
    span.status = status;
    open_spans_.erase(open);
    return;
  }
  // Ending a span again (or one never begun): rare, searched from the newest.
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    SpanRecord& span = *it;
    if (span.span_id == span_id) {
      span.end_time = clock_->now();
      span.status = status;
      return;
    }
  }
}

}  // namespace qel::eventlog
