/*
 * Decides which models may be called after repeated failures, and gives models without recorded
 * calls a starting quality from benchmark results. A caller asks CircuitBreakers whether a model
 * is allowed, makes the call, then records success or failure, which moves that model's breaker
 * between Closed, Open and HalfOpen. The breakers share one map, reached under one mutex.
 * Separately, benchmark JSON is read into priors per model, and these are imported into the
 * outcome tracker as fresh profiles.
 */
#include "qel/inference/models/routing_ext.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "qel/base/log.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "qel_inference::routing_ext";

// Used for both ways into Open. Setting opened_at anew makes a failed trial wait out a full
// cooldown again.
void open_breaker(CircuitBreaker& b, uint64_t now) {
  b.state = BreakerState::Open;
  b.opened_at = now;
  b.trips += 1;
}
}  // namespace

// Asking can change the state: the call that finds the cooldown over becomes the trial, so the
// caller should go on to make the call and record its result.
bool CircuitBreaker::allow(uint64_t now) {
  switch (state) {
    case BreakerState::Closed:
      return true;
    case BreakerState::Open: {
      // A clock that stepped back counts as no time passed, since the unsigned subtraction would
      // otherwise wrap to a huge value and end the cooldown at once.
      uint64_t elapsed = now > opened_at ? now - opened_at : 0;
      if (elapsed < cooldown_secs) return false;
      state = BreakerState::HalfOpen;
      half_opened_at = now;
      QEL_DEBUG(kTarget, "circuit breaker: Open → HalfOpen (cooldown expired)");
      return true;
    }
    case BreakerState::HalfOpen: {
      // The trial call was let through but nothing was ever recorded for it
      // (its model was passed over): offer the trial again after a cooldown
      // rather than refusing the model for the engine's whole life.
      uint64_t elapsed = now > half_opened_at ? now - half_opened_at : 0;
      if (elapsed < cooldown_secs) return false;
      half_opened_at = now;
      QEL_DEBUG(kTarget, "circuit breaker: HalfOpen trial unused, offered again");
      return true;
    }
  }
  return false;
}

// The threshold matters only while Closed. With a threshold of 3, the third failure in a row opens
// the breaker, while in HalfOpen a single one does. A failure reported while already Open raises
// the count but leaves opened_at alone, so late results don't lengthen the cooldown.
void CircuitBreaker::record_failure(uint64_t now) {
  consecutive_failures += 1;
  if (state == BreakerState::Closed) {
    if (consecutive_failures >= failure_threshold) {
      open_breaker(*this, now);
      QEL_WARN(kTarget, "circuit breaker: Closed → Open", {"failures", consecutive_failures}, {"trips", trips});
    }
  } else if (state == BreakerState::HalfOpen) {
    open_breaker(*this, now);
    QEL_WARN(kTarget, "circuit breaker: HalfOpen → Open (probe failed)");
  }
}

// A success that arrives while Open, from a call begun earlier, changes nothing: only a trial can
// close the breaker.
void CircuitBreaker::record_success() {
  if (state == BreakerState::Closed) {
    consecutive_failures = 0;
  } else if (state == BreakerState::HalfOpen) {
    state = BreakerState::Closed;
    consecutive_failures = 0;
    QEL_INFO(kTarget, "circuit breaker: HalfOpen → Closed (probe succeeded)");
  }
}

// The caller must hold mu_. A model seen for the first time gets a breaker with the limits set for
// the whole collection.
CircuitBreaker& CircuitBreakers::get_or_insert(const std::string& model_id) {
  auto it = breakers_.find(model_id);
  if (it != breakers_.end()) return it->second;
  CircuitBreaker b;
  b.cooldown_secs = cooldown_secs_;
  b.failure_threshold = failure_threshold_;
  return breakers_.emplace(model_id, b).first->second;
}

bool CircuitBreakers::allow(const std::string& model_id) {
  std::lock_guard lock(mu_);
  return get_or_insert(model_id).allow(clock_());
}

void CircuitBreakers::record_success(const std::string& model_id) {
  std::lock_guard lock(mu_);
  get_or_insert(model_id).record_success();
}

void CircuitBreakers::record_failure(const std::string& model_id) {
  std::lock_guard lock(mu_);
  get_or_insert(model_id).record_failure(clock_());
}

// Returns a copy and neither creates a breaker nor advances one: an Open breaker whose cooldown
// has passed still shows as Open until allow is called.
std::optional<CircuitBreaker> CircuitBreakers::snapshot(const std::string& model_id) const {
  std::lock_guard lock(mu_);
  auto it = breakers_.find(model_id);
  if (it == breakers_.end()) return std::nullopt;
  return it->second;
}

