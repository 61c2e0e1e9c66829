// The API key pool: reading variables, rotation, scores, cooldowns, outcomes
// and the statistics file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qel/base/http.hpp"
#include "qel/base/json.hpp"
#include "qel/base/log.hpp"
#include "qel/inference/remote/key_pool.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScopedEnv;

ModelSchema remote_model(std::string env, std::vector<std::string> more = {}) {
  ModelSchema m;
  m.id = "remote-1";
  m.name = "m";
  m.source = {ModelSource::RemoteApi{"https://api.test", std::move(env), std::move(more), std::nullopt,
                                     ApiProtocol::OpenAiCompat}};
  return m;
}

struct FakeClock {
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(1'000'000);
  KeyPool::Clock clock() const {
    return [n = now] { return std::optional<uint64_t>(*n); };
  }
};

TEST(KeyPool, ReadsVariables) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> want;  // label, value
  } cases[] = {
      {" k0 , ,k2", {{"QEL_TEST_KEY[0]", "k0"}, {"QEL_TEST_KEY[2]", "k2"}}},
      {" single ", {{"QEL_TEST_KEY", " single "}}},
      {"", {{"QEL_TEST_KEY", ""}}},
      {",", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QEL_TEST_KEY", c.value);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& k : read_key_variable("QEL_TEST_KEY")) got.emplace_back(k.label, k.value);
    EXPECT_EQ(got, c.want) << c.value;
  }
  ScopedEnv unset("QEL_TEST_KEY", std::nullopt);
  EXPECT_TRUE(read_key_variable("QEL_TEST_KEY").empty());
}

TEST(KeyPool, RoundRobinWhileFreshThenScores) {
  ScopedEnv env("QEL_TEST_KEY", "a,b");
  FakeClock fc;
  KeyPool pool(fc.clock());
  auto m = remote_model("QEL_TEST_KEY");
  auto k0 = pool.acquire(m, "https://api.test");
  ASSERT_TRUE(k0);
  EXPECT_EQ(k0->index, 0u);
  EXPECT_EQ(k0->value, "a");
  // Key 0 is in flight with nothing completed (1000.0); key 1 is fresh (0.0).
  auto k1 = pool.acquire(m, "https://api.test");
  EXPECT_EQ(k1->index, 1u);
  // Key 0 done: 100 + 20 tokens, nothing in flight -> 120.0; key 1 in flight -> 1000.0.
  pool.report_success(k0->pool, "QEL_TEST_KEY[0]", 5, 100, 20);
  EXPECT_EQ(pool.acquire(m, "https://api.test")->index, 0u);
  auto snap = pool.snapshot()["https://api.test"];
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].total_requests, 2u);
  EXPECT_EQ(snap[0].in_flight, 1u);
  EXPECT_EQ(snap[0].last_success_at, 1'000'000u);
}

TEST(KeyPool, CooldownOfSixtySeconds) {
  ScopedEnv env("QEL_TEST_KEY", "a,b");
  FakeClock fc;
  KeyPool pool(fc.clock());
  auto m = remote_model("QEL_TEST_KEY");
  const std::string ep = "https://api.test";
  const std::string id = key_pool_id(m, ep);
  ASSERT_EQ(pool.acquire(m, ep)->index, 0u);
  pool.report_failure(id, "QEL_TEST_KEY[0]", true);
  ASSERT_EQ(pool.acquire(m, ep)->index, 1u);
  pool.report_success(id, "QEL_TEST_KEY[1]", 1, 1000, 0);  // key 1 now scores 1000
  *fc.now += 59;
  EXPECT_EQ(pool.acquire(m, ep)->index, 1u) << "key 0 still cools down at 59 s";
  pool.report_success(id, "QEL_TEST_KEY[1]", 1, 1000, 0);
  *fc.now += 1;
  EXPECT_EQ(pool.acquire(m, ep)->index, 0u) << "at 60 s key 0 is a candidate again";
}

TEST(KeyPool, AllCoolingUsesOldestAndWarns) {
  ScopedEnv env("QEL_TEST_KEY", "a,b");
  FakeClock fc;
  KeyPool pool(fc.clock());
  auto m = remote_model("QEL_TEST_KEY");
  const std::string ep = "https://api.test";
  const std::string id = key_pool_id(m, ep);
  pool.acquire(m, ep);
  pool.acquire(m, ep);
  pool.report_failure(id, "QEL_TEST_KEY[1]", true);
  *fc.now += 5;
  pool.report_failure(id, "QEL_TEST_KEY[0]", true);
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  EXPECT_EQ(pool.acquire(m, ep)->index, 1u);
  auto warned = sink->events_with_message("all keys rate-limited, using oldest-cooldown key");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("env_var")->as_text(), "QEL_TEST_KEY[1]");
  // No event carries a key value.
  for (const auto& e : sink->events()) {
    for (const auto& f : e.fields) EXPECT_NE(f.value.to_string(), "a");
  }
}

