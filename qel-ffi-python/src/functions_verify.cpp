// The static checks of proposals as module functions: verify, simulate,
// optimize, equivalent and rank_proposals. They touch no shared data and keep
// the interpreter lock.
#include <string>

#include "qel/base/json.hpp"
#include "qel/ffi_common/verify.hpp"
#include "qel/ir/actions.hpp"
#include "qel/verify/scoring.hpp"
#include "args.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

template <class T>
PyResult<T> or_value_error(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(PyError::value_error(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

namespace functions {

PyResult<Ref> verify(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<Text>, Opt<TextList>, Opt<U64>>(entries::kVerify, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [proposal, state, tools, max_actions] = *a;
  auto out = or_value_error(ffi_common::verify_json(proposal, view(state), tools,
                                                    max_actions.value_or(ffi_common::kDefaultMaxActions)));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_str(*out);
}

PyResult<Ref> simulate(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<Text>>(entries::kSimulate, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [proposal, state] = *a;
  auto out = or_value_error(ffi_common::simulate_json(proposal, view(state)));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_str(*out);
}

PyResult<Ref> optimize(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text>(entries::kOptimize, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto out = or_value_error(ffi_common::optimize_json(std::get<0>(*a)));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_str(*out);
}

PyResult<Ref> equivalent(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text>(entries::kEquivalent, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto out = or_value_error(ffi_common::equivalent_json(std::get<0>(*a), std::get<1>(*a)));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_bool(*out);
}

PyResult<Ref> rank_proposals(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<TextList>, Opt<F64>>(entries::kRankProposals, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [candidates_text, tools, cost_weight] = *a;
  auto candidates = ir::parse_proposal_list(candidates_text);
  if (!candidates) return std::unexpected(PyError::value_error(candidates.error().to_string()));
  std::optional<verify::ToolSet> tool_set;
  if (tools) tool_set.emplace(tools->begin(), tools->end());
  verify::ScoringConfig config;  // the fixed references and weights of ranking
  config.cost_weight = cost_weight.value_or(0.2);
  auto ranked = verify::rank_scored_proposals(config, *candidates, nullptr, tool_set ? &*tool_set : nullptr,
                                              nullptr);
  return to_py_str(verify::scored_proposals_to_json(ranked));
}

}  // namespace functions


}  // namespace qel::ffi