// Lists candidate paths without checking that they exist. For "/a/models" these are the file in
// "/a/models", the one in "/a", then the path from the environment, if set.
std::vector<fs::path> benchmark_prior_paths(const fs::path& models_dir) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    // Repeats are dropped: "/a/models/" has the parent "/a/models", so both give the same file.
    for (const auto& q : out) {
      if (q == p) return;  // compared component by component
    }
    out.push_back(std::move(p));
  };
  add(models_dir / "benchmark_priors.json");
  if (models_dir.has_parent_path() && models_dir.parent_path() != models_dir) {
    add(models_dir.parent_path() / "benchmark_priors.json");
  }
  if (const char* env = std::getenv("QEL_BENCHMARK_PRIORS_PATH")) add(fs::path(env));
  return out;
}

namespace {

// Folds category spellings into one task name; nullptr makes task_means leave the case out.
const char* task_of_category(std::string_view c) {
  if (c == "basic" || c == "vision" || c == "generate" || c == "tool_use") return "generate";
  if (c == "embed" || c == "embedding") return "embed";
  if (c == "classify" || c == "classification") return "classify";
  if (c == "code" || c == "coding") return "code";
  if (c == "analysis" || c == "reasoning") return "reasoning";
  return nullptr;
}

// Averages one field of the cases per task. Scores 0.5 for "basic" and 1.4 for "vision" both count
// as "generate": the second is clamped to 1.0 and the mean is 0.75. Latencies are raised to at
// least 1.0 instead.
std::map<std::string, double> task_means(const json::Value& cases, std::string_view key, bool scores) {
  std::map<std::string, std::pair<double, size_t>> acc;
  if (const auto* arr = cases.get_array()) {
    for (const auto& c : *arr) {
      const auto* cat = c["category"].get_string();
      auto v = c[key].get_f64();
      if (!cat || !v) continue;
      const char* task = task_of_category(*cat);
      if (!task) continue;
      double x = scores ? std::clamp(*v, 0.0, 1.0) : std::max(*v, 1.0);
      auto& a = acc[task];
      a.first += x;
      a.second += 1;
    }
  }
  std::map<std::string, double> out;
  // An entry exists only once a value was added to it, so the divisor is at least 1.
  for (auto& [t, a] : acc) out[t] = a.first / static_cast<double>(a.second);
  return out;
}

}  // namespace

std::expected<std::map<std::string, BenchmarkPrior>, std::string> load_benchmark_file(const fs::path& path) {
  std::map<std::string, BenchmarkPrior> out;
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing file is normal and gives an empty map; an error is returned only when reading or
  // parsing fails.
  if (ec || !fs::exists(st)) return out;
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(doc.error().to_string());
  std::vector<const json::Value*> entries;
  // The file may hold one result object or an array of them.
  if (doc->is_object()) {
    entries.push_back(&*doc);
  } else if (const auto* arr = doc->get_array()) {
    for (const auto& e : *arr) entries.push_back(&e);
  }
  for (const auto* e : entries) {
    const auto* id = (*e)["model_id"].get_string();
    auto score = (*e)["overall_score"].get_f64();
    if (!id || !score) continue;
    BenchmarkPrior p;
    p.overall_score = *score;
    p.avg_latency_ms = (*e)["avg_latency_ms"].get_f64();
    p.task_scores = task_means((*e)["cases"], "score", true);
    p.task_latencies = task_means((*e)["cases"], "latency_ms", false);
    // When a model id is repeated, the later entry replaces the earlier one whole.
    out.insert_or_assign(*id, std::move(p));
  }
  return out;
}

void set_benchmark_prior(OutcomeTracker& tracker, const std::map<std::string, BenchmarkPrior>& priors) {
  for (const auto& [id, prior] : priors) {
    // Real outcomes outrank benchmarks: a model with even one recorded call keeps its profile.
    if (const auto* existing = tracker.profile(id); existing && existing->total_calls != 0) continue;
    ModelProfile p = ModelProfile::fresh(id, tracker.now());
    p.ema_quality = std::clamp(prior.overall_score, 0.0, 1.0);
    for (const auto& [task, score] : prior.task_scores) {
      TaskStats t;
      auto lat = prior.task_latencies.find(task);
      // 0.0 marks a task without a measured latency; it can't be mistaken for a loaded one, as
      // task_means keeps those at 1.0 or more.
      t.avg_latency_ms = lat == prior.task_latencies.end() ? 0.0 : lat->second;
      t.ema_quality = std::clamp(score, 0.0, 1.0);
      p.task_stats[task] = t;
    }
    tracker.import_profiles({std::move(p)});
    QEL_DEBUG(kTarget, "set benchmark quality prior", {"model", id}, {"quality", prior.overall_score},
              {"task_priors", prior.task_scores.size()}, {"latency_priors", prior.task_latencies.size()});
  }
}

}  // namespace qel::inference
