#include "qel/multi/agent.hpp"

#include "qel/base/text.hpp"

namespace qel::multi {

AgentOutput failed_output(std::string name, std::string error, double duration_ms) {
  AgentOutput out;
  out.name = std::move(name);
  out.duration_ms = duration_ms;
  out.error = std::move(error);
  return out;
}

std::expected<AgentSpec, json::Error> parse_agent_spec(std::string_view text) {
  return json::from_str<AgentSpec>(text);
}

std::expected<std::vector<AgentSpec>, json::Error> parse_agent_specs(std::string_view text) {
  return json::from_str<std::vector<AgentSpec>>(text);
}

std::expected<AgentOutput, json::Error> parse_agent_output(std::string_view text) {
  return json::from_str<AgentOutput>(text);
}

std::string to_json(const AgentSpec& spec) { return json::to_string(spec); }
std::string to_json(const AgentOutput& output) { return json::to_string(output); }

std::string_view cut_answer(std::string_view answer, std::size_t max_bytes) noexcept {
  return text::truncate_to_boundary(answer, max_bytes);
}

}  // namespace qel::multi
