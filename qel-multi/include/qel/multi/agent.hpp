#pragma once
// The records exchanged with one agent: the description of the agent to run
// (AgentSpec), what one run returns (AgentOutput) and its optional usage
// account (TokenAccounting). Plain values, copied freely; their JSON forms are
// what the agent function receives and returns.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/ir/outcome.hpp"

namespace qel::multi {

struct AgentSpec {
  std::string name;
  std::string system_prompt;
  std::vector<std::string> tools;  // registered on the agent's runtime, in this order
  uint32_t max_turns = 0;
  std::map<std::string, json::Value> metadata;
  bool cache_control = false;

  static auto json_fields() {
    return json::record<AgentSpec>(
        "AgentSpec", json::field("name", &AgentSpec::name), json::field("system_prompt", &AgentSpec::system_prompt),
        json::field("tools", &AgentSpec::tools), json::field("max_turns", &AgentSpec::max_turns),
        json::field("metadata", &AgentSpec::metadata),
        json::field("cache_control", &AgentSpec::cache_control).or_default());
  }
  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

struct TokenAccounting {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0.0;

  static auto json_fields() {
    return json::record<TokenAccounting>(
        "TokenAccounting", json::field("input_tokens", &TokenAccounting::input_tokens).or_default(),
        json::field("output_tokens", &TokenAccounting::output_tokens).or_default(),
        json::field("cost_usd", &TokenAccounting::cost_usd).or_default());
  }
  friend bool operator==(const TokenAccounting&, const TokenAccounting&) = default;
};

struct AgentOutput {
  std::string name;
  std::string answer;
  uint32_t turns = 0;
  uint32_t tool_calls = 0;
  double duration_ms = 0.0;
  std::optional<std::string> error;         // written as null when absent
  std::optional<ir::AgentOutcome> outcome;  // left out when absent
  std::optional<TokenAccounting> tokens;    // left out when absent

  static auto json_fields() {
    return json::record<AgentOutput>(
        "AgentOutput", json::field("name", &AgentOutput::name), json::field("answer", &AgentOutput::answer),
        json::field("turns", &AgentOutput::turns), json::field("tool_calls", &AgentOutput::tool_calls),
        json::field("duration_ms", &AgentOutput::duration_ms), json::field("error", &AgentOutput::error),
        json::field("outcome", &AgentOutput::outcome).skip_if_none(),
        json::field("tokens", &AgentOutput::tokens).skip_if_none());
  }
  friend bool operator==(const AgentOutput&, const AgentOutput&) = default;
};

// The output the patterns combine: no error and a non-empty answer (tested as
// it stands: blanks count as an answer, an empty error text as an error).
inline bool is_successful(const AgentOutput& o) { return !o.error.has_value() && !o.answer.empty(); }

// The output a pattern records for an agent call that produced none.
AgentOutput failed_output(std::string name, std::string error, double duration_ms = 0.0);

std::expected<AgentSpec, json::Error> parse_agent_spec(std::string_view text);
std::expected<std::vector<AgentSpec>, json::Error> parse_agent_specs(std::string_view text);
std::expected<AgentOutput, json::Error> parse_agent_output(std::string_view text);
// Compact JSON text; cannot fail.
std::string to_json(const AgentSpec& spec);
std::string to_json(const AgentOutput& output);

// The longest prefix of at most max_bytes bytes that ends on a UTF-8
// character boundary: how answers are cut into prompts and findings.
std::string_view cut_answer(std::string_view answer, std::size_t max_bytes) noexcept;

}  // namespace qel::multi
