/*
 * Small stateless helpers for the model schema: a printable protocol name, the default Ollama
 * address, linear membership tests and JSON output of a model list.
 */
#include "qel/inference/models/model_schema.hpp"

#include <algorithm>

namespace qel::inference {

std::string_view display_name(ApiProtocol p) noexcept {
  // Indexed by the enum's numeric value, so the order must match ApiProtocol's declaration.
  static constexpr std::string_view names[] = {"OpenAiCompat", "OpenAiResponses", "Anthropic", "Google",
                                               "AzureOpenAi"};
  auto i = static_cast<size_t>(p);
  // Index 4 gives "AzureOpenAi"; 5 or more gives "?".
  return i < std::size(names) ? names[i] : std::string_view("?");
}

std::string default_ollama_host() { return "http://localhost:11434"; }

bool ModelSchema::has_capability(ModelCapability c) const noexcept {
  return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
}

bool ModelSchema::has_tag(std::string_view t) const noexcept {
  return std::find(tags.begin(), tags.end(), t) != tags.end();
}

std::string write_models_json(const std::vector<ModelSchema>& models) { return json::to_string_pretty(models); }

}  // namespace qel::inference
