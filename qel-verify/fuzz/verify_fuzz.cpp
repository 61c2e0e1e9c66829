// Fuzz target: everything a caller can do with a proposal read from outside
// text (verification, its JSON form, simulation, optimisation, equivalence,
// scoring). Nothing may crash, and the results must agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "qel/ir/actions.hpp"
#include "qel/verify/check.hpp"
#include "qel/verify/scoring.hpp"
#include "qel/verify/simulate.hpp"

namespace ir = qel::ir;
namespace json = qel::json;
namespace verify = qel::verify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = ir::parse_proposal(text);
  // Conflicts grow with the square of the writers of one key; keep runs short.
  if (!p || p->actions.size() > 2000) return 0;

  const verify::ToolSet tools{"search", "t"};
  const verify::VerificationResult r = verify::check_proposal(*p, nullptr, &tools, 30);
  bool has_error = false;
  for (const auto& i : r.issues) has_error |= i.severity == verify::Severity::error;
  if (r.valid == has_error) std::abort();
  std::size_t placed = 0;
  for (const auto& level : r.execution_levels) {
    if (level.empty()) std::abort();
    placed += level.size();
  }
  if (placed != p->actions.size()) std::abort();
  auto back = json::parse(verify::to_json(r));
  if (!back || !back->is_object()) std::abort();

  if (verify::simulate_proposal(*p) != r.simulated_state) std::abort();
  if (!verify::proposals_equivalent(*p, *p)) std::abort();
  const ir::ActionProposal o = verify::optimize_proposal(*p);
  if (o.actions.size() != p->actions.size() || !ir::parse_proposal(ir::proposal_to_json(o))) std::abort();
  if (!verify::proposals_equivalent(*p, o)) std::abort();  // dependencies never change the written state

  const auto ranked = verify::rank_scored_proposals(verify::ScoringConfig{}, {*p, o}, nullptr, nullptr, nullptr);
  if (ranked.size() != 2) std::abort();
  for (const auto& s : ranked) {
    if (!(s.score >= 0 && s.score <= 1) || !(s.validity >= 0 && s.validity <= 1)) std::abort();
  }
  return 0;
}
