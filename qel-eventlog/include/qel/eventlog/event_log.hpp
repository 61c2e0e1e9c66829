#pragma once
// The runtime's record of every execution step: events in append order and the
// timed spans that group them, kept in memory and, when the log has a file
// path, copied to that file as one line of compact JSON per event.
//
// The log has no lock of its own: the engine keeps it behind an asynchronous
// mutex and holds that mutex for each call (so lines written by one log never
// interleave). Nothing here fails: file problems are swallowed, an unknown span
// id is ignored.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"

namespace qel::eventlog {

// What happened. The order is fixed; each value's JSON name is its snake_case name.
enum class EventKind : std::uint8_t {
  proposal_received,
  action_validated,
  action_rejected,
  action_executing,
  action_succeeded,
  action_failed,
  action_skipped,
  action_retrying,
  action_deduplicated,
  policy_violation,
  state_changed,
  state_snapshot,
  state_rollback,
  skill_distilled,
  skill_evolved,
  skill_deprecated,
  evolution_triggered,
  consolidated,
  replan_attempted,
  replan_proposal_received,
  replan_rejected,
  replan_exhausted,
};
inline constexpr std::size_t kEventKindCount = 22;

QEL_JSON_ENUM(EventKind, "proposal_received", "action_validated", "action_rejected",
              "action_executing", "action_succeeded", "action_failed", "action_skipped",
              "action_retrying", "action_deduplicated", "policy_violation", "state_changed",
              "state_snapshot", "state_rollback", "skill_distilled", "skill_evolved",
              "skill_deprecated", "evolution_triggered", "consolidated", "replan_attempted",
              "replan_proposal_received", "replan_rejected", "replan_exhausted")

// The JSON name of a kind ("proposal_received", ...).
std::string_view event_kind_name(EventKind kind) noexcept;

// Details of an event or attributes of a span. Members keep ascending key order.
using EventData = json::Object;

struct Event {
  EventKind kind = EventKind::proposal_received;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  EventData data;
  Timestamp timestamp;  // taken by EventLog::append

  // One compact JSON object: kind, action_id and proposal_id (each left out
  // when absent, never null), data, timestamp (RFC 3339, UTC, "Z").
  std::string to_json() const;
};

enum class SpanStatus : std::uint8_t { Ok, Error, Unset };

// One timed span; it exists only in memory.
struct SpanRecord {
  std::string trace_id;
  std::string span_id;  // a hyphenated lower-case version-4 UUID
  std::string name;     // component dot operation: "proposal.execute", "action.tool_call"
  std::optional<std::string> parent_span_id;
  EventData attributes;
  Timestamp start_time;
  std::optional<Timestamp> end_time;  // absent while the span is open
  SpanStatus status = SpanStatus::Unset;
};

class EventLog {
 public:
  // An empty log that stays in memory and reads the system clock.
  EventLog();
  // An empty log that also appends every event to `path` (created when missing,
  // never truncated; not written at all where check_not_temporary_name of
  // qel/base/file_replace.hpp refuses it). `clock` defaults to the system clock.
  explicit EventLog(std::optional<std::filesystem::path> path,
                    std::shared_ptr<const time::Clock> clock = nullptr);

  // Stores an event stamped with the current UTC time and, with a path, appends
  // its JSON line to the file (opened and closed for this one event; failures
  // are ignored). The returned reference stays valid for the log's life.
  const Event& append(EventKind kind, std::optional<std::string> action_id,
                      std::optional<std::string> proposal_id, EventData data);

  // Opens a span and returns its fresh id (a version-4 UUID text).
  std::string begin_span(std::string_view name, std::string_view trace_id,
                         std::optional<std::string> parent_span_id, EventData attributes);
  // Closes the first span with this id: end time now, the given status. An id
  // that matches no span changes nothing; ending twice overwrites.
  void end_span(std::string_view span_id, SpanStatus status);

  std::size_t event_count() const noexcept { return events_.size(); }
  const std::deque<Event>& events() const noexcept { return events_; }
  const std::deque<SpanRecord>& spans() const noexcept { return spans_; }
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

 private:
  std::deque<Event> events_;      // append order; never shortened
  std::deque<SpanRecord> spans_;  // begin order; never shortened
  // Open spans by id, to their position in spans_: ending a span costs the
  // same however long the log has grown.
  std::unordered_map<std::string, std::size_t> open_spans_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<const time::Clock> clock_;
};

}  // namespace qel::eventlog
