// Candidate gates, circuit breakers and routing scenarios. Draws come from a
// seeded generator and the breakers' clock is a variable, so every outcome is
// reproducible.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "qel/base/log.hpp"
#include "qel/inference/models/adaptive_router.hpp"

namespace qel::inference {
namespace {

using C = ModelCapability;

// Builds an available model whose id doubles as its name. Cost and performance keep their
// defaults, so a test case sets only the value it is about.
ModelSchema model(std::string id, std::vector<C> caps, ModelSource src, std::string provider = "test") {
  ModelSchema m;
  m.id = id;
  m.name = id;
  m.provider = provider;
  m.capabilities = std::move(caps);
  m.source = std::move(src);
  m.available = true;
  m.context_length = 32768;
  return m;
}
// Local and Mlx models count as local for the gate and for the proven-local check, and RemoteApi
// models do not. A VllmMlx model scores the local bonus plus a further one of its own. The strings
// inside have no bearing on the expected results.
ModelSource local_src() { return ModelSource{ModelSource::Local{"r", "f", "t"}}; }
ModelSource mlx_src() { return ModelSource{ModelSource::Mlx{"r", std::nullopt}}; }
ModelSource vllm_src() { return ModelSource{ModelSource::VllmMlx{"http://x", "m"}}; }
ModelSource remote_src() {
  return ModelSource{ModelSource::RemoteApi{"https://e", "K", {}, std::nullopt, ApiProtocol::OpenAiCompat}};
}

// A fixed memory description gives the same model budget on whatever machine runs the tests.
HostInfo big_host() { return host_from_meminfo("MemTotal: 64000000 kB\n", 8); }

// The breakers and the tracker read the time through lambdas that capture this, so the fixture
// must not move. The router shares the breakers by pointer, which lets a test trip one directly
// and watch the router react. Member order matters: the clock and the breakers must exist before
// the router is built from them.
struct Fixture {
  // No test advances this clock, so a breaker that opens in a fixture stays open until the test
  // ends.
  std::atomic<uint64_t> now{1'000'000};
  std::shared_ptr<CircuitBreakers> breakers =
      std::make_shared<CircuitBreakers>([this] { return now.load(); });
  OutcomeTracker tracker{[this] { return now.load(); }};
  AdaptiveRouter router;
  explicit Fixture(RouterConfig cfg = {}, HostInfo host = big_host()) : router(host, cfg, breakers) {}
};

// An empty list gives a registry without candidates, which the cold start test relies on.
UnifiedRegistry reg(std::vector<ModelSchema> models) { return UnifiedRegistry::from_schemas("/nonexistent", std::move(models)); }

TEST(BreakerGate, Table) {
  struct Case {
    std::string name;
    ModelSchema m;
    std::vector<C> required;
    RouterConfig cfg;
    bool pass;
  };
  HostInfo host = big_host();
  // Takes the model by value, edits the copy and returns it, so a table row can state its single
  // change inline.
  auto with = [](ModelSchema m, auto f) {
    f(m);
    return m;
  };
  RouterConfig cost_cfg;
  // The limit is per thousand tokens and a model's price is per million. A price of 15 is 0.015
  // per thousand and is refused; 10 is exactly 0.01 and passes, so the limit itself is allowed.
  cost_cfg.max_output_cost_per_1k = 0.01;
  RouterConfig lat_cfg;
  // This limit is inclusive as well: 1000 passes and 1001 does not. The memory budget works the
  // other way, since a local model exactly at the budget is refused and one megabyte less passes.
  lat_cfg.max_latency_p50_ms = 1000;
  RouterConfig no_local;
  // The table tries this with an Mlx model, which is refused, and with a remote one, which is not
  // affected.
  no_local.local_enabled = false;
  const std::vector<Case> cases = {
      {"no requirement", model("a", {}, remote_src()), {}, {}, true},
      {"missing capability", model("a", {C::Generate}, remote_src()), {C::Code}, {}, false},
      {"unavailable", with(model("a", {C::Generate}, remote_src()), [](auto& m) { m.available = false; }), {}, {}, false},
      {"local at budget", with(model("a", {}, local_src()), [&](auto& m) { m.cost.size_mb = host.model_budget_mb; }), {}, {}, false},
      {"local below budget", with(model("a", {}, local_src()), [&](auto& m) { m.cost.size_mb = host.model_budget_mb - 1; }), {}, {}, true},
      {"remote size ignored", with(model("a", {}, remote_src()), [&](auto& m) { m.cost.size_mb = host.model_budget_mb + 5; }), {}, {}, true},
      {"cost 15 over 0.01", with(model("a", {}, remote_src()), [](auto& m) { m.cost.output_per_mtok = 15.0; }), {}, cost_cfg, false},
      {"cost 10 at 0.01", with(model("a", {}, remote_src()), [](auto& m) { m.cost.output_per_mtok = 10.0; }), {}, cost_cfg, true},
      {"no cost passes", model("a", {}, remote_src()), {}, cost_cfg, true},
      {"latency over", with(model("a", {}, remote_src()), [](auto& m) { m.performance.latency_p50_ms = 1001; }), {}, lat_cfg, false},
      {"latency at", with(model("a", {}, remote_src()), [](auto& m) { m.performance.latency_p50_ms = 1000; }), {}, lat_cfg, true},
      {"local disabled", model("a", {}, mlx_src()), {}, no_local, false},
      {"remote with local disabled", model("a", {}, remote_src()), {}, no_local, true},
  };
  for (const auto& c : cases) {
    // The router gets the same host whose budget the table's sizes were computed from; otherwise
    // the boundary rows would not sit on the boundary.
    Fixture f(c.cfg, host);
    EXPECT_EQ(breaker_gate(c.required, f.router, f.tracker, c.m), c.pass) << c.name;
  }
}

TEST(BreakerGate, RateLimitedAndBrokenModelsAreSkipped) {
  Fixture f;
  auto m = model("a", {}, remote_src());
  // No breaker exists until the gate first asks about the model. The gate call below creates it as
  // a side effect.
  EXPECT_FALSE(f.breakers->snapshot("a").has_value());
  EXPECT_TRUE(breaker_gate({}, f.router, f.tracker, m));
  EXPECT_EQ(f.breakers->snapshot("a")->state, BreakerState::Closed);  // created closed
  auto t = f.tracker.next_trace_id("a", TaskType::Generate, "r");
  // This failure is reported to the tracker and not to the breakers, so the refusal that follows
  // is due to the rate limit message.
  f.tracker.record_failure(t, "API returned 429 Too Many Requests");
  EXPECT_FALSE(breaker_gate({}, f.router, f.tracker, m));

  // A second fixture starts with a tracker that has seen no failure, so the refusal below can only
  // come from the breaker.
  Fixture g;
  auto capture = std::make_shared<log::CaptureSink>(log::Level::debug);
  log::ScopedSink scoped(capture);
  // Three failures in a row are what it takes to open a breaker.
  for (int i = 0; i < 3; ++i) g.breakers->record_failure("a");
  EXPECT_FALSE(breaker_gate({}, g.router, g.tracker, m));
  EXPECT_FALSE(capture->events_with_message("skipped by circuit breaker").empty());
}

// A local model is proven with at least 8 calls at a quality of at least 0.8, both limits
// included. The figures for the task are tried first, then the model's totals: in the second row
// the task's quality of 0.0 falls short, but 8 calls at 0.8 overall still prove it. A remote model
// fails with any record.
TEST(IsProvenLocal, Table) {
  RouterConfig cfg;
  struct Case {
    std::string name;
    ModelSource src;
    uint64_t task_calls;
    double task_q;
    uint64_t total;
    double q;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"task stats prove", local_src(), 8, 0.8, 0, 0.0, true},
      {"task quality short, model proves", local_src(), 8, 0.0, 8, 0.8, true},
      {"task quality short, model short", local_src(), 8, 0.0, 8, 0.79, false},
      {"too few calls", mlx_src(), 7, 0.9, 7, 0.9, false},
      {"remote never", remote_src(), 100, 1.0, 100, 1.0, false},
  };
  for (const auto& c : cases) {
    OutcomeTracker t;
    ModelProfile p = ModelProfile::fresh("m", 0);
    p.total_calls = c.total;
    p.ema_quality = c.q;
    // The key must be the text name of the task being asked about. The first number is the task's
    // call count and the last its quality.
    p.task_stats["generate"] = TaskStats{c.task_calls, c.task_calls, 0, 10.0, c.task_q};
    t.import_profiles({p});
    EXPECT_EQ(is_proven_local(cfg, TaskType::Generate, t, model("m", {}, c.src)), c.proven) << c.name;
  }
  // A model the tracker has no profile for is not proven.
  OutcomeTracker empty;
  EXPECT_FALSE(is_proven_local(cfg, TaskType::Generate, empty, model("m", {}, local_src())));
}

TEST(CircuitBreaker, StateMachine) {
  auto capture = std::make_shared<log::CaptureSink>(log::Level::debug);
  log::ScopedSink scoped(capture);
  CircuitBreaker b;
  uint64_t t = 1000;
  b.record_failure(t);
  b.record_failure(t);
  // A success in the closed state clears the count, so the two failures above do not add to the
  // three below. Without the reset, the first of those three would already open the breaker.
  b.record_success();
  EXPECT_EQ(b.state, BreakerState::Closed);
  EXPECT_EQ(b.consecutive_failures, 0u);
  for (int i = 0; i < 3; ++i) b.record_failure(t);
  EXPECT_EQ(b.state, BreakerState::Open);
  EXPECT_EQ(b.trips, 1u);
  // The breaker opened at t, and the cooldown is 300: 299 later it still refuses, and at exactly
  // 300 it allows.
  EXPECT_FALSE(b.allow(t + 299));
  b.record_success();  // no effect while open
  EXPECT_EQ(b.state, BreakerState::Open);
  // The call to allow changes state. It moves the breaker to half-open and grants one trial, which
  // is why the next call, one tick later, is refused.
  EXPECT_TRUE(b.allow(t + 300));
  EXPECT_EQ(b.state, BreakerState::HalfOpen);
  EXPECT_FALSE(b.allow(t + 301));
  // In the half-open state a single failure is enough to open the breaker again. It counts as a
  // new trip and restarts the cooldown from this moment, so the next trial is due at t + 602.
  b.record_failure(t + 302);
  EXPECT_EQ(b.state, BreakerState::Open);
  EXPECT_EQ(b.trips, 2u);
  EXPECT_EQ(b.opened_at, t + 302);
  EXPECT_FALSE(b.allow(t + 302 + 299));
  EXPECT_TRUE(b.allow(t + 302 + 300));
  // A success during the trial closes the breaker at once.
  b.record_success();
  EXPECT_EQ(b.state, BreakerState::Closed);

  // The messages are compared whole, arrows included, so rewording one in the breaker means
  // changing it here.
  auto has = [&](const std::string& m) { return !capture->events_with_message(m).empty(); };
  EXPECT_TRUE(has("circuit breaker: Closed → Open"));
  EXPECT_TRUE(has("circuit breaker: Open → HalfOpen (cooldown expired)"));
  EXPECT_TRUE(has("circuit breaker: HalfOpen → Open (probe failed)"));
  EXPECT_TRUE(has("circuit breaker: HalfOpen → Closed (probe succeeded)"));
}

TEST(CircuitBreaker, AnUnusedHalfOpenTrialIsOfferedAgain) {
  // A breaker that turned half-open for a model that was then not chosen
  // must not refuse that model for the engine's whole life.
  CircuitBreaker b;
  // The three failures at time 0 open the breaker, which puts the first trial at 300.
  for (int i = 0; i < 3; ++i) b.record_failure(0);
  EXPECT_TRUE(b.allow(300));  // half-open; suppose another model is chosen
  // The wait for a fresh trial is counted from the last one offered, not from the opening: 599 is
  // 299 after it and is refused, and 600 completes the 300.
  EXPECT_FALSE(b.allow(599));
  EXPECT_TRUE(b.allow(600));  // the trial is offered again
  EXPECT_EQ(b.state, BreakerState::HalfOpen);
  b.record_success();
  EXPECT_EQ(b.state, BreakerState::Closed);
}

TEST(Scoring, Table) {
  Fixture f;
  auto with = [](ModelSchema m, auto fn) {
    fn(m);
    return m;
  };
  struct Case {
    std::string name;
    ModelSchema m;
    Workload w;
    uint64_t tokens;
    double expected;
  };
  // Three weighted terms make up the score: quality at its neutral 0.5, speed at 0.3 for a remote
  // model without data, and price at 1.0 when none is set. That is 0.225 + 0.12 + 0.15 = 0.495.
  const double interactive_remote = 0.45 * 0.5 + 0.4 * 0.3 + 0.15 * 1.0;
  // A price of 15 leaves 0.85 of the price term and 100 leaves none. A local model adds 0.15, and
  // batch work uses other weights with a further 0.08. For a 1000 token prompt, a window of 1000
  // changes nothing, 8000 adds 0.1 and 500 takes off 0.15. With a window of 0, or a token count of
  // 0, the headroom term is skipped.
  const std::vector<Case> cases = {
      {"remote no data", model("a", {}, remote_src()), Workload::Interactive, 0, interactive_remote},
      {"remote price 15", with(model("a", {}, remote_src()), [](auto& m) { m.cost.output_per_mtok = 15.0; }),
       Workload::Interactive, 0, 0.45 * 0.5 + 0.4 * 0.3 + 0.15 * 0.85},
      {"remote price 100", with(model("a", {}, remote_src()), [](auto& m) { m.cost.output_per_mtok = 100.0; }),
       Workload::Interactive, 0, 0.45 * 0.5 + 0.4 * 0.3},
      {"local tps 40", with(model("a", {}, local_src()), [](auto& m) { m.performance.tokens_per_second = 40.0; }),
       Workload::Interactive, 0, 0.45 * 0.5 + 0.4 * 0.5 + 0.15 + 0.15},
      {"local moe tps 40", with(model("a", {}, local_src()), [](auto& m) {
         // The speed is the same as in the row above, but the tag brings the speed term down from
         // 0.5 to 0.
         m.performance.tokens_per_second = 40.0;
         m.tags = {"moe"};
       }), Workload::Interactive, 0, 0.45 * 0.5 + 0.4 * 0.0 + 0.15 + 0.15},
      {"mlx moe tps 40", with(model("a", {}, mlx_src()), [](auto& m) {
         m.performance.tokens_per_second = 40.0;
         m.tags = {"moe"};
       }), Workload::Interactive, 0, 0.45 * 0.5 + 0.0 + 0.15 + 0.15},
      {"batch local bonus", model("a", {}, mlx_src()), Workload::Batch, 0, 0.6 * 0.5 + 0.15 * 0.5 + 0.25 + 0.15 + 0.08},
      {"vllm bonus", model("a", {}, vllm_src()), Workload::Interactive, 0, 0.45 * 0.5 + 0.4 * 0.5 + 0.15 + 0.15 + 0.2},
      {"size prior 2500", with(model("a", {}, remote_src()), [](auto& m) { m.cost.size_mb = 2500; }),
       Workload::Interactive, 0, 0.45 * 0.6 + 0.4 * 0.3 + 0.15},
      {"headroom ratio 1", with(model("a", {}, remote_src()), [](auto& m) { m.context_length = 1000; }),
       Workload::Interactive, 1000, interactive_remote},
      {"headroom ratio 4", with(model("a", {}, remote_src()), [](auto& m) { m.context_length = 8000; }),
       Workload::Interactive, 1000, interactive_remote + 0.1},
      {"headroom below 1", with(model("a", {}, remote_src()), [](auto& m) { m.context_length = 500; }),
       Workload::Interactive, 1000, interactive_remote - 0.15},
      {"window 0 no headroom", with(model("a", {}, remote_src()), [](auto& m) { m.context_length = 0; }),
       Workload::Interactive, 1000, interactive_remote},
  };
  for (const auto& c : cases) {
    // The sums are built in a different order than in the router, so the last bits may differ and
    // exact equality would be too strict.
    EXPECT_NEAR(f.router.score(c.m, TaskType::Generate, c.w, c.tokens, f.tracker), c.expected, 1e-12) << c.name;
  }
}

TEST(Routing, ColdStartRules) {
  // Medium prompt, nothing registered, quality-first off: the fixed name.
  RouterConfig off;
  // With this left on, an empty registry would not be a test of the plain fixed-name rule.
  off.quality_first = false;
  Fixture f(off);
  auto empty = reg({});
  Rng rng(1);
  // The length and the word count are there to lift the prompt above Simple; the complexity check
  // below confirms it.
  std::string medium = "tell me a long story about " + std::string(200, 'a') + " please with many words " +
                       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
                       "sixteen seventeen eighteen nineteen twenty twentyone twentytwo";
  auto d = f.router.route(medium, empty, f.tracker, &rng);
  EXPECT_EQ(d.complexity, TaskComplexity::Medium);
  EXPECT_EQ(d.model_id, "Qwen3-1.7B");
  EXPECT_EQ(d.model_name, "Qwen3-1.7B");
  // The fixed name has no schema behind it, so there is no window to report.
  EXPECT_EQ(d.context_length, 0u);
  EXPECT_EQ(d.strategy, RoutingStrategy::SchemaBased);
  EXPECT_EQ(d.reason, "Medium task → Qwen3-1.7B (cold start, no candidates)");

  // Images, only unavailable vision models: the first vision model.
  auto v = model("v1", {C::Vision, C::Generate}, remote_src());
  // The gate refuses an unavailable model, so there are no candidates. The fallback names it all
  // the same, because it is the one model that can take an image.
  v.available = false;
  auto registry = reg({v});
  auto dv = f.router.route_with_vision("what is this", false, registry, f.tracker, &rng);
  EXPECT_EQ(dv.model_id, "v1");
  EXPECT_EQ(dv.reason, "Simple task → v1 (cold start, vision fallback)");

  // Quality-first cold start: hosted text models that carry the capability,
  // but unusable as candidates (their breaker is open).
  Fixture q;
  auto h1 = model("openai/a", {C::Generate}, remote_src(), "openai");
  auto h2 = model("openai/b", {C::Generate}, remote_src(), "openai");
  // Both breakers are opened so that the registry still lists the models while neither gets
  // through the gate.
  for (int i = 0; i < 3; ++i) {
    q.breakers->record_failure("openai/a");
    q.breakers->record_failure("openai/b");
  }
  auto dq = q.router.route("what is x", reg({h1, h2}), q.tracker, &rng);
  // Equal scores are settled by position: a change from "at least as good" to "strictly better" in
  // the search would return openai/a.
  EXPECT_EQ(dq.model_id, "openai/b");  // the later of equal priors
  EXPECT_EQ(dq.reason, "Simple task → openai/b (quality-first cold start)");
}

TEST(Routing, StrategyLabelsAndFallbacks) {
  Fixture f;
  auto a = model("a", {C::Generate}, local_src());
  auto b = model("b", {C::Generate}, local_src());
  ModelProfile pa = ModelProfile::fresh("a", 0);
  // One call is too few to trust, so choosing a is labelled as exploration. Model b has no profile
  // at all and is labelled by its schema.
  pa.total_calls = 1;
  f.tracker.import_profiles({pa});
  auto registry = reg({a, b});
  std::map<std::string, int> chosen;
  Rng rng(42);
  // The choice is drawn at random, so many rounds are needed to see both models. Whichever is
  // drawn, the other one must be the sole fallback.
  for (int i = 0; i < 400; ++i) {
    auto d = f.router.route("hi", registry, f.tracker, &rng);
    chosen[d.model_id]++;
    EXPECT_EQ(d.strategy, d.model_id == "a" ? RoutingStrategy::Exploration : RoutingStrategy::SchemaBased);
    ASSERT_EQ(d.fallbacks.size(), 1u);
    EXPECT_NE(d.fallbacks[0], d.model_id);
  }
  EXPECT_GT(chosen["a"], 0);
  EXPECT_GT(chosen["b"], 0);

  // A second call is the point where the label changes to ProfileBased. The loop below stops as
  // soon as a has been drawn once.
  pa.total_calls = 2;
  f.tracker.import_profiles({pa});
  bool saw_profile = false;
  for (int i = 0; i < 100 && !saw_profile; ++i) {
    auto d = f.router.route("hi", registry, f.tracker, &rng);
    if (d.model_id == "a") saw_profile = d.strategy == RoutingStrategy::ProfileBased;
  }
  EXPECT_TRUE(saw_profile);
}

TEST(Routing, SuccessesWinMostDraws) {
  Fixture f;
  auto a = model("a", {C::Generate}, local_src());
  auto b = model("b", {C::Generate}, local_src());
  ModelProfile pa = ModelProfile::fresh("a", 0);
  // The successes shift the random draw towards a, while both models keep the same score. That
  // isolates the effect of the draw from the effect of the score.
  pa.success_count = 50;
  f.tracker.import_profiles({pa});  // total_calls 0: the score stays the schema's
  auto registry = reg({a, b});
  Rng rng(7);
  int wins = 0;
  // The comparison adds 1 for each win of a. The bound below asks for more than 90 percent of the
  // 500 rounds.
  for (int i = 0; i < 500; ++i) wins += f.router.route("hi", registry, f.tracker, &rng).model_id == "a";
  EXPECT_GT(wins, 450);
}

TEST(Routing, MultiToolCallIsDroppedWhenNobodyHasIt) {
  Fixture f;
  auto t = model("t", {C::Generate, C::ToolUse}, local_src());
  Rng rng(3);
  // The numbered steps make this read as several tool calls in one request, which t does not
  // declare. The router has to drop that requirement instead of ending up without a candidate.
  auto d = f.router.route_with_tools("1) open the file 3. close it", reg({t}), f.tracker, &rng);
  EXPECT_EQ(d.model_id, "t");
}

TEST(Routing, HostedPreferenceAndProvenLocal) {
  Fixture f;
  auto hosted = model("openai/h", {C::Generate}, remote_src(), "openai");
  auto local = model("l", {C::Generate}, local_src());
  auto registry = reg({hosted, local});
  Rng rng(5);
  // A healthy hosted model takes interactive work by itself: the local model does not even appear
  // among the fallbacks.
  for (int i = 0; i < 50; ++i) {
    auto d = f.router.route("hi", registry, f.tracker, &rng);
    EXPECT_EQ(d.model_id, "openai/h");
    EXPECT_TRUE(d.fallbacks.empty());
  }
  ModelProfile p = ModelProfile::fresh("l", 0);
  // Eight calls at 0.8 meet both limits exactly, so the local model now wins each time. The
  // overall quality of 0.5 below keeps the totals from proving it, so the task figures alone
  // decide.
  p.task_stats["generate"] = TaskStats{8, 8, 0, 100.0, 0.8};
  p.total_calls = 8;
  p.ema_quality = 0.5;
  f.tracker.import_profiles({p});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(f.router.route("hi", registry, f.tracker, &rng).model_id, "l");
  // Just under the limit, the hosted preference returns. Importing the profile again replaces the
  // earlier one for the same model.
  p.task_stats["generate"].ema_quality = 0.79;
  f.tracker.import_profiles({p});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(f.router.route("hi", registry, f.tracker, &rng).model_id, "openai/h");

  // Batch work: no hosted preference; both are scored.
  RouteRequest batch{"hi"};
  batch.workload = Workload::Batch;
  // One fallback means that two candidates were ranked, the hosted and the local one.
  EXPECT_EQ(f.router.route_with_options(batch, registry, f.tracker, &rng).fallbacks.size(), 1u);
}

TEST(Routing, ContextWindows) {
  Fixture f;
  auto small = model("s", {C::Generate}, local_src());
  small.context_length = 8192;
  auto large = model("l", {C::Generate}, local_src());
  large.context_length = 32768;
  Rng rng(9);
  RouteRequest req{"hi"};
  // 9000 tokens fit the 32768 window but not the 8192 one. The model that fits is chosen, and the
  // smaller one is kept as a fallback instead of being discarded.
  req.prompt_tokens = 9000;
  auto d = f.router.route_with_options(req, reg({small, large}), f.tracker, &rng);
  EXPECT_EQ(d.model_id, "l");
  EXPECT_EQ(d.fallbacks, std::vector<std::string>{"s"});
  EXPECT_FALSE(d.needs_compaction);

  auto tiny = model("t", {C::Generate}, local_src());
  tiny.context_length = 4096;
  auto capture = std::make_shared<log::CaptureSink>(log::Level::info);
  log::ScopedSink scoped(capture);
  bool saw_8192 = false;
  // Neither window holds 9000 tokens, so both models stay in the draw and each choice is flagged
  // for compaction. The loop gives s, whose reason text is checked, a chance to be drawn.
  for (int i = 0; i < 50; ++i) {
    auto c = f.router.route_with_options(req, reg({tiny, small}), f.tracker, &rng);
    EXPECT_TRUE(c.needs_compaction);
    EXPECT_EQ(c.fallbacks.size(), 1u);
    if (c.model_id == "s") {
      saw_8192 = true;
      // The second number is the window of the chosen model, which is why this is checked only
      // when s was picked.
      EXPECT_TRUE(c.reason.ends_with(" [compaction needed: 9000→8192tok]")) << c.reason;
      EXPECT_TRUE(c.reason.starts_with("Simple task → s via SchemaBased (quality: ")) << c.reason;
      EXPECT_NE(c.reason.find(", 2 candidates)"), std::string::npos) << c.reason;
    }
  }
  EXPECT_TRUE(saw_8192);
  EXPECT_FALSE(capture->events_with_message("no model fits full prompt — compaction will be needed").empty());
}

// Enum values are written in lower snake case and the fields keep a fixed order. The
// needs_compaction flag is not set here, so the test also pins its default of false.
TEST(Routing, DecisionJson) {
  RoutingDecision d;
  d.model_id = "a";
  d.model_name = "A";
  d.task = TaskType::Reasoning;
  d.complexity = TaskComplexity::Complex;
  d.reason = "r";
  d.strategy = RoutingStrategy::SchemaBased;
  d.predicted_quality = 0.5;
  d.fallbacks = {"b"};
  d.context_length = 10;
  EXPECT_EQ(json::to_string(d),
            R"({"model_id":"a","model_name":"A","task":"reasoning","complexity":"complex","reason":"r",)"
            R"("strategy":"schema_based","predicted_quality":0.5,"fallbacks":["b"],"context_length":10,)"
            R"("needs_compaction":false})");
}

TEST(SampleGamma, MeanIsTheShape) {
  Rng rng(11);
  for (double shape : {0.3, 1.0, 2.5, 8.0}) {
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) sum += sample_gamma(shape, rng);
    EXPECT_NEAR(sum / n, shape, shape * 0.05) << shape;
  }
}

}  // namespace
}  // namespace qel::inference
