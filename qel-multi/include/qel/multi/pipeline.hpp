#pragma once
// The pipeline: one task through a chain of stage agents, run as a
// sequential swarm (each stage sees the task and the earlier stages'
// findings); the last stage's successful answer is the final answer.
#include <string>
#include <vector>

#include "qel/multi/swarm.hpp"

namespace qel::multi {

struct PipelineResult {
  std::string task;
  std::vector<AgentOutput> stages;
  std::string final_answer;

  static auto json_fields() {
    return json::record<PipelineResult>("PipelineResult", json::field("task", &PipelineResult::task),
                                        json::field("stages", &PipelineResult::stages),
                                        json::field("final_answer", &PipelineResult::final_answer));
  }
};

struct Pipeline {
  std::vector<AgentSpec> stages;

  rt::awaitable<std::expected<PipelineResult, MultiError>> run(const std::string& task, const SharedRunner& runner,
                                                              const AgentEnv& env) const;
};

}  // namespace qel::multi
