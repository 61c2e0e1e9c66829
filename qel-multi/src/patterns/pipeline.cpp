#include "qel/multi/pipeline.hpp"

#include "qel/base/log.hpp"

// GCC 12 pairs Asio's coroutine frame operator delete with the global operator new
// after inlining and warns of a mismatch that is not there (the frame's own operator
// new allocated it).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


namespace qel::multi {

rt::awaitable<std::expected<PipelineResult, MultiError>> Pipeline::run(const std::string& task,
                                                                      const SharedRunner& runner,
                                                                      const AgentEnv& env) const {
  log::SpanRef span = log::new_span(log::Level::info, "qel_multi::patterns::pipeline", "multi.pipeline");
  { log::Span entered(span); }
  Swarm swarm{stages, std::nullopt, SwarmMode::sequential};
  auto ran = co_await swarm.run(task, runner, env);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  PipelineResult result;
  result.task = task;
  // No earlier stage stands in for a failed or empty last stage.
  if (!ran->outputs.empty() && is_successful(ran->outputs.back())) result.final_answer = ran->outputs.back().answer;
  result.stages = std::move(ran->outputs);
  co_return result;
}

}  // namespace qel::multi
