#include "qel/scheduler/task.hpp"

#include <utility>

#include "qel/base/id.hpp"

namespace qel::scheduler {

Task new_task(std::string name, std::string prompt, Timestamp now) {
  Task t;
  t.id = uuid_v4().substr(0, 10);
  t.name = std::move(name);
  t.prompt = std::move(prompt);
  t.created_at = now;
  return t;
}

Task with_trigger(Task task, TaskTrigger trigger, std::string_view schedule) {
  task.trigger = trigger;
  task.schedule = std::string(schedule);
  return task;
}

Task with_system_prompt(Task task, std::string_view system_prompt) {
  task.system_prompt = std::string(system_prompt);
  return task;
}

TaskTrigger trigger_from_text(std::string_view text) {
  if (auto t = json::enum_from_name<TaskTrigger>(text)) return *t;
  return TaskTrigger::manual;
}

std::expected<std::string, std::string> build_task_json(std::string_view name, std::string_view prompt,
                                                        std::optional<std::string_view> trigger,
                                                        std::optional<std::string_view> schedule,
                                                        std::optional<std::string_view> system_prompt) {
  Task task = new_task(std::string(name), std::string(prompt));
  if (trigger) task = with_trigger(std::move(task), trigger_from_text(*trigger), schedule.value_or(""));
  if (system_prompt) task = with_system_prompt(std::move(task), *system_prompt);
  return json::to_string(task);
}

std::expected<Task, json::Error> parse_task(std::string_view text) { return json::from_str<Task>(text); }

std::expected<TaskExecution, json::Error> parse_task_execution(std::string_view text) {
  return json::from_str<TaskExecution>(text);
}

}  // namespace qel::scheduler
