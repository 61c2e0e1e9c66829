// Outcome statistics: recording, the exact bytes of outcome_profiles.json,
// loading, benchmark priors, and the host probe's arithmetic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "qel/base/log.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/model_engine.hpp"
#include "qel/inference/models/host.hpp"
#include "qel/inference/models/outcome_tracker.hpp"
#include "qel/inference/models/routing_ext.hpp"
#include "qel/inference/models/system_files.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScopedEnv;
using testing::TempHome;
using testing::read_text;
using testing::write_text;

// The clock stands still, so updated_at comes out the same on each run and the golden file text
// below can be compared byte for byte. No time passes between a failure and a later question about
// the rate limit either.
OutcomeTracker fixed_clock() { return OutcomeTracker([] { return uint64_t{1700000000}; }); }

TEST(OutcomeTracker, RecordsCallsAndFailures) {
  auto t = fixed_clock();
  // The latencies add up to 900, and 900 / 3 gives a task average of exactly 300.0, so plain
  // equality on doubles holds. The input tokens are 3 * 10 = 30.
  for (uint64_t lat : {100, 200, 600}) t.record_call(t.next_trace_id("m", TaskType::Code, "r"), lat, 10, 5);
  const ModelProfile* p = t.profile("m");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->total_calls, 3u);
  EXPECT_EQ(p->total_latency_ms, 900u);
  EXPECT_EQ(p->total_input_tokens, 30u);
  EXPECT_EQ(p->task_stats.at("code").calls, 3u);
  EXPECT_EQ(p->task_stats.at("code").avg_latency_ms, 300.0);
  EXPECT_EQ(p->success_count, 3u) << "every recorded call succeeded";
  EXPECT_EQ(p->task_stats.at("code").successes, 3u);
  EXPECT_EQ(p->fail_count, 0u);

  auto u = fixed_clock();
  // A failure text that names a rate limit cuts the model's quality to 0.05 at once, where a plain
  // failure leaves 0.4, as the next block shows. It also sets the rate-limited flag. The quality
  // kept per task is a separate number and is 0.0 here.
  u.record_failure(u.next_trace_id("r", TaskType::Generate, "x"), "HTTP 429 slow down");
  EXPECT_EQ(u.profile("r")->fail_count, 1u);
  EXPECT_DOUBLE_EQ(u.profile("r")->ema_quality, 0.05);
  EXPECT_EQ(u.profile("r")->task_stats.at("generate").failures, 1u);
  EXPECT_EQ(u.profile("r")->task_stats.at("generate").ema_quality, 0.0);
  EXPECT_TRUE(u.is_rate_limited("r"));

  auto v = fixed_clock();
  v.record_failure(v.next_trace_id("o", TaskType::Generate, "x"), "boom");
  // The id is kept so that it can be used again after its failure. Two plain failures give 0.4 and
  // then 0.4 * 0.8; the product is written out below because the comparison is exact and the
  // literal 0.32 is a different double.
  auto id2 = v.next_trace_id("o", TaskType::Generate, "x");
  v.record_failure(id2, "boom");
  EXPECT_EQ(v.profile("o")->ema_quality, 0.4 * 0.8);
  v.record_call(id2, 5, 0, 0);  // removed by the failure: nothing changes
  v.record_call("t-never", 5, 0, 0);
  EXPECT_EQ(v.profile("o")->total_calls, 0u);
  EXPECT_FALSE(v.is_rate_limited("o"));
}

