#pragma once
// Circuit breakers (one per model id: repeated failures stop routing to a
// model, a cooldown passes, one trial call goes through, success closes it)
// and benchmark priors (quality estimates for models never called, read from
// benchmark_priors.json files at engine construction).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/inference/models/outcome_tracker.hpp"

namespace qel::inference {

enum class BreakerState : uint8_t { Closed, Open, HalfOpen };

struct CircuitBreaker {
  uint64_t cooldown_secs = 300;
  uint64_t opened_at = 0;
  uint32_t consecutive_failures = 0;
  uint32_t failure_threshold = 3;
  uint32_t trips = 0;
  BreakerState state = BreakerState::Closed;
  // When a half-open trial was let through but never recorded (its model was
  // not chosen): after another cooldown the trial may be given again.
  uint64_t half_opened_at = 0;

  bool allow(uint64_t now);
  void record_failure(uint64_t now);
  void record_success();
};

// The set of breakers shared by the router and the engine. Every operation
// takes the set's own mutex briefly; events are emitted under it.
class CircuitBreakers {
 public:
  using Clock = std::function<uint64_t()>;  // whole seconds since the epoch
  explicit CircuitBreakers(Clock clock = unix_now_secs, uint64_t cooldown_secs = 300, uint32_t failure_threshold = 3)
      : clock_(std::move(clock)), cooldown_secs_(cooldown_secs), failure_threshold_(failure_threshold) {}

  // get_or_insert + allow, under the mutex.
  bool allow(const std::string& model_id);
  void record_success(const std::string& model_id);
  void record_failure(const std::string& model_id);
  // A copy of one breaker, if it exists.
  std::optional<CircuitBreaker> snapshot(const std::string& model_id) const;

 private:
  CircuitBreaker& get_or_insert(const std::string& model_id);  // mu_ held

  Clock clock_;
  uint64_t cooldown_secs_;
  uint32_t failure_threshold_;
  mutable std::mutex mu_;
  std::map<std::string, CircuitBreaker, std::less<>> breakers_;  // guarded by mu_
};

struct BenchmarkPrior {
  double overall_score = 0;
  std::optional<double> avg_latency_ms;
  std::map<std::string, double> task_scores;     // task text -> mean score (cases clamped to [0, 1])
  std::map<std::string, double> task_latencies;  // task text -> mean latency (cases raised to >= 1)
};

// <models_dir>/benchmark_priors.json, <parent>/benchmark_priors.json,
// $QEL_BENCHMARK_PRIORS_PATH — without duplicates.
std::vector<std::filesystem::path> benchmark_prior_paths(const std::filesystem::path& models_dir);
// A missing file gives an empty map; unreadable or unparseable gives the error text.
std::expected<std::map<std::string, BenchmarkPrior>, std::string> load_benchmark_file(const std::filesystem::path& path);
// Applies one file's priors: a profile with recorded calls is never replaced.
void set_benchmark_prior(OutcomeTracker& tracker, const std::map<std::string, BenchmarkPrior>& priors);

}  // namespace qel::inference
