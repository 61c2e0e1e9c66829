#pragma once
// Scoring and ranking of candidate proposals without running them: each is
// verified statically (action limit 100) and scored from what verification
// finds (validity, cost efficiency from actions, tool calls, parallelism and
// size in tokens) and, optionally, from how well its tools did before.
//
//   validity   = 0 with any error, else max(0.1, 1 - 0.1*warnings - conflicts*conflict_penalty)
//   efficiency of a count c against a budget b = 1 - min(c/b, 1), or 1 when b is 0
//   parallelism = 0 when fewer than 2 actions, else 1 - min(levels/actions, 1)
//   cost_efficiency = clamp01(t*tokens_eff + (1-t)*(0.4*actions_eff + 0.4*tool_calls_eff + 0.2*parallelism))
//   score = 0 with any error, else (h*confidence + 1 - h) * (q*cost_efficiency + (1-q)*validity)
// with t = token_weight, q = cost_weight, h = history_weight each clamped to 0..1.
//
// Ranking: score descending; a score that is not a number (from a NaN weight,
// penalty or history value) ranks after every number, so the order is always
// total; then fewer actions first; then input position.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/ir/actions.hpp"
#include "qel/verify/check.hpp"

namespace qel::verify {

struct ScoringConfig {
  double cost_weight = 0.2;         // cost efficiency against validity
  std::uint64_t action_budget = 20;     // actions at which their efficiency reaches 0; 0 disables
  std::uint64_t tool_call_budget = 10;  // the same for tool calls
  double conflict_penalty = 0.15;   // validity lost per write conflict, beyond its warning
  double history_weight = 0.3;      // weight of the historical confidence
  std::uint64_t token_budget = 4000;    // token estimate at which its efficiency reaches 0; 0 disables
  double token_weight = 0.25;       // share of the token efficiency in the cost efficiency
};

// Tool name -> confidence (normally 0..1) from earlier outcomes of the tool.
using ToolHistory = std::map<std::string, double, std::less<>>;

struct ScoredProposal {
  std::size_t index = 0;  // position in the candidate list
  double score = 0;
  double validity = 0;
  double cost_efficiency = 0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t action_count = 0;
  std::uint64_t tool_call_count = 0;  // tool_call actions, with or without a tool
  std::uint64_t parallelism_levels = 0;
  bool valid = false;
  std::uint64_t state_keys_written = 0;  // keys of the simulated state, initial ones included
  bool has_write_conflicts = false;
  double historical_confidence = 1.0;
  std::uint64_t token_estimate = 0;
  double quality_per_token = 0;

  static auto json_fields() {
    using S = ScoredProposal;
    return json::record<S>(
        "ScoredProposal", json::field("index", &S::index), json::field("score", &S::score),
        json::field("validity", &S::validity), json::field("cost_efficiency", &S::cost_efficiency),
        json::field("error_count", &S::error_count), json::field("warning_count", &S::warning_count),
        json::field("action_count", &S::action_count), json::field("tool_call_count", &S::tool_call_count),
        json::field("parallelism_levels", &S::parallelism_levels), json::field("valid", &S::valid),
        json::field("state_keys_written", &S::state_keys_written),
        json::field("has_write_conflicts", &S::has_write_conflicts),
        json::field("historical_confidence", &S::historical_confidence),
        json::field("token_estimate", &S::token_estimate), json::field("quality_per_token", &S::quality_per_token));
  }
};

// The length of proposal_to_json's text divided by 4, rounded down.
std::uint64_t estimate_tokens(const ir::ActionProposal& proposal);

// Mean history value over the tools named by tool_call actions (repeats
// counted, a tool missing from the history counting 0.5); 1.0 with none.
double historical_confidence(const ToolHistory& history, const ir::ActionProposal& proposal);

// Optional inputs are nullptr when absent.
ScoredProposal score_proposal(const ScoringConfig& config, std::size_t index, const ir::ActionProposal& proposal,
                              const State* initial_state, const ToolSet* registered_tools,
                              const ToolHistory* tool_history);

// Every candidate scored with its input position, best first.
std::vector<ScoredProposal> rank_scored_proposals(const ScoringConfig& config,
                                                  const std::vector<ir::ActionProposal>& candidates,
                                                  const State* initial_state, const ToolSet* registered_tools,
                                                  const ToolHistory* tool_history);

// The ranking as a compact JSON array (each record's keys in declaration
// order; a score that is not finite is written as null).
std::string scored_proposals_to_json(const std::vector<ScoredProposal>& ranked);

}  // namespace qel::verify
