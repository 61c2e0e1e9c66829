#pragma once
// The host probe: total memory, the share a local model may use, the largest
// built-in Qwen3 model that fits it, and the context the rest can hold.
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::inference {

struct HostInfo {
  std::string os = "linux";
  std::string arch = "x86_64";
  uint64_t cpu_count = 1;
  uint64_t total_memory_mb = 8192;
  uint64_t model_budget_mb = 0;
  std::string recommended_model;
  uint64_t recommended_context_tokens = 2048;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// Reads /proc/meminfo and the usable processor count; cannot fail.
HostInfo probe_host();
// The facts for a given /proc/meminfo text (8192 MiB when it has no usable
// MemTotal line) and processor count.
HostInfo host_from_meminfo(std::string_view meminfo, uint64_t cpu_count);
// total × 0.6 − 700, floored at 0.
uint64_t model_budget_for(uint64_t total_memory_mb);
std::string recommended_model_for(uint64_t budget_mb);

}  // namespace qel::inference
