// Fuzz target: the text arguments of the module functions verify, simulate,
// optimize, equivalent and rank_proposals, read as the binding reads them.
// The input is split at the byte 0x1e into the proposal (or candidate list),
// the initial state, the registered tool names (comma separated) and the
// second proposal of equivalent; the last byte picks the action limit and the
// cost weight of ranking. Every answer must be JSON of the documented shape or
// an error naming the argument, and the functions must agree with each other.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/ffi_common/verify.hpp"
#include "qel/ir/actions.hpp"
#include "qel/verify/scoring.hpp"

namespace json = qel::json;
namespace fc = qel::ffi_common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool starts_with_any(const std::string& m, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (m.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knob = data[size - 1];
  const std::vector<std::string_view> parts =
      split(std::string_view(reinterpret_cast<const char*>(data), size - 1), '\x1e');
  const std::string_view proposal = parts[0];
  std::optional<std::string_view> state;
  if (parts.size() > 1) state = parts[1];
  std::optional<std::vector<std::string>> tools;
  if (parts.size() > 2) {
    tools.emplace();
    for (auto t : split(parts[2], ',')) tools->emplace_back(t);
  }
  const std::string_view other = parts.size() > 3 ? parts[3] : proposal;
  const std::size_t max_actions = knob % 40;

  const auto verified = fc::verify_json(proposal, state, tools, max_actions);
  const auto simulated = fc::simulate_json(proposal, state);
  check(verified.has_value() == simulated.has_value());
  if (verified) {
    auto v = json::parse(*verified);
    check(v && v->is_object());
    for (auto key : {"conflicts", "execution_levels", "issues", "simulated_state", "valid"}) check(v->find(key));
    auto s = json::parse(*simulated);
    check(s && s->is_object() && *s == *v->find("simulated_state"));
  } else {
    check(verified.error() == simulated.error());
    check(starts_with_any(verified.error(), {"invalid proposal JSON: ", "invalid state JSON: "}));
  }

  if (auto optimized = fc::optimize_json(proposal)) {
    check(qel::ir::parse_proposal(*optimized).has_value());
    auto same = fc::equivalent_json(proposal, *optimized);
    check(same && *same);
  } else {
    check(optimized.error().starts_with("invalid proposal JSON: "));
  }
  if (auto eq = fc::equivalent_json(proposal, other)) {
    auto back = fc::equivalent_json(other, proposal);
    check(back && *back == *eq);
  } else {
    check(starts_with_any(eq.error(), {"invalid proposal1 JSON: ", "invalid proposal2 JSON: "}));
  }

  // rank_proposals: a candidate list and any cost weight, the odd ones included.
  if (auto candidates = qel::ir::parse_proposal_list(proposal); candidates && candidates->size() <= 64) {
    static constexpr double kWeights[] = {0.2, 0.0, 1.0, -1.0, 1e308, NAN, INFINITY, -INFINITY};
    qel::verify::ScoringConfig config;
    config.cost_weight = kWeights[knob % 8];
    std::optional<qel::verify::ToolSet> set;
    if (tools) set.emplace(tools->begin(), tools->end());
    const auto ranked = qel::verify::rank_scored_proposals(config, *candidates, nullptr, set ? &*set : nullptr, nullptr);
    check(ranked.size() == candidates->size());
    auto out = json::parse(qel::verify::scored_proposals_to_json(ranked));
    check(out && out->is_array() && out->get_array()->size() == ranked.size());
  }
  return 0;
}
