#pragma once
// The vote: every agent answers the same task at once (a parallel swarm); the
// most frequent answer wins (compared trimmed and lower-cased), or a
// synthesizer agent picks from the answers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/multi/swarm.hpp"

namespace qel::multi {

struct VoteResult {
  std::string task;
  std::vector<AgentOutput> votes;
  std::string winner;
  double agreement_ratio = 0.0;

  static auto json_fields() {
    return json::record<VoteResult>("VoteResult", json::field("task", &VoteResult::task),
                                    json::field("votes", &VoteResult::votes),
                                    json::field("winner", &VoteResult::winner),
                                    json::field("agreement_ratio", &VoteResult::agreement_ratio));
  }
};

struct Vote {
  std::vector<AgentSpec> agents;
  std::optional<AgentSpec> synthesizer;

  Vote with_synthesizer(AgentSpec spec) && {
    synthesizer = std::move(spec);
    return std::move(*this);
  }

  rt::awaitable<std::expected<VoteResult, MultiError>> run(const std::string& task, const SharedRunner& runner,
                                                          const AgentEnv& env) const;
};

// The key under which an answer is counted: trimmed of Unicode white space,
// then lower-cased with the full mapping.
std::string vote_key(std::string_view answer);

}  // namespace qel::multi
