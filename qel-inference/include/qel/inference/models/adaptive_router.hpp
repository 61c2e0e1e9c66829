#pragma once
// The adaptive router: chooses the model for a prompt that names none. It
// classifies the prompt, keeps the registered models that pass the candidate
// gates (capabilities, availability, memory, limits, rate-limit marks, circuit
// breakers), prefers proven local or hosted frontier models for interactive
// work, scores each candidate from its schema, profile and priors, draws one
// by Thompson sampling and orders the rest as fallbacks. Routing never fails:
// without candidates it falls back to fixed cold-start rules.
//
// Any number of routing calls may run at once; each holds read access to the
// registry and the tracker for its duration. Random draws come from the
// calling thread's generator unless the caller passes one (tests seed it);
// the breakers' clock is injectable through CircuitBreakers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/inference/models/host.hpp"
#include "qel/inference/models/outcome_tracker.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/models/routing_ext.hpp"
#include "qel/inference/models/routing_types.hpp"
#include "qel/inference/request/params.hpp"

namespace qel::inference {

struct RouterConfig {
  std::optional<uint64_t> max_latency_p50_ms;
  std::optional<double> max_output_cost_per_1k;
  uint64_t min_profile_calls = 2;
  double prior_strength = 2.0;
  uint64_t proven_min_calls = 8;
  double proven_min_quality = 0.8;
  bool local_enabled = true;
  bool quality_first = true;
};

// What routing needs to know of the prompt's text.
struct PromptClass {
  TaskComplexity complexity = TaskComplexity::Simple;
  bool several_actions = false;  // asks for several actions (matters with tools)
};

struct RouteRequest {
  std::string_view prompt;
  uint64_t prompt_tokens = 0;  // the caller's estimate of the whole prompt; 0: unknown
  bool has_tools = false;
  bool has_images = false;
  Workload workload = Workload::Interactive;
  // The prompt classified beforehand (classify_for_routing), so that routing
  // under the statistics lock does not read the prompt; none: classified here.
  std::optional<PromptClass> classified{};
};

// Classifies the request's prompt for routing. Takes time with the prompt's
// length: callers do it before taking the statistics lock.
PromptClass classify_for_routing(const RouteRequest& req);

class AdaptiveRouter {
 public:
  AdaptiveRouter(HostInfo host, RouterConfig config,
                 std::shared_ptr<CircuitBreakers> breakers = std::make_shared<CircuitBreakers>());

  RoutingDecision route(std::string_view prompt, const UnifiedRegistry& reg, const OutcomeTracker& tracker,
                        Rng* rng = nullptr) const;
  RoutingDecision route_with_tools(std::string_view prompt, const UnifiedRegistry& reg,
                                   const OutcomeTracker& tracker, Rng* rng = nullptr) const;
  RoutingDecision route_with_vision(std::string_view prompt, bool has_tools, const UnifiedRegistry& reg,
                                    const OutcomeTracker& tracker, Rng* rng = nullptr) const;
  RoutingDecision route_with_options(const RouteRequest& req, const UnifiedRegistry& reg,
                                     const OutcomeTracker& tracker, Rng* rng = nullptr) const;

  const HostInfo& host() const noexcept { return host_; }
  const RouterConfig& config() const noexcept { return config_; }
  CircuitBreakers& breakers() const noexcept { return *breakers_; }
  const std::shared_ptr<CircuitBreakers>& shared_breakers() const noexcept { return breakers_; }

  // Schema-based score of one candidate (exposed for the scenario tables).
  double score(const ModelSchema& m, TaskType task, Workload workload, uint64_t prompt_tokens,
               const OutcomeTracker& tracker) const;

 private:
  HostInfo host_;
  RouterConfig config_;
  std::shared_ptr<CircuitBreakers> breakers_;
};

// A remote_api or proprietary source of anthropic, openai or google, not a speech model.
bool is_hosted_text_model(const ModelSchema& m);
// Whether the model may be a candidate; asks its breaker last.
bool breaker_gate(const std::vector<ModelCapability>& required, const AdaptiveRouter& router,
                  const OutcomeTracker& tracker, const ModelSchema& m);
bool is_proven_local(const RouterConfig& config, TaskType task, const OutcomeTracker& tracker, const ModelSchema& m);
// Size prior from cost.size_mb.
double size_prior(const ModelSchema& m);
// One Gamma(shape, 1) variate (Marsaglia and Tsang).
double sample_gamma(double shape, Rng& rng);

}  // namespace qel::inference
