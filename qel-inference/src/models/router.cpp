/*
 * Chooses a downloaded local model that fits a memory budget. A preferred name is tried first,
 * then the ladder from that name onward, then the steps before it.
 */
#include "qel/inference/models/router.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "qel/base/log.hpp"

namespace qel::inference {

namespace {

// The order matters: pick_small_model searches to the right before it turns left.
constexpr std::array<std::string_view, 5> kLadder = {"Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B",
                                                     "Qwen3-30B-A3B"};

bool acceptable(std::string_view name, uint64_t budget_mb, const LocalModelTable& table) {
  for (const LocalModelSpec& m : table.models) {
    if (m.name != name) continue;  // only the first entry of a name counts
    std::error_code ec;
    const bool downloaded = std::filesystem::exists(table.models_dir / m.name / "model.gguf", ec);
    return downloaded && m.quantized_size_mb <= budget_mb;
  }
  return false;
}

}  // namespace

std::string pick_small_model(uint64_t budget_mb, std::string_view preferred, const LocalModelTable& table) {
  if (acceptable(preferred, budget_mb, table)) return std::string(preferred);
  // A preferred name outside the ladder leaves start at 0, so the whole ladder is tried.
  size_t start = 0;
  for (size_t i = 0; i < kLadder.size(); ++i) {
    if (kLadder[i] == preferred) start = i;
  }
  for (size_t i = start; i < kLadder.size(); ++i) {
    if (acceptable(kLadder[i], budget_mb, table)) return std::string(kLadder[i]);
  }
  // The test decrements after comparing, so start 2 visits 1 and 0, and start 0 visits nothing.
  for (size_t i = start; i-- > 0;) {
    if (acceptable(kLadder[i], budget_mb, table)) return std::string(kLadder[i]);
  }
  // Nothing qualified, so the returned model may be absent or over budget.
  return std::string(preferred);
}

std::string route_small_task(const HostInfo& host, const LocalModelTable& table) {
  std::string chosen = pick_small_model(host.model_budget_mb, "Qwen3-0.6B", table);
  QEL_DEBUG("qel_inference::router", "routed small task (classify)", {"selected", chosen});
  return chosen;
}

}  // namespace qel::inference
