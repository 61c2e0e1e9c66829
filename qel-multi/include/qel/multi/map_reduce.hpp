#pragma once
// Map-reduce: one mapper agent per item (at most max_concurrent calls in
// flight), then one reducer call over the successful answers.
#include <cstdint>
#include <string>
#include <vector>

#include "qel/multi/agent_runner.hpp"

namespace qel::multi {

struct MapReduceResult {
  std::string task;
  std::vector<AgentOutput> map_outputs;  // one per item, in item order
  std::string reduced_answer;            // empty when the reducer call failed

  static auto json_fields() {
    return json::record<MapReduceResult>("MapReduceResult", json::field("task", &MapReduceResult::task),
                                         json::field("map_outputs", &MapReduceResult::map_outputs),
                                         json::field("reduced_answer", &MapReduceResult::reduced_answer));
  }
};

struct MapReduce {
  AgentSpec mapper;
  AgentSpec reducer;
  uint64_t max_concurrent = 5;  // at least 1

  // Reports every agent failure inside the result; never fails today.
  rt::awaitable<std::expected<MapReduceResult, MultiError>> run(const std::string& task,
                                                               const std::vector<std::string>& items,
                                                               const SharedRunner& runner,
                                                               const AgentEnv& env) const;
};

}  // namespace qel::multi
