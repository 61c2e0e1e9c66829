#include "qel/ir/dag.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace qel::ir {

const std::string* explicit_write_key(const Action& action) {
  if (action.type != ActionType::state_write) return nullptr;
  auto it = action.parameters.find("key");
  if (it == action.parameters.end()) return nullptr;
  return it->second.get_string();
}

// Taking, pass after pass, every action whose predecessors are all done puts
// each action on the level one past the deepest of its predecessors (the
// longest path to it). Since every predecessor has a lower position, that
// depth is computed in one pass in proposal order; and since only the deepest
// predecessor matters, the earlier explicit writers of a key collapse into the
// deepest level among them, so no predecessor sets are built.
ExecutionLevels ProposalDag::build(std::span<const Action> actions) {
  // Last writer of each key in the whole proposal.
  std::unordered_map<std::string_view, std::size_t> last_writer;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (const std::string* k = explicit_write_key(actions[i])) last_writer[*k] = i;
    for (const auto& [key, value] : actions[i].expected_effects) last_writer[key] = i;
  }

  std::vector<std::size_t> level(actions.size(), 0);
  // Deepest level so far among the explicit writers of each key.
  std::unordered_map<std::string_view, std::size_t> explicit_depth;
  std::size_t depth_count = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    std::size_t lv = 0;
    for (const std::string& dep : a.state_dependencies) {
      auto it = last_writer.find(dep);
      if (it != last_writer.end() && it->second < i) lv = std::max(lv, level[it->second] + 1);
    }
    const std::string* k = explicit_write_key(a);
    if (k) {
      auto it = explicit_depth.find(*k);
      if (it != explicit_depth.end()) lv = std::max(lv, it->second + 1);
    }
    level[i] = lv;
    if (k) {
      auto [it, fresh] = explicit_depth.try_emplace(*k, lv);
      if (!fresh) it->second = std::max(it->second, lv);
    }
    depth_count = std::max(depth_count, lv + 1);
  }

  ExecutionLevels levels(depth_count);
  for (std::size_t i = 0; i < actions.size(); ++i) levels[level[i]].push_back(i);
  return levels;
}

}  // namespace qel::ir
