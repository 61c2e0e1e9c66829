/*
 * Picks a model for a prompt by filtering the registry, scoring what is left and letting a random
 * draw per model settle the choice. The route, route_with_tools and route_with_vision methods only
 * fill in a RouteRequest; route_with_options does the work. breaker_gate drops models that may not
 * be used now, score rates the rest from schema data and recorded outcomes, and the draw combines
 * that score with counted successes and failures. When nothing passes the gate, a chain of
 * cold-start fallbacks still names a model.
 */
#include "qel/inference/models/adaptive_router.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qel/base/log.hpp"
#include "qel/inference/models/classify.hpp"

namespace qel::inference {

namespace {

constexpr const char* kTarget = "qel_inference::adaptive_router";

// The first three weights add up to 1 for each workload, so they form a weighted mean of values in
// 0 to 1. local_bonus is added on top and is not part of that sum.
struct Weights {
  double quality, latency, cost, local_bonus;
};
Weights weights_for(Workload w) {
  switch (w) {
    case Workload::Batch: return {0.6, 0.15, 0.25, 0.08};
    case Workload::Background: return {0.65, 0.05, 0.3, 0.15};
    default: return {0.45, 0.4, 0.15, 0.0};
  }
}

// Falls in a straight line from 1 at 0 ms to 0 at 10000 ms and stays there; 2500 ms gives 0.75.
double latency_score(double lat) { return std::min(1.0, std::max(0.0, 1.0 - lat / 10000.0)); }

bool local_kind(const ModelSchema& m) { return m.source.runs_locally(); }

struct Scored {
  const ModelSchema* model;
  double score;
};

std::string format2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// For Complex the pointer refers to a string inside host, so host must outlive the result. The
// caller copies it into a std::string at once.
const char* cold_start_name(TaskComplexity c, const HostInfo& host) {
  switch (c) {
    case TaskComplexity::Simple: return "Qwen3-0.6B";
    case TaskComplexity::Medium: return "Qwen3-1.7B";
    case TaskComplexity::Code: return "Qwen3-4B";
    case TaskComplexity::Complex: return host.recommended_model.c_str();
  }
  return "Qwen3-0.6B";
}

bool has_all(const ModelSchema& m, const std::vector<ModelCapability>& caps) {
  for (auto c : caps) {
    if (!m.has_capability(c)) return false;
  }
  return true;
}

}  // namespace

// A quality guess from file size in MB, used until calls have been recorded. An unknown size is
// treated as 0 and gets the middle value 0.5, the same as a model of 1000 to 1999 MB.
double size_prior(const ModelSchema& m) {
  uint64_t size = m.cost.size_mb.value_or(0);
  if (size == 0) return 0.5;
  if (size < 1000) return 0.4;
  if (size < 2000) return 0.5;
  if (size < 3000) return 0.6;
  if (size < 6000) return 0.7;
  return 0.75;
}

// Both the source kind and the provider must match, so a remote model from a provider outside the
// three listed ones does not count as hosted here. Speech models are left out even when they
// match.
bool is_hosted_text_model(const ModelSchema& m) {
  auto k = m.source.kind();
  if (k != ModelSource::Kind::RemoteApi && k != ModelSource::Kind::Proprietary) return false;
  if (m.provider != "anthropic" && m.provider != "openai" && m.provider != "google") return false;
  return !m.has_capability(ModelCapability::SpeechToText) && !m.has_capability(ModelCapability::TextToSpeech);
}

// Unknown values pass: a missing size or price counts as 0, and a missing latency skips the
// latency limit. The circuit breaker is asked last, so it is consulted only for models that meet
// the other conditions.
bool breaker_gate(const std::vector<ModelCapability>& required, const AdaptiveRouter& router,
                  const OutcomeTracker& tracker, const ModelSchema& m) {
  if (!has_all(m, required)) return false;
  if (!m.available) return false;
  const bool local = local_kind(m);
  // The size must be strictly below the budget; a model of exactly the budget is refused.
  if (local && m.cost.size_mb.value_or(0) >= router.host().model_budget_mb) return false;
  const RouterConfig& cfg = router.config();
  if (cfg.max_latency_p50_ms && m.performance.latency_p50_ms && *m.performance.latency_p50_ms > *cfg.max_latency_p50_ms) {
    return false;
  }
  // Prices are stored per million tokens and the limit per thousand, hence the division: 15 per
  // million is compared as 0.015.
  if (cfg.max_output_cost_per_1k && m.cost.output_per_mtok.value_or(0.0) / 1000.0 > *cfg.max_output_cost_per_1k) {
    return false;
  }
  if (!cfg.local_enabled && local) return false;
  if (tracker.is_rate_limited(m.id)) return false;
  if (!router.breakers().allow(m.id)) {
    QEL_DEBUG(kTarget, "skipped by circuit breaker", {"model", m.id});
    return false;
  }
  return true;
}

// Good results on this task are enough, and so are good results over all calls. A model with too
// few calls on the task can therefore still qualify through its overall record.
bool is_proven_local(const RouterConfig& cfg, TaskType task, const OutcomeTracker& tracker, const ModelSchema& m) {
  if (!local_kind(m)) return false;
  const ModelProfile* p = tracker.profile(m.id);
  if (!p) return false;
  if (const TaskStats* t = p->stats_for(task)) {
    if (t->calls >= cfg.proven_min_calls && t->ema_quality >= cfg.proven_min_quality) return true;
  }
  return p->total_calls >= cfg.proven_min_calls && p->ema_quality >= cfg.proven_min_quality;
}

// Draws from a gamma distribution with scale 1 by the Marsaglia-Tsang method. The shape must be
// above 0, which the caller ensures with a floor of 0.01.
double sample_gamma(double shape, Rng& rng) {
  // The main loop needs a shape of at least 1, so a smaller one is drawn at shape + 1 and scaled
  // down. The recursion goes one level deep. For shape 0.01 the factor is u to the power 100,
  // which can underflow to 0.
  if (shape < 1.0) {
    double u = rng.next_f64();
    double g = sample_gamma(shape + 1.0, rng);
    return g * std::pow(u, 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double z, t;
    do {
      double u1 = rng.next_f64();
      double u2 = rng.next_f64();
      // Box-Muller turns two uniform numbers into one normal number. The floor on u1 keeps the
      // logarithm finite when the generator returns 0.
      z = std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(2.0 * M_PI * u2);
      t = 1.0 + c * z;
    } while (t <= 0.0);
    double v = t * t * t;
    double u = rng.next_f64();
    // This cheap test accepts without computing a logarithm; draws that miss it get the exact test
    // on the next line.
    if (u < 1.0 - 0.0331 * z * z * z * z) return d * v;
    if (std::log(u) < 0.5 * z * z + d * (1.0 - v + std::log(v))) return d * v;
  }
}

AdaptiveRouter::AdaptiveRouter(HostInfo host, RouterConfig config, std::shared_ptr<CircuitBreakers> breakers)
    : host_(std::move(host)), config_(config), breakers_(std::move(breakers)) {}

// Combines quality, latency and cost, each normally in 0 to 1, with bonuses added on top. The
// result can leave that range, so it ranks models and is clamped before it is used as a
// probability.
double AdaptiveRouter::score(const ModelSchema& m, TaskType task, Workload workload, uint64_t n_tokens,
                             const OutcomeTracker& tracker) const {
  const bool local = local_kind(m);
  const auto kind = m.source.kind();
  const double q0 = size_prior(m);
  double l0;
  if (local) {
    if (m.performance.tokens_per_second) {
      double t = *m.performance.tokens_per_second;
      if (m.has_tag("moe")) t *= kind == ModelSource::Kind::Mlx ? 0.5 : 0.1;
      // Estimates the time for 200 tokens and scores it like latency_score. At 50 tokens per
      // second that is 4000 ms and 0.6; with the moe tag the speed becomes 25 on Mlx, giving 0.2,
      // and 5 on other local kinds, giving 0.
      l0 = t > 0 ? std::min(1.0, std::max(0.0, 1.0 - (200.0 / t * 1000.0) / 10000.0)) : 0.0;
    } else {
      l0 = 0.5;
    }
  } else {
    l0 = m.performance.latency_p50_ms ? latency_score(static_cast<double>(*m.performance.latency_p50_ms)) : 0.3;
  }

  double q = q0, l = l0;
  if (const ModelProfile* p = tracker.has_profiles() ? tracker.profile(m.id) : nullptr) {
    const uint64_t n = p->total_calls, k = config_.min_profile_calls;
    const TaskStats* t = p->stats_for(task);
    double observed;
    // Latency for this very task is preferred; without it the mean over all calls stands in, with
    // 0 calls guarded against division by zero.
    if (t && (t->calls > 0 || t->avg_latency_ms > 0)) {
      observed = t->avg_latency_ms;
    } else {
      observed = n ? static_cast<double>(p->total_latency_ms) / static_cast<double>(n) : 0.0;
    }
    // With enough calls the records replace the schema guesses entirely. With no calls a profile
    // can still hold a quality value, which is used while latency stays at the guess unless the
    // task has one.
    if (n >= k && n > 0) {
      q = t ? t->ema_quality : p->ema_quality;
      l = latency_score(observed);
    } else if (n == 0) {
      q = t ? t->ema_quality : p->ema_quality;
      l = (t && t->avg_latency_ms > 0) ? latency_score(t->avg_latency_ms) : l0;
    } else {
      // In between, the records gain weight with each call. With k = 10 and n = 4 the weight is
      // 0.4, so a guess of 0.6 and a recorded 0.9 give 0.36 + 0.36 = 0.72. k cannot be 0 here, as
      // the branches above would have caught that.
      double w = static_cast<double>(n) / static_cast<double>(k);
      q = q0 * (1 - w) + w * p->ema_quality;
      l = l0 * (1 - w) + w * latency_score(observed);
    }
  }

  // Local models and those without a price keep the full 1.0. A price of 15 per million output
  // tokens gives 0.85, and 100 or more gives 0.
  double c = 1.0;
  if (!local && m.cost.output_per_mtok) c = std::min(1.0, std::max(0.0, 1.0 - *m.cost.output_per_mtok / 100.0));

  double bonus = 0.0;
  if (config_.local_enabled && local) bonus += 0.15;  // local, mlx, vllm_mlx; remote kinds get 0
  const Weights w = weights_for(workload);
  if (local) bonus += w.local_bonus;
  if (kind == ModelSource::Kind::VllmMlx) bonus += 0.2;
  if (n_tokens > 0 && m.context_length > 0) {
    // Spare context earns up to 0.1, reached at four times the prompt size; twice the size gives
    // about 0.033. A context smaller than the prompt costs 0.15.
    double r = static_cast<double>(m.context_length) / static_cast<double>(n_tokens);
    bonus += r >= 1.0 ? (std::min(r, 4.0) - 1.0) / 3.0 * 0.1 : -0.15;
  }
  return w.quality * q + w.latency * l + w.cost * c + bonus;
}

// The test for several actions runs only when tools are offered. A caller that already has this
// result can pass it in req.classified to avoid classifying again.
PromptClass classify_for_routing(const RouteRequest& req) {
  PromptClass c;
  c.complexity = classify_complexity(req.prompt);
  c.several_actions = req.has_tools && asks_for_several_actions(lower_prompt(req.prompt));
  return c;
}

RoutingDecision AdaptiveRouter::route(std::string_view prompt, const UnifiedRegistry& reg,
                                      const OutcomeTracker& tracker, Rng* rng) const {
  return route_with_options(RouteRequest{prompt}, reg, tracker, rng);
}

RoutingDecision AdaptiveRouter::route_with_tools(std::string_view prompt, const UnifiedRegistry& reg,
                                                 const OutcomeTracker& tracker, Rng* rng) const {
  RouteRequest r{prompt};
  r.has_tools = true;
  return route_with_options(r, reg, tracker, rng);
}

RoutingDecision AdaptiveRouter::route_with_vision(std::string_view prompt, bool has_tools, const UnifiedRegistry& reg,
                                                  const OutcomeTracker& tracker, Rng* rng) const {
  RouteRequest r{prompt};
  r.has_tools = has_tools;
  r.has_images = true;
  return route_with_options(r, reg, tracker, rng);
}

RoutingDecision AdaptiveRouter::route_with_options(const RouteRequest& req, const UnifiedRegistry& reg,
                                                   const OutcomeTracker& tracker, Rng* rng) const {
  RoutingDecision d;
  const PromptClass classified = req.classified ? *req.classified : classify_for_routing(req);
  d.complexity = classified.complexity;
  d.task = task_for(d.complexity);

  std::vector<ModelCapability> caps = required_capabilities(d.complexity);
  if (req.has_images) caps.push_back(ModelCapability::Vision);
  if (req.has_tools) {
    caps.push_back(ModelCapability::ToolUse);
    if (classified.several_actions) caps.push_back(ModelCapability::MultiToolCall);
  }

  const auto all = reg.list();
  std::vector<const ModelSchema*> candidates;
  for (const auto* m : all) {
    if (breaker_gate(caps, *this, tracker, *m)) candidates.push_back(m);
  }
  // If no model passes with support for several tool calls at once, that one demand is dropped and
  // the gate runs again. Tool use and vision stay required.
  if (candidates.empty()) {
    auto it = std::find(caps.begin(), caps.end(), ModelCapability::MultiToolCall);
    if (it != caps.end()) {
      caps.erase(it);
      for (const auto* m : all) {
        if (breaker_gate(caps, *this, tracker, *m)) candidates.push_back(m);
      }
    }
  }

  const std::string cx = std::string(reason_name(d.complexity));
  if (candidates.empty()) {
    d.strategy = RoutingStrategy::SchemaBased;
    d.predicted_quality = 0.5;
    // The fallbacks below do not go through breaker_gate, so they can name a model that was held
    // back by a limit or the breaker. With images, an available hosted model comes first, then the
    // first vision model in the registry's order.
    if (req.has_images) {
      const ModelSchema* pick = nullptr;
      auto vision = reg.with_capability(ModelCapability::Vision);
      for (const auto* m : vision) {
        if (m->available && is_hosted_text_model(*m)) {
          pick = m;
          break;
        }
      }
      if (!pick && !vision.empty()) pick = vision.front();
      if (pick) {
        d.model_id = pick->id;
        d.model_name = pick->name;
        d.context_length = pick->context_length;
        d.reason = cx + " task → " + pick->name + " (cold start, vision fallback)";
        return d;
      }
    }
    if (config_.quality_first) {
      // Only the needs of the complexity class are checked here, without the tool and vision
      // demands added above.
      const auto need = required_capabilities(d.complexity);
      const ModelSchema* pick = nullptr;
      double best = -1;
      for (const auto* m : all) {
        if (!m->available || !has_all(*m, need) || !is_hosted_text_model(*m)) continue;
        double p = size_prior(*m);
        if (p >= best) {  // a later model wins ties
          best = p;
          pick = m;
        }
      }
      if (pick) {
        d.model_id = pick->id;
        d.model_name = pick->name;
        d.context_length = pick->context_length;
        d.predicted_quality = best;
        d.reason = cx + " task → " + pick->name + " (quality-first cold start)";
        return d;
      }
    }
    // If the name is not registered, it also serves as the id and the context length stays 0,
    // meaning unknown.
    std::string name = cold_start_name(d.complexity, host_);
    const ModelSchema* found = reg.find_by_name(name);
    d.model_id = found ? found->id : name;
    d.model_name = name;
    d.context_length = found ? found->context_length : 0;
    d.reason = cx + " task → " + name + " (cold start, no candidates)";
    return d;
  }

  // Applies only when a hosted text model is among the candidates. Proven local models then
  // displace all others, hosted ones included; with none proven, only hosted ones remain. The
  // dropped models do not return as fallbacks.
  if (req.workload == Workload::Interactive && config_.quality_first) {
    bool any_hosted = false;
    for (const auto* m : candidates) any_hosted = any_hosted || is_hosted_text_model(*m);
    if (any_hosted) {
      std::vector<const ModelSchema*> proven, hosted;
      for (const auto* m : candidates) {
        if (is_proven_local(config_, d.task, tracker, *m)) proven.push_back(m);
        if (is_hosted_text_model(*m)) hosted.push_back(m);
      }
      candidates = proven.empty() ? std::move(hosted) : std::move(proven);
    }
  }

  std::vector<const ModelSchema*> to_score, too_small;
  if (req.prompt_tokens == 0) {
    to_score = candidates;
  } else {
    for (const auto* m : candidates) {
      // A context length of 0 means unknown and is given the benefit of the doubt.
      if (m->context_length == 0 || m->context_length >= req.prompt_tokens) {
        to_score.push_back(m);
      } else {
        too_small.push_back(m);
      }
    }
    // With no model large enough, the small ones are scored after all. Clearing the moved-from
    // list keeps them from being added to the fallbacks a second time.
    if (to_score.empty()) {
      to_score = std::move(too_small);
      too_small.clear();
      QEL_INFO(kTarget, "no model fits full prompt — compaction will be needed", {"prompt_tokens", req.prompt_tokens},
               {"candidates", to_score.size()});
    }
  }

  std::vector<Scored> scored;
  scored.reserve(to_score.size());
  for (const auto* m : to_score) scored.push_back({m, score(*m, d.task, req.workload, req.prompt_tokens, tracker)});
  // The sort is stable, so equal scores keep the registry's order. This order also decides the
  // order of the fallbacks.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  Rng& gen = rng ? *rng : thread_rng();
  double best = -std::numeric_limits<double>::infinity();
  size_t choice = 0;
  for (size_t i = 0; i < scored.size(); ++i) {
    double p = std::clamp(scored[i].score, 0.0, 1.0);
    // std::clamp lets NaN through, and it would spread into alpha and beta, so it is treated as
    // the worst score.
    if (std::isnan(scored[i].score)) p = 0.0;
    const ModelProfile* prof = tracker.profile(scored[i].model->id);
    double s = prof ? static_cast<double>(prof->success_count) : 0.0;
    double f = prof ? static_cast<double>(prof->fail_count) : 0.0;
    // The score acts as prior_strength imagined calls on top of the real ones. With strength 4, p
    // = 0.5, 6 successes and 2 failures, alpha is 8 and beta is 4, a mean of about 0.67. Few calls
    // leave a wide spread, which gives little-used models a chance to win.
    double alpha = std::max(config_.prior_strength * p + s, 0.01);
    double beta = std::max(f + config_.prior_strength * (1.0 - p), 0.01);
    double x = sample_gamma(alpha, gen);
    double y = sample_gamma(beta, gen);
    // Two gamma draws make one Beta draw. Both can underflow to 0 for tiny shapes, and 0.5 then
    // avoids dividing 0 by 0.
    double theta = (x + y) == 0.0 ? 0.5 : x / (x + y);
    if (theta > best) {  // ties keep the earlier candidate
      best = theta;
      choice = i;
    }
  }
  const ModelSchema* pick = scored[choice].model;
  const ModelProfile* prof = tracker.profile(pick->id);
  const uint64_t n = prof ? prof->total_calls : 0;
  // The label follows the same call limit as score(): with a limit of 10, no calls is SchemaBased,
  // 1 to 9 is Exploration and 10 or more is ProfileBased.
  d.strategy = n == 0 ? RoutingStrategy::SchemaBased
               : n >= config_.min_profile_calls ? RoutingStrategy::ProfileBased
                                                : RoutingStrategy::Exploration;

  // Fallbacks follow the score order, not the random draws. Models too small for the prompt come
  // last.
  for (size_t i = 0; i < scored.size(); ++i) {
    if (i != choice) d.fallbacks.push_back(scored[i].model->id);
  }
  for (const auto* m : too_small) {
    if (m != pick && std::find(d.fallbacks.begin(), d.fallbacks.end(), m->id) == d.fallbacks.end()) {
      d.fallbacks.push_back(m->id);
    }
  }
  // This is the combined score with its bonuses, not the drawn value, so it can be above 1.
  d.predicted_quality = scored[choice].score;
  d.model_id = pick->id;
  const ModelSchema* named = reg.get(pick->id);
  if (!named) named = reg.find_by_name(pick->id);
  d.model_name = named ? named->name : pick->id;
  d.context_length = named ? named->context_length : 0;
  // Both sizes must be known. A prompt of 12000 tokens on a context of 8192 sets the flag and adds
  // "12000→8192tok" to the reason.
  d.needs_compaction = req.prompt_tokens > 0 && d.context_length > 0 && req.prompt_tokens > d.context_length;
  std::string suffix;
  if (d.needs_compaction) {
    suffix = " [compaction needed: " + std::to_string(req.prompt_tokens) + "→" + std::to_string(d.context_length) + "tok]";
  }
  d.reason = cx + " task → " + d.model_name + " via " + std::string(reason_name(d.strategy)) +
             " (quality: " + format2(d.predicted_quality) + ", " + std::to_string(scored.size()) + " candidates)" + suffix;
  return d;
}

}  // namespace qel::inference
