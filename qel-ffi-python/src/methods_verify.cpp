// verify_proposal: a proposal checked against the runtime object's current
// state and registered tools. The state snapshot is taken with the interpreter
// lock held; reading the tool registry waits for its lock without it.
#include <string>

#include "qel/base/json.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/ffi_common/verify.hpp"
#include "qel/ir/actions.hpp"
#include "qel/verify/check.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "methods.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

PyResult<Ref> verify_proposal(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kVerifyProposal, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto proposal = ir::parse_proposal(std::get<0>(*a));
  if (!proposal) {
    return std::unexpected(PyError::value_error("invalid proposal JSON: " + proposal.error().to_string()));
  }
  std::shared_ptr<engine::Runtime> runtime = (*fields)->runtime;
  ir::State snapshot = runtime->state->snapshot();
  verify::ToolSet tools = block_on_without_gil([](engine::SharedTools map) -> rt::awaitable<verify::ToolSet> {
    auto held = co_await map->read();
    verify::ToolSet names;
    for (const auto& [name, _] : *held) names.insert(name);
    co_return names;
  }(runtime->tools));
  verify::VerificationResult result =
      verify::check_proposal(*proposal, &snapshot, &tools, ffi_common::kDefaultMaxActions);
  json::Array issues;
  for (const auto& issue : result.issues) issues.push_back(ffi_common::issue_to_json(issue));
  json::Object out;
  out.emplace("issues", std::move(issues));
  out.emplace("simulated_state", ffi_common::state_to_json(result.simulated_state));
  out.emplace("valid", result.valid);
  return to_py_str(json::to_string(json::Value(std::move(out))));
}

}  // namespace qel::ffi::methods
