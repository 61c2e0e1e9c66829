#include "qel/verify/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "walk.hpp"

namespace qel::verify {
namespace {

void add(std::vector<VerificationIssue>& issues, std::string action_id, Severity s, std::string message) {
  issues.push_back(VerificationIssue{std::move(action_id), s, std::move(message)});
}

// Tool calls that name a tool and share the tool and the (key-sorted)
// parameters: twice is a warning, three times or more an error.
void check_repeated_calls(const ir::ActionProposal& p, std::vector<VerificationIssue>& issues) {
  std::unordered_map<std::string, std::size_t> slot;
  std::vector<std::pair<std::string_view, std::size_t>> counts;  // signature, count; first-seen order
  for (const ir::Action& a : p.actions) {
    if (a.type != ir::ActionType::tool_call || !a.tool) continue;
    std::string signature = *a.tool + ":" + json::to_string(a.parameters);
    auto [it, fresh] = slot.try_emplace(std::move(signature), counts.size());
    if (fresh) {
      counts.emplace_back(it->first, 1);
    } else {
      ++counts[it->second].second;
    }
  }
  for (const auto& [signature, count] : counts) {
    if (count < 2) continue;
    // The tool name is read back from the signature, so a name holding a
    // colon is reported up to its first colon.
    const std::string_view tool = signature.substr(0, signature.find(':'));
    if (count >= 3) {
      add(issues, std::string(kProposalSubject), Severity::error,
          fmt::format("repeated identical tool call: {} ({}x) \u2014 likely loop", tool, count));
    } else {
      add(issues, std::string(kProposalSubject), Severity::warning,
          fmt::format("duplicate tool call: {} ({}x)", tool, count));
    }
  }
}

void check_action(const ir::Action& a, const State& state, const ToolSet* tools,
                  std::vector<VerificationIssue>& issues) {
  const ir::MapStateView view(state);
  for (const ir::Precondition& pre : a.preconditions) {
    if (auto failure = ir::evaluate_precondition(pre, view)) {
      add(issues, a.id, Severity::error, "precondition will fail: " + *failure);
    }
  }
  for (const std::string& key : a.state_dependencies) {
    if (!state.contains(key)) {
      add(issues, a.id, Severity::error, fmt::format("state dependency '{}' not available at this point", key));
    }
  }
  if (a.type == ir::ActionType::tool_call) {
    if (!a.tool) {
      add(issues, a.id, Severity::error, "tool_call action has no tool specified");
    } else if (tools && !tools->contains(*a.tool)) {
      add(issues, a.id, Severity::error, fmt::format("tool '{}' is not registered", *a.tool));
    }
  }
}

// Pairs of writers of one key where neither lists the key among its
// dependencies. The dependencies of an id are those of the last action
// carrying it; writers are taken per action, once per key, in proposal order.
// All pairs are counted; the first kMaxListedConflicts are listed.
void find_conflicts(const ir::ActionProposal& p, std::vector<WriteConflict>& conflicts, std::uint64_t& count) {
  const auto& actions = p.actions;
  std::map<std::string_view, std::vector<std::size_t>> writers;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const ir::Action& a = actions[i];
    const std::string* k = ir::explicit_write_key(a);
    if (k && !a.expected_effects.contains(*k)) writers[*k].push_back(i);
    for (const auto& [key, value] : a.expected_effects) writers[key].push_back(i);
  }

  std::unordered_map<std::string_view, std::size_t> owner;  // id -> last action with it
  for (std::size_t i = 0; i < actions.size(); ++i) owner[actions[i].id] = i;
  // Sorted dependency lists, built only for the owners that are asked about.
  std::unordered_map<std::size_t, std::vector<std::string_view>> sorted_deps;
  auto declares = [&](std::size_t writer, std::string_view key) {
    const std::size_t o = owner.at(actions[writer].id);
    auto [it, fresh] = sorted_deps.try_emplace(o);
    if (fresh) {
      it->second.assign(actions[o].state_dependencies.begin(), actions[o].state_dependencies.end());
      std::sort(it->second.begin(), it->second.end());
    }
    return std::binary_search(it->second.begin(), it->second.end(), key);
  };

