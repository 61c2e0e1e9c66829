// Map-reduce: one mapper call per item, then one reducer call.
#include "qel/multi/map_reduce.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/multi/swarm.hpp"

namespace qel::multi {

namespace {

constexpr std::size_t kResultCut = 300;

// One item's call: waits for a permit, holds it for exactly the agent call.
rt::awaitable<AgentResult> item_call(std::shared_ptr<rt::AsyncSemaphore> permits,
                                     std::shared_ptr<std::atomic<bool>> stopped, SharedRunner runner,
                                     AgentSpec spec, std::string prompt, std::shared_ptr<engine::Runtime> runtime,
                                     std::shared_ptr<TaskContext> context) {
  rt::SemaphorePermit permit = co_await permits->acquire();
  if (stopped->load()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  AgentResult result = co_await runner->run(spec, prompt, *runtime, *context);
  permit.release();
  co_return result;
}

}  // namespace

rt::awaitable<std::expected<MapReduceResult, MultiError>> MapReduce::run(const std::string& task,
                                                                        const std::vector<std::string>& items,
                                                                        const SharedRunner& runner,
                                                                        const AgentEnv& env) const {
  log::SpanRef span = log::new_span(log::Level::info, "qel_multi::patterns::map_reduce", "multi.map_reduce");
  { log::Span entered(span); }
  auto permits = std::make_shared<rt::AsyncSemaphore>(std::max<uint64_t>(max_concurrent, 1));
  std::vector<rt::JoinHandle<AgentResult>> handles;
  handles.reserve(items.size());
  AbortOnExit<AgentResult> abort_left(handles);
  for (std::size_t i = 0; i < items.size(); ++i) {
    AgentSpec spec = mapper;
    spec.name = fmt::format("{}_{}", mapper.name, i);
    std::shared_ptr<engine::Runtime> runtime = co_await agent_runtime(env, spec);
    std::string prompt = fmt::format("{}\n\nProcess this item: {}", task, items[i]);
    handles.push_back(rt::spawn(item_call(permits, abort_left.stopped(), runner, std::move(spec), std::move(prompt),
                                          std::move(runtime), std::make_shared<TaskContext>())));
  }
  MapReduceResult result;
  result.task = task;
  result.map_outputs.reserve(items.size());
  // Joined in item order, so the outputs are in item order whatever the
  // order of completion.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto joined = co_await handles[i].join();
    if (!joined) {
      result.map_outputs.push_back(failed_output("unknown", fmt::format("join error: {}", joined.error().message)));
    } else if (*joined) {
      result.map_outputs.push_back(std::move(**joined));
    } else {
      result.map_outputs.push_back(failed_output(fmt::format("{}_{}", mapper.name, i), joined->error().display()));
    }
  }
  std::vector<std::string> lines;
  for (const AgentOutput& o : result.map_outputs) {
    if (is_successful(o)) lines.push_back(fmt::format("- [{}] {}", o.name, cut_answer(o.answer, kResultCut)));
  }
  std::string prompt = fmt::format(
      "Original task: {}\n\nResults from {} sub-agents:\n{}\n\nCombine these into a single coherent result.", task,
      result.map_outputs.size(), join_lines(lines));
  AgentResult reduced = co_await call_agent(runner, reducer, prompt, env, false);
  if (reduced) result.reduced_answer = std::move(reduced->answer);
  co_return result;
}

}  // namespace qel::multi
