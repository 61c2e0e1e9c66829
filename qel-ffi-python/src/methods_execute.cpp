// Running proposals with a Python tool function: the method execute_proposal
// (on the runtime object's own engine runtime, one run at a time per object)
// and the module function execute (on a fresh engine runtime per call). Both
// release the interpreter lock for the run; the tool function takes it back
// for each of its calls, on a thread of the runtime's blocking pool.
#include <memory>
#include <string>

#include "qel/engine/result.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/ir/actions.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "methods.hpp"
#include "py_tool_executor.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace {

// Installs the executor and runs, holding the object's execution lock from
// before the swap until the run has ended: every call of this run reaches
// this run's tool function, and two runs on one object never overlap.
rt::awaitable<engine::ProposalResult> run_on_object(std::shared_ptr<engine::Runtime> runtime,
                                                    rt::AsyncMutex& execution_lock,
                                                    std::shared_ptr<PyToolExecutor> executor,
                                                    ir::ActionProposal proposal) {
  rt::MutexGuard held = co_await execution_lock.lock();
  co_await runtime->set_executor(std::move(executor));
  engine::ProposalResult result = co_await runtime->execute(std::move(proposal));
  held.unlock();
  co_return result;
}

// A fresh runtime with exactly these tools registered, dropped after the run.
rt::awaitable<engine::ProposalResult> run_fresh(std::vector<std::string> tool_names,
                                                std::shared_ptr<PyToolExecutor> executor,
                                                ir::ActionProposal proposal) {
  std::shared_ptr<engine::Runtime> runtime = engine::Runtime::create();
  runtime->with_executor(std::move(executor));
  for (std::string& name : tool_names) co_await runtime->register_tool(std::move(name));
  co_return co_await runtime->execute(std::move(proposal));
}

// The result as Python gets it, after the run: an internal failure that a
// tool call resumed unwinds to the entry's trampoline instead.
PyResult<Ref> finish(const engine::ProposalResult& result, const PyToolExecutor& executor) {
  if (auto failure = executor.internal_failure()) throw std::move(*failure);
  return to_py_str(engine::to_json(result));
}

}  // namespace

namespace methods {

PyResult<Ref> execute_proposal(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Object>(entries::kExecuteProposal, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [proposal_text, tool_fn] = *a;
  auto proposal = ir::parse_proposal(proposal_text);
  if (!proposal) {
    return std::unexpected(PyError::value_error("invalid proposal JSON: " + proposal.error().to_string()));
  }
  auto executor = std::make_shared<PyToolExecutor>(std::move(tool_fn));
  engine::ProposalResult result = block_on_without_gil(
      run_on_object((*fields)->runtime, (*fields)->execution_lock, executor, std::move(*proposal)));
  return finish(result, *executor);
}

}  // namespace methods

namespace functions {

PyResult<Ref> execute(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, TextList, Object>(entries::kExecute, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [proposal_text, tool_names, tool_fn] = *a;
  auto proposal = ir::parse_proposal(proposal_text);
  if (!proposal) return std::unexpected(PyError::value_error(proposal.error().to_string()));
  auto executor = std::make_shared<PyToolExecutor>(std::move(tool_fn));
  engine::ProposalResult result =
      block_on_without_gil(run_fresh(std::move(tool_names), executor, std::move(*proposal)));
  return finish(result, *executor);
}

}  // namespace functions

}  // namespace qel::ffi