  std::vector<std::size_t> silent;
  for (const auto& [key, list] : writers) {
    if (list.size() < 2) continue;
    silent.clear();
    for (std::size_t w : list) {
      if (!declares(w, key)) silent.push_back(w);
    }
    const std::uint64_t s = silent.size();
    count += s < 2 ? 0 : s * (s - 1) / 2;
    for (std::size_t i = 0; i < silent.size() && conflicts.size() < kMaxListedConflicts; ++i) {
      for (std::size_t j = i + 1; j < silent.size() && conflicts.size() < kMaxListedConflicts; ++j) {
        conflicts.push_back(WriteConflict{actions[silent[i]].id, actions[silent[j]].id, std::string(key)});
      }
    }
  }
}

}  // namespace

VerificationResult check_proposal(const ir::ActionProposal& proposal, const State* initial_state,
                                  const ToolSet* registered_tools, std::size_t max_actions) {
  VerificationResult r;
  if (initial_state) r.simulated_state = *initial_state;
  const auto& actions = proposal.actions;

  if (actions.size() > max_actions) {
    add(r.issues, actions.front().id, Severity::warning,
        fmt::format("excessive actions: {} (limit {})", actions.size(), max_actions));
  }
  check_repeated_calls(proposal, r.issues);

  const ir::ExecutionLevels levels = ir::ProposalDag::build(actions);
  r.execution_levels.reserve(levels.size());
  for (const auto& level : levels) {
    auto& ids = r.execution_levels.emplace_back();
    ids.reserve(level.size());
    for (std::size_t i : level) ids.push_back(actions[i].id);
  }

  detail::walk(proposal, levels, r.simulated_state,
               [&](const ir::Action& a) { check_action(a, r.simulated_state, registered_tools, r.issues); });

  find_conflicts(proposal, r.conflicts, r.conflict_count);
  for (const WriteConflict& c : r.conflicts) {
    add(r.issues, c.first, Severity::warning,
        fmt::format("write conflict on '{}' with action {} (no dependency declared)", c.key, c.second));
  }
  if (const std::uint64_t left_out = r.conflicts_left_out(); left_out > 0) {
    add(r.issues, std::string(kProposalSubject), Severity::warning,
        fmt::format("{} further write conflicts not listed ({} in all)", left_out, r.conflict_count));
  }

  r.valid = std::none_of(r.issues.begin(), r.issues.end(),
                         [](const VerificationIssue& i) { return i.severity == Severity::error; });
  return r;
}

json::Value to_value(const VerificationResult& result, ResultForm form) {
  json::Object out;
  json::Array issues;
  issues.reserve(result.issues.size());
  for (const VerificationIssue& i : result.issues) {
    issues.emplace_back(json::Object{{"action_id", i.action_id},
                                     {"message", i.message},
                                     {"severity", std::string(json::enum_name(i.severity))}});
  }
  out.emplace("issues", std::move(issues));
  out.emplace("simulated_state", result.simulated_state);
  out.emplace("valid", result.valid);
  if (form == ResultForm::full) {
    json::Array conflicts;
    for (const WriteConflict& c : result.conflicts) conflicts.emplace_back(json::Array{c.first, c.second, c.key});
    out.emplace("conflicts", std::move(conflicts));
    json::Array levels;
    for (const auto& level : result.execution_levels) {
      json::Array ids(level.begin(), level.end());
      levels.emplace_back(std::move(ids));
    }
    out.emplace("execution_levels", std::move(levels));
  }
  return json::Value(std::move(out));
}

std::string to_json(const VerificationResult& result, ResultForm form) {
  return json::to_string(to_value(result, form));
}

}  // namespace qel::verify
