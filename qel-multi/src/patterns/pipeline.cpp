// The pipeline: one task through a chain of stage agents.
#include "qel/multi/pipeline.hpp"

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"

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
