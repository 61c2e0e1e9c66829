// The static checks of proposals as text in, text out (verify.hpp).
#include "qel/ffi_common/verify.hpp"

#include <fmt/format.h>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/json_record.hpp"
#include "qel/ir/actions.hpp"
#include "qel/verify/simulate.hpp"

namespace qel::ffi_common {

namespace {

std::expected<ir::ActionProposal, std::string> read_proposal(std::string_view text, std::string_view label) {
  auto p = ir::parse_proposal(text);
  if (!p) return std::unexpected(fmt::format("invalid {} JSON: {}", label, p.error().to_string()));
  return std::move(*p);
}

std::expected<std::optional<ir::State>, std::string> read_state(std::optional<std::string_view> text) {
  if (!text) return std::optional<ir::State>{};
  auto state = json::from_str<ir::State>(*text);
  if (!state) return std::unexpected(fmt::format("invalid state JSON: {}", state.error().to_string()));
  return std::optional<ir::State>(std::move(*state));
}

}  // namespace

json::Value state_to_json(const ir::State& state) { return json::Value(state); }

json::Value issue_to_json(const verify::VerificationIssue& issue) {
  json::Object o;
  o.emplace("action_id", issue.action_id);
  o.emplace("message", issue.message);
  o.emplace("severity", std::string(json::enum_name(issue.severity)));
  return json::Value(std::move(o));
}

std::expected<std::string, std::string> verify_json(std::string_view proposal_text,
                                                    std::optional<std::string_view> initial_state,
                                                    const std::optional<std::vector<std::string>>& tool_names,
                                                    std::size_t max_actions) {
  auto proposal = read_proposal(proposal_text, "proposal");
  if (!proposal) return std::unexpected(proposal.error());
  auto state = read_state(initial_state);
  if (!state) return std::unexpected(state.error());
  std::optional<verify::ToolSet> tools;
  if (tool_names) tools.emplace(tool_names->begin(), tool_names->end());
  verify::VerificationResult result =
      verify::check_proposal(*proposal, *state ? &**state : nullptr, tools ? &*tools : nullptr, max_actions);

  json::Array conflicts;
  for (const auto& c : result.conflicts) conflicts.push_back(json::Array{c.first, c.second, c.key});
  json::Array levels;
  for (const auto& level : result.execution_levels) {
    json::Array ids(level.begin(), level.end());
    levels.emplace_back(std::move(ids));
  }
  json::Array issues;
  for (const auto& issue : result.issues) issues.push_back(issue_to_json(issue));
  json::Object out;
  out.emplace("conflicts", std::move(conflicts));
  out.emplace("execution_levels", std::move(levels));
  out.emplace("issues", std::move(issues));
  out.emplace("simulated_state", state_to_json(result.simulated_state));
  out.emplace("valid", result.valid);
  return json::to_string(json::Value(std::move(out)));
}

std::expected<std::string, std::string> simulate_json(std::string_view proposal_text,
                                                      std::optional<std::string_view> initial_state) {
  auto proposal = read_proposal(proposal_text, "proposal");
  if (!proposal) return std::unexpected(proposal.error());
  auto state = read_state(initial_state);
  if (!state) return std::unexpected(state.error());
  ir::State final_state = verify::simulate_proposal(*proposal, *state ? &**state : nullptr);
  return json::to_string(json::Value(std::move(final_state)));
}

std::expected<std::string, std::string> optimize_json(std::string_view proposal_text) {
  auto proposal = read_proposal(proposal_text, "proposal");
  if (!proposal) return std::unexpected(proposal.error());
  return ir::proposal_to_json(verify::optimize_proposal(*proposal));
}

std::expected<bool, std::string> equivalent_json(std::string_view proposal1, std::string_view proposal2) {
  auto a = read_proposal(proposal1, "proposal1");
  if (!a) return std::unexpected(a.error());
  auto b = read_proposal(proposal2, "proposal2");
  if (!b) return std::unexpected(b.error());
  return verify::proposals_equivalent(*a, *b);
}

}  // namespace qel::ffi_common