TEST(OutcomeTracker, GoldenProfilesFileBytes) {
  auto t = fixed_clock();
  auto id = t.next_trace_id("a/b", TaskType::Generate, "r");
  // The success does not move ema_quality: the text below shows 0.32000000000000006, which is what
  // the two failures alone give. The counts do move, to one success and two failures, for the
  // model and for the task.
  t.record_call(id, 12, 3, 4);
  auto f = t.next_trace_id("a/b", TaskType::Generate, "r");
  t.record_failure(f, "boom");
  t.record_failure(t.next_trace_id("a/b", TaskType::Generate, "r"), "boom");
  ModelProfile q = ModelProfile::fresh("z", 5);
  // JSON has no NaN, so the writer puts null for it. The imported profile also keeps its own
  // updated_at of 5 instead of taking the clock's time.
  q.ema_quality = std::nan("");
  t.import_profiles({q});
  const std::string golden = R"([
  {
    "model_id": "a/b",
    "total_calls": 1,
    "success_count": 1,
    "fail_count": 2,
    "total_latency_ms": 12,
    "total_input_tokens": 3,
    "total_output_tokens": 4,
    "task_stats": {
      "generate": {
        "calls": 1,
        "successes": 1,
        "failures": 2,
        "avg_latency_ms": 12.0,
        "ema_quality": 0.0
      }
    },
    "ema_quality": 0.32000000000000006,
    "quality_per_1k_tokens": 0.0,
    "updated_at": 1700000000
  },
  {
    "model_id": "z",
    "total_calls": 0,
    "success_count": 0,
    "fail_count": 0,
    "total_latency_ms": 0,
    "total_input_tokens": 0,
    "total_output_tokens": 0,
    "task_stats": {},
    "ema_quality": null,
    "quality_per_1k_tokens": 0.0,
    "updated_at": 5
  }
])";
  EXPECT_EQ(profiles_json_text(t.profiles()), golden);
  EXPECT_EQ(profiles_json_text({}), "[]");

  TempHome home;
  auto path = home.models() / "sub" / "outcome_profiles.json";
  ASSERT_TRUE(write_profiles_json(t.profiles(), path).has_value());
  EXPECT_EQ(read_text(path), golden);
}

TEST(OutcomeTracker, LoadCases) {
  TempHome home;
  auto path = home.models() / "outcome_profiles.json";
  OutcomeTracker t;
  EXPECT_EQ(t.load_profiles(path).value(), 0u);  // missing file
  write_text(path, R"([{"model_id":"m","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,"task_stats":{"odd":{"calls":1,"successes":1,"failures":0,"avg_latency_ms":5,"ema_quality":0.5,"x":1}},"ema_quality":0.9,"updated_at":3}])");
  // The record leaves out the token totals, gives avg_latency_ms as an integer and has an unknown
  // key x. It loads even so: the missing input total reads as 0, and the task called odd is kept
  // under its own name.
  ASSERT_EQ(t.load_profiles(path).value(), 1u);
  EXPECT_EQ(t.profile("m")->total_input_tokens, 0u);
  EXPECT_EQ(t.profile("m")->task_stats.count("odd"), 1u);
  write_text(path, R"([{"model_id":"n","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,"task_stats":{},"ema_quality":0.9}])");
  OutcomeTracker u;
  auto bad = u.load_profiles(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("missing field `updated_at`"), std::string::npos);
  EXPECT_FALSE(u.has_profiles());
}

// A file written before successes were counted (success_count and successes
// 0 beside the calls, every one of which succeeded) loads with them counted;
// counts already above the calls, and a newer file's, are kept as they are.
TEST(OutcomeTracker, OlderFilesLoadWithTheirCallsCountedAsSuccesses) {
  TempHome home;
  auto path = home.models() / "outcome_profiles.json";
  write_text(path, R"([
  {"model_id":"old","total_calls":3,"success_count":0,"fail_count":10,"total_latency_ms":30,
   "task_stats":{"generate":{"calls":3,"successes":0,"failures":10,"avg_latency_ms":10.0,"ema_quality":0.0}},
   "ema_quality":0.054,"updated_at":7},
  {"model_id":"more","total_calls":1,"success_count":4,"fail_count":0,"total_latency_ms":5,
   "task_stats":{"code":{"calls":0,"successes":2,"failures":0,"avg_latency_ms":0.0,"ema_quality":0.5}},
   "ema_quality":0.5,"updated_at":7}
])");
  OutcomeTracker t;
  ASSERT_EQ(t.load_profiles(path).value(), 2u);
  // In old, 0 successes stand beside 3 calls, so both counts are raised to 3 and the 10 failures
  // are left alone. In more, 4 successes stand beside 1 call, and 2 beside 0 in the task; neither
  // may be lowered.
  const ModelProfile* old = t.profile("old");
  EXPECT_EQ(old->success_count, 3u);
  EXPECT_EQ(old->fail_count, 10u);
  EXPECT_EQ(old->task_stats.at("generate").successes, 3u);
  EXPECT_EQ(t.profile("more")->success_count, 4u);
  EXPECT_EQ(t.profile("more")->task_stats.at("code").successes, 2u);
  auto read = read_profiles_json(read_text(path));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], *old);  // the reader used by saves as well
  EXPECT_EQ((*read)[1], *t.profile("more"));
  // A later success adds to the counted ones.
  t.record_call(t.next_trace_id("old", TaskType::Generate, "r"), 10, 0, 0);
  EXPECT_EQ(t.profile("old")->success_count, 4u);
  EXPECT_EQ(t.profile("old")->task_stats.at("generate").successes, 4u);
}