TEST(KeyPool, AcquireBySource) {
  KeyPool pool;
  ModelSchema ollama;
  ollama.source = {ModelSource::Ollama{"t", "http://h"}};
  auto k = pool.acquire(ollama, "http://h");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->value, "");
  EXPECT_TRUE(pool.snapshot().empty());
  ModelSchema local;
  local.id = "loc";
  local.source = {ModelSource::Local{"r"}};
  EXPECT_EQ(pool.acquire(local, "x").error().to_string(), "inference failed: model loc is not remote");
  ScopedEnv a("QEL_TEST_NONE_A", std::nullopt);
  ScopedEnv b("QEL_TEST_NONE_B", std::nullopt);
  auto none = pool.acquire(remote_model("QEL_TEST_NONE_A", {"QEL_TEST_NONE_B"}), "https://api.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "inference failed: no API keys available for endpoint https://api.test (checked env vars: "
            "[\"QEL_TEST_NONE_A\", \"QEL_TEST_NONE_B\"])");
}

TEST(KeyPool, RegistrationMergesNewVariablesOnly) {
  ScopedEnv a("QEL_TEST_KEY", "first");
  ScopedEnv b("QEL_TEST_KEY_B", std::nullopt);
  KeyPool pool;
  auto m = remote_model("QEL_TEST_KEY", {"QEL_TEST_KEY_B"});
  pool.acquire(m, "https://api.test");
  setenv("QEL_TEST_KEY", "changed", 1);
  setenv("QEL_TEST_KEY_B", "second", 1);
  pool.ensure_model_keys(m);
  auto snap = pool.snapshot()["https://api.test"];
  ASSERT_EQ(snap.size(), 2u);
  // The single-key variable keeps its first value: the next fresh choice takes the new key.
  auto k = pool.acquire(m, "https://api.test");
  EXPECT_EQ(k->value, "second");
}

TEST(KeyPool, OutcomesAndRelease) {
  ScopedEnv env("QEL_TEST_KEY", "a");
  KeyPool pool;
  auto m = remote_model("QEL_TEST_KEY");
  const std::string ep = "https://api.test";
  const std::string id = key_pool_id(m, ep);
  for (int i = 0; i < 4; ++i) pool.acquire(m, ep);
  pool.report_failure(id, "QEL_TEST_KEY", false);
  pool.release(id, "QEL_TEST_KEY");
  pool.report_success(id, "QEL_TEST_KEY", 7, 1, 2);
  pool.report_success(id, "nobody", 7, 1, 2);  // ignored
  auto s = pool.snapshot()[ep].at(0);
  EXPECT_EQ(s.total_requests, 4u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.successes, 1u);
  EXPECT_EQ(s.in_flight, 1u);
  pool.release(id, "QEL_TEST_KEY");
  pool.release(id, "QEL_TEST_KEY");
  EXPECT_EQ(pool.snapshot()[ep].at(0).in_flight, 0u) << "never below zero";
}

TEST(KeyPool, StatsFileHasNoKeysAndDeclaredOrder) {
  ScopedEnv env("QEL_TEST_KEY", "sk-secret-value");
  KeyPool pool([] { return std::optional<uint64_t>(42); });
  auto k = pool.acquire(remote_model("QEL_TEST_KEY"), "https://api.test");
  pool.report_success(k->pool, "QEL_TEST_KEY", 3, 4, 5);
  EXPECT_EQ(pool.stats_json(),
            "{\n  \"https://api.test\": [\n    {\n      \"env_var\": \"QEL_TEST_KEY\",\n      \"total_requests\": 1,\n"
            "      \"successes\": 1,\n      \"failures\": 0,\n      \"rate_limits\": 0,\n      \"total_latency_ms\": 3,\n"
            "      \"total_input_tokens\": 4,\n      \"total_output_tokens\": 5,\n      \"last_rate_limit_at\": 0,\n"
            "      \"last_success_at\": 42\n    }\n  ]\n}");
}

