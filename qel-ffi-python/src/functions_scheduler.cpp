// Scheduled tasks as module functions: create_task builds a new task's JSON,
// ensure_dream_task makes sure the stored consolidation task exists. Both keep
// the interpreter lock: neither waits on anything but local files.
#include <string>

#include "qel/base/log.hpp"
#include "qel/scheduler/task.hpp"
#include "qel/scheduler/task_store.hpp"
#include "args.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "trampoline.hpp"

namespace qel::ffi::functions {

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

PyResult<Ref> create_task(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Opt<Text>, Opt<Text>, Opt<Text>>(entries::kCreateTask, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [name, prompt, trigger, schedule, system_prompt] = *a;
  auto out = scheduler::build_task_json(name, prompt, view(trigger), view(schedule), view(system_prompt));
  if (!out) return std::unexpected(PyError::runtime_error(std::move(out).error()));
  return to_py_str(*out);
}

PyResult<Ref> ensure_dream_task(PyObject*) {
  auto dir = scheduler::tasks_dir();
  if (!dir) {
    // No home folder: nothing can be stored, reported like any failed save.
    QEL_WARN("qel_scheduler::dream", "failed to create dream task: " + dir.error());
    return to_py_bool(false);
  }
  return to_py_bool(scheduler::TaskStore(std::move(*dir)).ensure_dream_task());
}

}  // namespace qel::ffi::functions