// An unreadable file at start is kept aside under a new name, with a warning
// naming both paths, and saves go on. Something that is not a file in its
// place is never saved over, with a warning at each save.
TEST(OutcomeTracker, UnreadableFileIsKeptAsideWithAWarning) {
  TempHome home;
  auto path = home.models() / "outcome_profiles.json";
  const std::string precious = "[{\"model_id\": \"m\", \"broken";
  write_text(path, precious);
  auto capture = std::make_shared<log::CaptureSink>(log::Level::warn);
  // The sink has to be in place before the engine is built, because the constructor loads the
  // profiles and gives its warning there. The engine is passed no path; it finds the file in the
  // home that TempHome has set up.
  log::ScopedSink scoped(capture);
  ModelEngine engine(InferenceConfig::defaults());
  auto warned =
      capture->events_with_message("could not load persisted model profiles; kept the file aside and starting afresh");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("path")->as_text(), path.string());
  const std::string kept = *warned[0].field("kept_as")->as_text();
  EXPECT_TRUE(kept.starts_with(path.string() + ".unreadable-")) << kept;
  EXPECT_EQ(read_text(kept), precious);
  auto saved = rt::block_on(engine.save_profiles());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->has_value()) << saved->error();
  EXPECT_EQ(read_text(path), "[]");
  EXPECT_EQ(read_text(kept), precious);

  TempHome other;
  const auto folder = other.models() / "outcome_profiles.json";
  // A folder at the file's path cannot be read as a file. The folder inside it makes it non-empty,
  // so its survival at the end shows that nothing was removed or replaced.
  std::filesystem::create_directories(folder / "inside");
  capture->clear();
  ModelEngine e2(InferenceConfig::defaults());
  EXPECT_EQ(capture->events_with_message("could not load persisted model profiles").size(), 1u);
  // Saving twice shows that the refusal lasts: the first attempt must not clear the state that
  // blocks the next one. Each attempt returns an error naming the folder and adds one warning,
  // which gives the two counted below.
  for (int i = 0; i < 2; ++i) {
    auto refused = rt::block_on(e2.save_profiles());
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_NE(refused->error().find(folder.string()), std::string::npos) << refused->error();
  }
  EXPECT_EQ(capture->events_with_message("not saving model profiles over a file that could not be read").size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
}