// Endpoints carrying a password, a token as a lone user name and a key in
// the query: the statistics file names them without any of these, and what
// a file of the former form holds of other endpoints is kept, named anew.
TEST(KeyPool, StatsFileHoldsNoSecretOfAnEndpoint) {
  ScopedEnv env("QEL_TEST_KEY", "sk-secret-value");
  testing::TempHome home;
  std::filesystem::create_directories(home.models());
  const auto path = home.models() / "key_pool_stats.json";
  testing::write_text(path,
                      "{\n  \"https://olduser:old-pass-77@old.test/v1?api_key=old-query-77\": [\n    {\n"
                      "      \"env_var\": \"OLD_KEY\",\n      \"total_requests\": 77,\n      \"successes\": 70,\n"
                      "      \"failures\": 7,\n      \"rate_limits\": 0,\n      \"total_latency_ms\": 700,\n"
                      "      \"total_input_tokens\": 7000,\n      \"total_output_tokens\": 77000,\n"
                      "      \"last_rate_limit_at\": 0,\n      \"last_success_at\": 1700000000\n    }\n  ]\n}");
  KeyPool pool([] { return std::optional<uint64_t>(42); });
  const std::vector<std::string> endpoints = {"https://alice:pass-word-1@api.test/v1",
                                              "https://lone-token-2@api.test/v2",
                                              "https://api.test/v3?key=query-key-3&x=1"};
  for (const auto& ep : endpoints) {
    auto k = pool.acquire(remote_model("QEL_TEST_KEY"), ep);
    ASSERT_TRUE(k) << ep;
    pool.report_success(k->pool, "QEL_TEST_KEY", 3, 4, 5);
  }
  ASSERT_TRUE(pool.save_stats(home.models()));
  const std::string text = testing::read_text(path);
  for (const char* secret : {"pass-word-1", "lone-token-2", "query-key-3", "old-pass-77", "old-query-77",
                             "sk-secret-value"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  auto saved = json::from_str<std::map<std::string, std::vector<KeyStats>>>(text);
  ASSERT_TRUE(saved) << text;
  EXPECT_EQ(saved->size(), 4u) << text;
  for (const auto& ep : endpoints) {
    auto it = saved->find(http::redact_url(ep));
    ASSERT_NE(it, saved->end()) << ep << " in " << text;
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second[0].successes, 1u);
  }
  auto old = saved->find(http::redact_url("https://olduser:old-pass-77@old.test/v1?api_key=old-query-77"));
  ASSERT_NE(old, saved->end()) << text;
  ASSERT_EQ(old->second.size(), 1u);
  EXPECT_EQ(old->second[0].env_var, "OLD_KEY");
  EXPECT_EQ(old->second[0].total_requests, 77u);
  EXPECT_EQ(old->second[0].total_output_tokens, 77000u);
  EXPECT_EQ(old->second[0].last_success_at, 1700000000u);
  // Saved again: the same figures, still without a secret.
  ASSERT_TRUE(pool.save_stats(home.models()));
  EXPECT_EQ(testing::read_text(path), text);
}

TEST(KeyPool, ModelsOnOneEndpointKeepTheirOwnKeys) {
  ScopedEnv a("QEL_TEST_OPENAI_KEY", "openai-key");
  ScopedEnv b("QEL_TEST_AZURE_KEY", "azure-key");
  KeyPool pool;
  ModelSchema openai = remote_model("QEL_TEST_OPENAI_KEY");
  ModelSchema azure = remote_model("QEL_TEST_AZURE_KEY");
  azure.provider = "azure";
  std::get<ModelSource::RemoteApi>(azure.source.value).protocol = ApiProtocol::AzureOpenAi;
  ModelSchema same_var_other_provider = remote_model("QEL_TEST_OPENAI_KEY");
  same_var_other_provider.provider = "other";
  // Many turns each, so round robin over a mixed pool would show.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(pool.acquire(openai, "https://api.test")->value, "openai-key");
    EXPECT_EQ(pool.acquire(azure, "https://api.test")->value, "azure-key");
    EXPECT_EQ(pool.acquire(same_var_other_provider, "https://api.test")->value, "openai-key");
  }
  EXPECT_NE(key_pool_id(openai, "https://api.test"), key_pool_id(azure, "https://api.test"));
  EXPECT_NE(key_pool_id(openai, "https://api.test"), key_pool_id(same_var_other_provider, "https://api.test"));
  // The statistics file still has one member per endpoint, holding every pool's records.
  auto snap = pool.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap["https://api.test"].size(), 3u);
}

}  // namespace
}  // namespace qel::inference
