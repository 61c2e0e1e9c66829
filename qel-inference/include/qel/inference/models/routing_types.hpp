/*
 * Plain value types for model routing, compared member by member and tied to JSON by a static
 * json_fields list that pairs each stored name with a member pointer. A complexity leads through
 * task_for to a task, and a RoutingDecision carries both along with the chosen model. A
 * ModelProfile begins with fresh, and stats_for narrows it to one task. The structs hold no lock,
 * so whoever shares one between threads has to guard it.
 */
#pragma once
// The records routing exchanges with the rest of the system: the labels of a
// decision (TaskType, TaskComplexity, RoutingStrategy), the decision itself,
// and the per-model outcome statistics routing learns from (ModelProfile with
// its per-task TaskStats, kept in outcome_profiles.json).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"

namespace qel::inference {

enum class TaskType : uint8_t { Generate, Embed, Classify, Code, Reasoning };
// The texts stand in enumerator order, so a new enumerator needs its text at the same position.
// Changing a text changes what stored records must contain.
QEL_JSON_ENUM(TaskType, "generate", "embed", "classify", "code", "reasoning")

enum class TaskComplexity : uint8_t { Simple, Medium, Code, Complex };
QEL_JSON_ENUM(TaskComplexity, "simple", "medium", "code", "complex")

enum class RoutingStrategy : uint8_t { SchemaBased, ProfileBased, Exploration, Explicit };
QEL_JSON_ENUM(RoutingStrategy, "schema_based", "profile_based", "exploration", "explicit")

// The capitalised names of reason texts: "Simple", "ProfileBased", ...
std::string_view reason_name(TaskComplexity c) noexcept;
// Not the JSON text: ProfileBased reads "ProfileBased" here but "profile_based" in a record.
std::string_view reason_name(RoutingStrategy s) noexcept;
// Simple and Medium route as Generate, Code as Code, Complex as Reasoning.
TaskType task_for(TaskComplexity c) noexcept;

// Built from a model_id alone, a decision reads as Generate, Simple and SchemaBased, because empty
// braces give an enum its first enumerator; set the labels explicitly where they matter.
struct RoutingDecision {
  std::string model_id;
  std::string model_name{};
  TaskType task{};
  TaskComplexity complexity{};
  std::string reason{};
  RoutingStrategy strategy{};
  double predicted_quality = 0.5;
  std::vector<std::string> fallbacks{};
  uint64_t context_length = 0;
  bool needs_compaction = false;

  // A member added to the struct but not listed here is still compared by operator== yet is left
  // out of the JSON.
  static auto json_fields() {
    using D = RoutingDecision;
    return json::record<D>("RoutingDecision", json::field("model_id", &D::model_id),
                           json::field("model_name", &D::model_name), json::field("task", &D::task),
                           json::field("complexity", &D::complexity), json::field("reason", &D::reason),
                           json::field("strategy", &D::strategy),
                           json::field("predicted_quality", &D::predicted_quality),
                           json::field("fallbacks", &D::fallbacks),
                           json::field("context_length", &D::context_length),
                           json::field("needs_compaction", &D::needs_compaction));
  }
  friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

struct TaskStats {
  uint64_t calls = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;
  double avg_latency_ms = 0.0;
  // Starts at 0.0, unlike the model-wide 0.5, so check calls first: zero with no calls means no
  // data, not poor quality.
  double ema_quality = 0.0;
  static auto json_fields() {
    using T = TaskStats;
    return json::record<T>("TaskStats", json::field("calls", &T::calls), json::field("successes", &T::successes),
                           json::field("failures", &T::failures), json::field("avg_latency_ms", &T::avg_latency_ms),
                           json::field("ema_quality", &T::ema_quality));
  }
  friend bool operator==(const TaskStats&, const TaskStats&) = default;
};

struct ModelProfile {
  std::string model_id;
  uint64_t total_calls = 0;
  uint64_t success_count = 0;
  uint64_t fail_count = 0;
  // A sum over calls, whereas TaskStats keeps a mean; the two cannot be compared directly.
  uint64_t total_latency_ms = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  // Keyed by text rather than by TaskType, so the key spelling must stay stable across saved
  // profiles.
  std::map<std::string, TaskStats> task_stats{};
  double ema_quality = 0.5;
  double quality_per_1k_tokens = 0.0;
  uint64_t updated_at = 0;

  static auto json_fields() {
    using P = ModelProfile;
    return json::record<P>(
        "ModelProfile", json::field("model_id", &P::model_id), json::field("total_calls", &P::total_calls),
        json::field("success_count", &P::success_count), json::field("fail_count", &P::fail_count),
        json::field("total_latency_ms", &P::total_latency_ms),
        json::field("total_input_tokens", &P::total_input_tokens).or_default(),
        json::field("total_output_tokens", &P::total_output_tokens).or_default(),
        json::field("task_stats", &P::task_stats), json::field("ema_quality", &P::ema_quality),
        json::field("quality_per_1k_tokens", &P::quality_per_1k_tokens).or_default(),
        json::field("updated_at", &P::updated_at));
  }
  // Includes updated_at and compares doubles exactly, so two profiles with equal counters but
  // different times are unequal.
  friend bool operator==(const ModelProfile&, const ModelProfile&) = default;

  // A fresh profile: counters 0, no tasks, ema_quality 0.5, updated_at = now_secs.
  static ModelProfile fresh(std::string model_id, uint64_t now_secs);
  // Returns a pointer rather than a reference, so test it for null before use: a fresh profile has
  // no task entries.
  const TaskStats* stats_for(TaskType t) const;
};

// Whole seconds since the UNIX epoch; 0 when the clock reads earlier.
uint64_t unix_now_secs() noexcept;

}  // namespace qel::inference
