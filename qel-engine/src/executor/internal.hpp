#pragma once
// Helpers shared by the executor's sources.
#include <exception>
#include <optional>
#include <string>

#include "qel/base/rt.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/eventlog/event_log.hpp"

namespace qel::engine::detail {

using eventlog::EventData;
using eventlog::EventKind;

// Event data of one or two members. (Helpers rather than braced lists: GCC 12
// rejects a braced list inside a co_await expression.)
inline EventData event_data(std::string_view key, json::Value value) {
  EventData data;
  data.emplace(key, std::move(value));
  return data;
}
inline EventData event_data(std::string_view k1, json::Value v1, std::string_view k2, json::Value v2) {
  EventData data = event_data(k1, std::move(v1));
  data.emplace(k2, std::move(v2));
  return data;
}

// Appends one event, holding the log's mutex for that append only.
inline rt::awaitable<void> append_event(Runtime& runtime, EventKind kind, std::optional<std::string> action_id,
                                        std::optional<std::string> proposal_id, EventData data = {}) {
  auto log = co_await runtime.log->lock();
  log->append(kind, std::move(action_id), std::move(proposal_id), std::move(data));
}

// Whether an exception is the runtime's cancellation (a time limit or an
// aborted task), which must travel on rather than become an error value.
inline bool is_cancellation(const std::exception_ptr& e) {
  return rt::Error::from_exception(e).code == rt::ErrorCode::cancelled;
}

// The text of an exception that escaped a callee (a tool, a callback).
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qel::engine::detail
