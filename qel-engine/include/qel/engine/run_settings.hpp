#pragma once
// Settings of proposal runs that a Runtime holds for the executor. The Runtime
// is built with none of them set apart from ReplanConfig's defaults; the
// executor gives them their meaning.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace qel::engine {

// Limits on one run; a limit that is absent does not apply.
struct CostBudget {
  std::optional<double> max_total_duration_ms{};        // running sum of result durations
  std::optional<std::uint32_t> max_tool_calls{};        // succeeded tool_call actions
  std::optional<std::uint32_t> max_actions_executed{};  // results that were not skipped
};

// Which tools and state keys actions may touch, and how many actions one
// proposal may have. Names are matched exactly.
struct Capabilities {
  std::optional<std::uint32_t> max_actions{};
  std::unordered_set<std::string> allowed_tools{};       // empty: every tool not denied
  std::unordered_set<std::string> denied_tools{};        // wins over allowed_tools
  std::unordered_set<std::string> allowed_state_keys{};  // empty: every key
};

// Replanning after failed actions; max_replans 0 turns it off.
struct ReplanConfig {
  std::uint64_t delay_ms = 0;     // pause before each replan request
  std::uint32_t max_replans = 0;  // most replan attempts per execution
  bool verify = true;             // check every replacement proposal before running it
  friend bool operator==(const ReplanConfig&, const ReplanConfig&) = default;
};

}  // namespace qel::engine