TEST(BenchmarkPriors, FilesAndPrecedence) {
  TempHome home;
  // Scores are cut to at most 1.0, so a goes from 1.4 to 1.0. For b, the category coding feeds the
  // task code: (0.5 + 1.0) / 2 = 0.75, and a latency of 0 counts as 1, so (1 + 4) / 2 = 2.5. Code
  // and weird are not recognised; had Code counted, its 0.0 would have pulled the mean down to
  // 0.5. The entry whose model_id is a number is passed over without failing the file.
  write_text(home.models() / "benchmark_priors.json",
             R"([{"model_id":"a","overall_score":1.4},{"model_id":"b","overall_score":0.5,"cases":[)"
             R"({"category":"coding","score":0.5,"latency_ms":0},{"category":"coding","score":1.5,"latency_ms":4},)"
             R"({"category":"Code","score":0.0},{"category":"weird","score":0.0}]},{"model_id":5,"overall_score":1},)"
             R"({"model_id":"c","overall_score":0.7},{"model_id":"keep","overall_score":0.1}])");
  auto env_file = home.root() / "env_priors.json";
  write_text(env_file, R"({"model_id":"c","overall_score":0.2})");
  ScopedEnv env("QEL_BENCHMARK_PRIORS_PATH", env_file.string());
  auto paths = benchmark_prior_paths(home.models());
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[1], home.qel() / "benchmark_priors.json");

  OutcomeTracker t;
  ModelProfile keep = ModelProfile::fresh("keep", 0);
  keep.total_calls = 5;
  keep.ema_quality = 0.9;
  t.import_profiles({keep});
  for (const auto& p : paths) {
    auto priors = load_benchmark_file(p);
    // The second path has no file yet and the check still passes: a missing file is a success
    // without priors, while unparsable text, as at the end of the test, is an error. Priors
    // overwrite earlier priors, but not the quality of keep, which already has calls recorded.
    ASSERT_TRUE(priors.has_value());
    set_benchmark_prior(t, *priors);
  }
  EXPECT_EQ(t.profile("a")->ema_quality, 1.0);
  EXPECT_EQ(t.profile("b")->task_stats.at("code").ema_quality, 0.75);
  EXPECT_EQ(t.profile("b")->task_stats.at("code").avg_latency_ms, 2.5);
  EXPECT_EQ(t.profile("b")->task_stats.size(), 1u);
  EXPECT_EQ(t.profile("c")->ema_quality, 0.2);  // the variable's file comes last
  EXPECT_EQ(t.profile("keep")->ema_quality, 0.9);

  ScopedEnv same("QEL_BENCHMARK_PRIORS_PATH", (home.models() / "benchmark_priors.json").string());
  // The variable now names the first path again, and a path already in the list is not added
  // twice, so two are left.
  EXPECT_EQ(benchmark_prior_paths(home.models()).size(), 2u);
  write_text(home.qel() / "benchmark_priors.json", "not json");
  EXPECT_FALSE(load_benchmark_file(home.qel() / "benchmark_priors.json").has_value());
}

TEST(HostProbe, Table) {
  struct Case {
    std::string meminfo;
    uint64_t total, budget;
    std::string model;
    uint64_t context;
  };
  // The total is the kB figure divided by 1024 and rounded down: 2000000 / 1024 gives 1953. The
  // budgets fit 60 percent of the total less 700, also rounded down: 0.6 * 1953 - 700 = 471.8,
  // hence 471. A carriage return, a leading plus sign and other lines before MemTotal are
  // accepted. A MemTotal that is no number, or none at all, falls back to 8192.
  for (const auto& c : std::vector<Case>{
           {"MemTotal:       16000000 kB\n", 15625, 8675, "Qwen3-8B", 131072},
           {"MemTotal: 2000000 kB\r\n", 1953, 471, "Qwen3-0.6B", 131072},
           {"MemFree: 1 kB\nMemTotal: +1714176 kB\n", 1674, 304, "Qwen3-0.6B", 2048},
           {"MemTotal: lots kB\n", 8192, 4215, "Qwen3-4B", 131072},
           {"", 8192, 4215, "Qwen3-4B", 131072},
       }) {
    HostInfo h = host_from_meminfo(c.meminfo, 4);
    EXPECT_EQ(h.total_memory_mb, c.total) << c.meminfo;
    EXPECT_EQ(h.model_budget_mb, c.budget) << c.meminfo;
    EXPECT_EQ(h.recommended_model, c.model) << c.meminfo;
    EXPECT_EQ(h.recommended_context_tokens, c.context) << c.meminfo;
  }
  // The bounds are inclusive: 1800 already gives the 1.7B model, while 1799 still gives the 0.6B
  // one.
  for (auto [budget, model] : std::vector<std::pair<uint64_t, std::string>>{
           {1800, "Qwen3-1.7B"}, {2500, "Qwen3-4B"}, {4900, "Qwen3-8B"}, {17000, "Qwen3-30B-A3B"}, {1799, "Qwen3-0.6B"}}) {
    EXPECT_EQ(recommended_model_for(budget), model);
  }
  EXPECT_GE(probe_host().cpu_count, 1u);
}

}  // namespace
}  // namespace qel::inference

