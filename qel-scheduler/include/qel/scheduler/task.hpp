#pragma once
// Scheduled tasks: a prompt for an agent with a trigger that says when it runs
// (Task), and the record of one run (TaskExecution). Plain values, copied
// freely; their JSON forms are what Python holds and what the task files hold
// (pretty-printed).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"
#include "qel/ir/timestamp_json.hpp"

namespace qel::scheduler {

enum class TaskStatus : uint8_t { pending, running, completed, failed, scheduled, disabled };
QEL_JSON_ENUM(TaskStatus, "pending", "running", "completed", "failed", "scheduled", "disabled")

enum class TaskTrigger : uint8_t { once, cron, interval, file_watch, manual };
QEL_JSON_ENUM(TaskTrigger, "once", "cron", "interval", "file_watch", "manual")

struct TaskExecution {
  std::string execution_id;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
  TaskStatus status = TaskStatus::pending;
  std::string answer;
  std::optional<std::string> error;
  std::optional<double> duration_ms;  // a non-finite value is written as null

  static auto json_fields() {
    return json::record<TaskExecution>(
        "TaskExecution", json::field("execution_id", &TaskExecution::execution_id),
        json::field("started_at", &TaskExecution::started_at),
        json::field("finished_at", &TaskExecution::finished_at), json::field("status", &TaskExecution::status),
        json::field("answer", &TaskExecution::answer), json::field("error", &TaskExecution::error),
        json::field("duration_ms", &TaskExecution::duration_ms));
  }
  friend bool operator==(const TaskExecution&, const TaskExecution&) = default;
};

struct Task {
  std::string id;
  std::string name;
  std::string prompt;
  TaskTrigger trigger = TaskTrigger::manual;
  std::string schedule;    // interval ("1h", "30s") or five-field cron text
  std::string watch_path;  // the file a file_watch trigger watches
  std::unordered_map<std::string, json::Value> agent_metadata;
  uint32_t max_turns = 10;
  std::string system_prompt;  // empty: no system prompt
  TaskStatus status = TaskStatus::pending;
  Timestamp created_at;
  std::optional<Timestamp> last_run_at;
  uint32_t run_count = 0;
  std::vector<TaskExecution> executions;
  bool enabled = true;

  static auto json_fields() {
    return json::record<Task>(
        "Task", json::field("id", &Task::id), json::field("name", &Task::name),
        json::field("prompt", &Task::prompt), json::field("trigger", &Task::trigger),
        json::field("schedule", &Task::schedule), json::field("watch_path", &Task::watch_path),
        json::field("agent_metadata", &Task::agent_metadata), json::field("max_turns", &Task::max_turns),
        json::field("system_prompt", &Task::system_prompt), json::field("status", &Task::status),
        json::field("created_at", &Task::created_at), json::field("last_run_at", &Task::last_run_at),
        json::field("run_count", &Task::run_count), json::field("executions", &Task::executions),
        json::field("enabled", &Task::enabled));
  }
  friend bool operator==(const Task&, const Task&) = default;
};

// A fresh task: a random 10-character id (the first 10 characters of a
// version-4 UUID), created now, manual trigger, pending, 10 turns, enabled.
// Throws std::system_error when the random source cannot be read.
Task new_task(std::string name, std::string prompt, Timestamp now = time::now());
Task with_trigger(Task task, TaskTrigger trigger, std::string_view schedule);
Task with_system_prompt(Task task, std::string_view system_prompt);

// The trigger named exactly (case-sensitive) by a text; any other text,
// "manual" included, gives manual.
TaskTrigger trigger_from_text(std::string_view text);

// The new task of create_task, as compact JSON. A schedule without a trigger
// is dropped. Nothing is saved.
std::expected<std::string, std::string> build_task_json(std::string_view name, std::string_view prompt,
                                                        std::optional<std::string_view> trigger,
                                                        std::optional<std::string_view> schedule,
                                                        std::optional<std::string_view> system_prompt);

std::expected<Task, json::Error> parse_task(std::string_view text);
std::expected<TaskExecution, json::Error> parse_task_execution(std::string_view text);

}  // namespace qel::scheduler
