/*
 * Estimates from total memory and usable CPUs which model a machine can run and how long a context
 * to give it. The probe reads the system, then hands plain text and a count to a function that
 * does the arithmetic. There the memory yields a budget, the budget a model name, and the name a
 * cost row that sizes the context.
 */
#include "qel/inference/models/host.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>
#include <thread>

#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace {

uint64_t to_u64_saturating(double d) {
  // The negated test also catches NaN, which a cast could not convert.
  if (!(d > 0)) return 0;
  // The literal rounds to 2^64 as a double, so everything below it fits the cast.
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// An unsigned decimal with at most one leading '+'.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: 1844674407370955161 may take a final 5, giving
    // UINT64_MAX, but not a 6.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::optional<uint64_t> mem_total_kib(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 9 && line.starts_with("MemTotal:")) {
      // Split on white space; the second part is the number.
      std::vector<std::string_view> parts;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t b = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > b) parts.push_back(line.substr(b, i - b));
      }
      uint64_t v = 0;
      // A malformed total does not end the search; later lines are still tried.
      if (parts.size() >= 2 && parse_u64(parts[1], v)) return v;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

struct ModelCost {
  std::string_view name;
  double weight_mb;
  double per_1k_tokens_mb;
};
// Names must match those recommended_model_for returns, or host_from_meminfo silently keeps its
// default cost.
constexpr ModelCost kCosts[] = {{"Qwen3-0.6B", 650, 0.1}, {"Qwen3-1.7B", 1800, 0.3}, {"Qwen3-4B", 2500, 0.5},
                                {"Qwen3-8B", 4900, 1.0},  {"Qwen3-30B-A3B", 17000, 1.5}};

}  // namespace

uint64_t model_budget_for(uint64_t total_memory_mb) {
  uint64_t share = to_u64_saturating(static_cast<double>(total_memory_mb) * 0.6);
  // Comparing first keeps the unsigned subtraction from wrapping. For 16384 MB the share is 9830
  // and the budget 9130, which selects Qwen3-8B.
  return share > 700 ? share - 700 : 0;
}

std::string recommended_model_for(uint64_t budget) {
  if (budget >= 17000) return "Qwen3-30B-A3B";
  if (budget >= 4900) return "Qwen3-8B";
  if (budget >= 2500) return "Qwen3-4B";
  if (budget >= 1800) return "Qwen3-1.7B";
  return "Qwen3-0.6B";
}

HostInfo host_from_meminfo(std::string_view meminfo, uint64_t cpu_count) {
  HostInfo h;
  h.cpu_count = cpu_count ? cpu_count : 1;
  auto kib = mem_total_kib(meminfo);
  h.total_memory_mb = kib ? *kib / 1024 : 8192;
  h.model_budget_mb = model_budget_for(h.total_memory_mb);
  h.recommended_model = recommended_model_for(h.model_budget_mb);
  ModelCost cost{"", 650, 0.1};
  for (const auto& c : kCosts) {
    if (c.name == h.recommended_model) cost = c;
  }
  double total = static_cast<double>(h.total_memory_mb);
  double free_mb = std::max(0.0, total - cost.weight_mb);
  free_mb = std::max(0.0, free_mb - 1024);
  // With 1675 MB, 650 for weights and 1024 held back leave 1 MB, or 10000 tokens at 0.1 MB per
  // thousand.
  uint64_t tokens = to_u64_saturating(free_mb / cost.per_1k_tokens_mb * 1000);
  h.recommended_context_tokens = std::clamp<uint64_t>(tokens, 2048, 131072);
  return h;
}

HostInfo probe_host() {
  auto text = read_whole_file("/proc/meminfo");
  uint64_t cpus = 1;
  cpu_set_t set;
  // The affinity mask counts only CPUs this process may run on.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<uint64_t>(CPU_COUNT(&set));
  } else if (unsigned n = std::thread::hardware_concurrency()) {
    cpus = n;
  }
  return host_from_meminfo(text ? std::string_view(*text) : std::string_view(), cpus);
}

}  // namespace qel::inference
