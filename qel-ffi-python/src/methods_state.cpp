// State, registry and policy methods on the runtime object's engine runtime.
// The state methods are short calls on the state store that keep the
// interpreter lock (a tool function may call them). The others wait for the
// runtime's asynchronous locks and so release the interpreter lock while they
// run on the shared runtime.
#include <string>

#include "qel/base/json.hpp"
#include "qel/engine/runtime.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "methods.hpp"
#include "policy_rules.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

// The writer tag of every write made from Python.
constexpr std::string_view kPythonWriter = "python";

}  // namespace

PyResult<Ref> state_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text>(entries::kStateSet, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [key, value_json] = *a;
  auto value = json::parse(value_json);
  if (!value) return std::unexpected(PyError::value_error(value.error().to_string()));
  (*fields)->runtime->state->set(std::move(key), std::move(*value), kPythonWriter);
  return py_none();
}

PyResult<Ref> state_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kStateGet, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  std::optional<json::Value> value = (*fields)->runtime->state->get(std::get<0>(*a));
  return to_py_str(value ? json::to_string(*value) : std::string("null"));
}

PyResult<Ref> state_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kStateExists, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  return to_py_bool((*fields)->runtime->state->contains(std::get<0>(*a)));
}

PyResult<Ref> state_snapshot(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  return to_py_str(json::to_string(json::Value((*fields)->runtime->state->snapshot())));
}

PyResult<Ref> state_keys(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  return to_py_list((*fields)->runtime->state->keys());
}

PyResult<Ref> register_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kRegisterTool, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  std::shared_ptr<engine::Runtime> runtime = (*fields)->runtime;
  block_on_without_gil(runtime->register_tool(std::move(std::get<0>(*a))));
  return py_none();
}

PyResult<Ref> register_agent_basics(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  std::shared_ptr<engine::Runtime> runtime = (*fields)->runtime;
  block_on_without_gil(runtime->register_agent_basics());
  return py_none();
}

PyResult<Ref> register_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text, Opt<Text>, Opt<Text>, Opt<Text>, Opt<Text>>(entries::kRegisterPolicy, args,
                                                                             kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [name, rule, target, key, pattern, value_json] = *a;
  auto check = build_policy_rule({rule, target, key, pattern, value_json});
  if (!check) return std::unexpected(PyError::value_error(check.error()));
  engine::SharedPolicies policies = (*fields)->runtime->policies;
  block_on_without_gil([](engine::SharedPolicies p, std::string n, engine::PolicyCheck c) -> rt::awaitable<void> {
    auto list = co_await p->write();
    list->register_policy(std::move(n), std::move(c), "");
  }(std::move(policies), std::move(name), std::move(*check)));
  return py_none();
}

PyResult<Ref> set_replan_config(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<U32, Opt<U32>>(entries::kSetReplanConfig, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [max_replans, delay_ms] = *a;
  engine::ReplanConfig config;
  config.delay_ms = delay_ms.value_or(0);
  config.max_replans = max_replans;
  config.verify = true;
  std::shared_ptr<engine::Runtime> runtime = (*fields)->runtime;
  block_on_without_gil(runtime->set_replan_config(config));
  return py_none();
}

PyResult<Ref> event_count(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  engine::SharedEventLog log = (*fields)->runtime->log;
  std::size_t n = block_on_without_gil([](engine::SharedEventLog l) -> rt::awaitable<std::size_t> {
    auto held = co_await l->lock();
    co_return held->event_count();
  }(std::move(log)));
  return to_py_int(n);
}

}  // namespace qel::ffi::methods
