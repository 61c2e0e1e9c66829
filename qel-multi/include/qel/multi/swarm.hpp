#pragma once
// The swarm: a list of agents on one task, run in parallel, in sequence, or
// as a debate (a parallel round, then a critique round), condensed into one
// final summary by a synthesizer agent or by fixed rules. The pipeline, the
// supervisor and the vote run their agents through Swarm::run.
//
// Every agent call takes a fresh runtime from the environment with the
// agent's tools registered; every returned output is stored in the shared
// state as "agent.<name>.answer" (writer "swarm.<name>"), in agent order,
// after the call (sequential) or after the whole round (parallel).
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/multi/agent.hpp"
#include "qel/multi/agent_runner.hpp"

namespace qel::multi {

enum class SwarmMode { parallel, sequential, debate };
QEL_JSON_ENUM(SwarmMode, "parallel", "sequential", "debate")

struct SwarmResult {
  std::string task;
  std::vector<AgentOutput> outputs;
  std::string final_summary;

  static auto json_fields() {
    return json::record<SwarmResult>("SwarmResult", json::field("task", &SwarmResult::task),
                                     json::field("outputs", &SwarmResult::outputs),
                                     json::field("final_summary", &SwarmResult::final_summary));
  }
};

struct Swarm {
  std::vector<AgentSpec> agents;
  std::optional<AgentSpec> synthesizer;
  SwarmMode mode = SwarmMode::parallel;

  Swarm with_synthesizer(AgentSpec spec) && {
    synthesizer = std::move(spec);
    return std::move(*this);
  }

  // Fails only by passing on a debate round's error; agent failures become
  // failed-agent outputs. The caller keeps the swarm, runner and env alive.
  rt::awaitable<std::expected<SwarmResult, MultiError>> run(const std::string& task, const SharedRunner& runner,
                                                           const AgentEnv& env) const;

  // The final summary of `outputs`; never fails.
  rt::awaitable<std::string> synthesize(const std::string& task, const std::vector<AgentOutput>& outputs,
                                        const SharedRunner& runner, const AgentEnv& env) const;
};

// "- name: answer" (answer cut to 300 bytes) for each successful output.
std::vector<std::string> format_agent_answers(const std::vector<AgentOutput>& outputs);
// The same, leaving out every output named like `self`.
std::vector<std::string> format_other_answers(const std::vector<AgentOutput>& outputs, const AgentSpec& self);

// Lines joined by one line feed (none after the last).
std::string join_lines(const std::vector<std::string>& lines, std::string_view sep = "\n");

// Runs one agent call on a runtime of its own from `env` (tools registered)
// with a context of its own; the synthesizer, supervisor and reducer calls
// use `register_tools` false.
rt::awaitable<AgentResult> call_agent(const SharedRunner& runner, const AgentSpec& spec, const std::string& task,
                                      const AgentEnv& env, bool register_tools);

}  // namespace qel::multi