namespace qel::inference {
namespace {

TEST(EngineAssembly, EventsForProfilesAndPriors) {
  TempHome home;
  std::string profiles = "[";
  for (int i = 0; i < 3; ++i) {
    profiles += std::string(i ? "," : "") + R"({"model_id":"m)" + std::to_string(i) +
                R"(","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,"task_stats":{},"ema_quality":0.9,"updated_at":3})";
  }
  write_text(home.models() / "outcome_profiles.json", profiles + "]");
  std::string four = "[";
  for (int i = 0; i < 4; ++i) four += std::string(i ? "," : "") + R"({"model_id":"p)" + std::to_string(i) + R"(","overall_score":0.5})";
  write_text(home.models() / "benchmark_priors.json", four + "]");
  write_text(home.qel() / "benchmark_priors.json", "[]");
  auto capture = std::make_shared<log::CaptureSink>(log::Level::info);
  log::ScopedSink scoped(capture);
  ModelEngine engine(InferenceConfig::defaults());
  auto loaded = capture->events_with_message("loaded persisted model profiles");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("loaded")->to_string(), "3");
  EXPECT_EQ(loaded[0].target, "qel_inference");
  auto priors = capture->events_with_message("loaded benchmark quality priors");
  ASSERT_EQ(priors.size(), 1u);  // the file with no priors gives no event
  EXPECT_EQ(priors[0].field("loaded")->to_string(), "4");
  auto applied = capture->events_with_message("applied benchmark priors to cold-start routing");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("loaded")->to_string(), "4");
  EXPECT_EQ(rt::block_on(engine.model_stats()).value().size(), 7u);

  // An empty or corrupt profiles file: an empty tracker and no "loaded" event.
  TempHome other;
  write_text(other.models() / "outcome_profiles.json", "");
  auto capture2 = std::make_shared<log::CaptureSink>(log::Level::info);
  log::ScopedSink scoped2(capture2);
  ModelEngine e2(InferenceConfig::defaults());
  EXPECT_TRUE(capture2->events_with_message("loaded persisted model profiles").empty());
  EXPECT_TRUE(rt::block_on(e2.model_stats()).value().empty());
}

// A bare search for 429 would get several texts wrong: the port 4291, the model names m429 and
// gpt-4290 and the number 4290 contain those digits. The reply with status 400 counts as limited
// because of the provider code in its body.
TEST(OutcomeTracker, OnlyAStatusOrAProviderCodeIsARateLimit) {
  struct Case {
    const char* text;
    bool limited;
  } cases[] = {
      {"inference failed: API returned 429 Too Many Requests: {}", true},
      {"HTTP 429 slow down", true},
      {"inference failed: API returned 400 Bad Request: {\"error\":{\"status\":\"RESOURCE_EXHAUSTED\"}}", true},
      {"provider stream error: {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\"}}", true},
      {"inference failed: HTTP error: POST http://127.0.0.1:4291/v1/chat/completions: Connection refused", false},
      {"inference failed: API returned 500 Internal Server Error: model m429 broke", false},
      {"inference failed: API returned 404 Not Found: no model gpt-4290", false},
      {"HTTP 4290", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_names_rate_limit(c.text), c.limited) << c.text;
    // A new tracker per case keeps a limit on m from carrying over to the next text. The flag is
    // checked beside the text function because record_failure has to come to the same answer.
    auto t = fixed_clock();
    t.record_failure(t.next_trace_id("m", TaskType::Generate, "x"), c.text);
    EXPECT_EQ(t.is_rate_limited("m"), c.limited) << c.text;
  }
}

}  // namespace
}  // namespace qel::inference
