#include "qel/verify/scoring.hpp"

#include <algorithm>
#include <cmath>

namespace qel::verify {
namespace {

// NaN stays NaN (and is ranked last); infinities clamp to the bounds.
double clamp01(double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); }

double efficiency(std::uint64_t count, std::uint64_t budget) {
  if (budget == 0) return 1.0;
  return 1.0 - std::min(static_cast<double>(count) / static_cast<double>(budget), 1.0);
}

// Best first: scores descending with NaN after every number, then fewer
// actions, then (by the stable sort) input position. A strict weak order
// whatever the scores hold.
bool ranks_before(const ScoredProposal& a, const ScoredProposal& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.action_count < b.action_count;
}

}  // namespace

std::uint64_t estimate_tokens(const ir::ActionProposal& proposal) { return ir::proposal_to_json(proposal).size() / 4; }

double historical_confidence(const ToolHistory& history, const ir::ActionProposal& proposal) {
  double sum = 0;
  std::size_t n = 0;
  for (const ir::Action& a : proposal.actions) {
    if (a.type != ir::ActionType::tool_call || !a.tool) continue;
    auto it = history.find(*a.tool);
    sum += it == history.end() ? 0.5 : it->second;
    ++n;
  }
  return n == 0 ? 1.0 : sum / static_cast<double>(n);
}

ScoredProposal score_proposal(const ScoringConfig& config, std::size_t index, const ir::ActionProposal& proposal,
                              const State* initial_state, const ToolSet* registered_tools,
                              const ToolHistory* tool_history) {
  const VerificationResult v = check_proposal(proposal, initial_state, registered_tools, 100);
  ScoredProposal s;
  s.index = index;
  for (const VerificationIssue& i : v.issues) ++(i.severity == Severity::error ? s.error_count : s.warning_count);
  // Every conflict counts with its own warning, listed or not; the note that
  // stands for the ones left out is no finding of its own.
  if (const std::uint64_t left_out = v.conflicts_left_out(); left_out > 0) s.warning_count += left_out - 1;
  s.action_count = proposal.actions.size();
  s.tool_call_count = static_cast<std::uint64_t>(std::count_if(
      proposal.actions.begin(), proposal.actions.end(),
      [](const ir::Action& a) { return a.type == ir::ActionType::tool_call; }));
  s.parallelism_levels = v.execution_levels.size();
  s.valid = v.valid;
  s.state_keys_written = v.simulated_state.size();
  s.has_write_conflicts = v.conflict_count > 0;

  // Without conflicts the penalty plays no part, whatever it holds.
  const double penalty =
      v.conflict_count == 0 ? 0.0 : static_cast<double>(v.conflict_count) * config.conflict_penalty;
  s.validity = s.error_count > 0 ? 0.0 : std::max(0.1, 1.0 - 0.1 * static_cast<double>(s.warning_count) - penalty);

  const double actions_eff = efficiency(s.action_count, config.action_budget);
  const double tools_eff = efficiency(s.tool_call_count, config.tool_call_budget);
  double parallelism = 0;
  if (s.action_count >= 2 && s.parallelism_levels > 0) {
    parallelism = 1.0 - std::min(static_cast<double>(s.parallelism_levels) / static_cast<double>(s.action_count), 1.0);
  }
  s.token_estimate = estimate_tokens(proposal);
  const double tokens_eff = efficiency(s.token_estimate, config.token_budget);
  const double t = clamp01(config.token_weight);
  s.cost_efficiency = clamp01(t * tokens_eff + (1 - t) * (0.4 * actions_eff + 0.4 * tools_eff + 0.2 * parallelism));

  s.historical_confidence = tool_history ? historical_confidence(*tool_history, proposal) : 1.0;
  if (s.error_count > 0) {
    s.score = 0;
  } else {
    const double q = clamp01(config.cost_weight);
    const double h = clamp01(config.history_weight);
    const double quality = q * s.cost_efficiency + (1 - q) * s.validity;
    s.score = (h * s.historical_confidence + (1 - h)) * quality;
  }
  s.quality_per_token = s.token_estimate == 0 ? s.score : s.score / static_cast<double>(s.token_estimate);
  return s;
}

std::vector<ScoredProposal> rank_scored_proposals(const ScoringConfig& config,
                                                  const std::vector<ir::ActionProposal>& candidates,
                                                  const State* initial_state, const ToolSet* registered_tools,
                                                  const ToolHistory* tool_history) {
  std::vector<ScoredProposal> ranked;
  ranked.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    ranked.push_back(score_proposal(config, i, candidates[i], initial_state, registered_tools, tool_history));
  }
  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
  return ranked;
}

std::string scored_proposals_to_json(const std::vector<ScoredProposal>& ranked) { return json::to_string(ranked); }

}  // namespace qel::verify
