#pragma once
// The choice of a small local model for small tasks (classification): the
// first model of the Qwen3 ladder, from the preferred one upwards and then
// downwards, that is downloaded (its folder holds "model.gguf") and fits the
// host's model budget. The download state is read from disk on every call.
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/inference/models/host.hpp"
#include "qel/inference/models/models.hpp"

namespace qel::inference {

// The preferred name when nothing on the ladder is acceptable (the caller
// downloads or fails to load it).
std::string pick_small_model(uint64_t budget_mb, std::string_view preferred, const LocalModelTable& table);

// pick_small_model with the host's budget and "Qwen3-0.6B"; emits the debug
// event "routed small task (classify)" (target qel_inference::router).
std::string route_small_task(const HostInfo& host, const LocalModelTable& table);

}  // namespace qel::inference
