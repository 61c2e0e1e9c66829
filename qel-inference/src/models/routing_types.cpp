/*
 * Small helpers for the routing types: names for enum values, the task a complexity maps to, new
 * profiles, lookup of a profile's task statistics, and the current time in seconds.
 */
#include "qel/inference/models/routing_types.hpp"

#include <chrono>

namespace qel::inference {

// The enum value is the index, so the names must stay in the order of the enumerators, and a new
// enumerator needs its entry here.
std::string_view reason_name(TaskComplexity c) noexcept {
  static constexpr std::string_view n[] = {"Simple", "Medium", "Code", "Complex"};
  return n[static_cast<size_t>(c)];
}

std::string_view reason_name(RoutingStrategy s) noexcept {
  static constexpr std::string_view n[] = {"SchemaBased", "ProfileBased", "Exploration", "Explicit"};
  return n[static_cast<size_t>(s)];
}

TaskType task_for(TaskComplexity c) noexcept {
  switch (c) {
    case TaskComplexity::Code: return TaskType::Code;
    case TaskComplexity::Complex: return TaskType::Reasoning;
    // Simple and Medium both end up here.
    default: return TaskType::Generate;
  }
}

ModelProfile ModelProfile::fresh(std::string model_id, uint64_t now_secs) {
  ModelProfile p;
  p.model_id = std::move(model_id);
  p.updated_at = now_secs;
  return p;
}

// The returned pointer refers into task_stats and lasts only as long as that entry does.
const TaskStats* ModelProfile::stats_for(TaskType t) const {
  auto it = task_stats.find(std::string(json::enum_name(t)));
  return it == task_stats.end() ? nullptr : &it->second;
}

uint64_t unix_now_secs() noexcept {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace qel::inference
