#include "qel/engine/result_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "async_test_util.hpp"
#include "qel/base/json.hpp"

namespace json = qel::json;
namespace rt = qel::rt;
using namespace std::chrono_literals;
using qel::engine::ResultCache;
using qel::engine::testing::block;

namespace {

json::Value parse(const char* text) { return *json::parse(text); }

struct CacheTest : ::testing::Test {
  std::shared_ptr<qel::time::ManualClock> clock = std::make_shared<qel::time::ManualClock>();
  ResultCache cache{clock};
  std::optional<json::Value> get(const char* tool, const json::Value& p) { return block(cache.get(tool, p)); }
  void put(const char* tool, const json::Value& p, json::Value v) { block(cache.put(tool, p, std::move(v))); }
};

}  // namespace

TEST_F(CacheTest, ToolWithoutLifetimeIsNeverCached) {
  const json::Value p = parse(R"({"a":1})");
  put("t", p, "result");
  EXPECT_EQ(get("t", p), std::nullopt);
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.misses(), 0u);
  block(cache.set_ttl("t", 10s));
  EXPECT_EQ(get("t", p), std::nullopt);  // nothing was stored before
  EXPECT_EQ(cache.misses(), 1u);
}

TEST_F(CacheTest, HitsNeedTheSameToolAndEqualParameters) {
  block(cache.set_ttl("t", 10s));
  block(cache.set_ttl("u", 10s));
  put("t", parse(R"({"b":{"y":2,"x":1},"a":[1,{"q":1,"p":0}]})"), "first");
  EXPECT_EQ(get("t", parse(R"({"a":[1,{"p":0,"q":1}],"b":{"x":1,"y":2}})")), json::Value("first"));
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(get("u", parse(R"({"a":[1,{"p":0,"q":1}],"b":{"x":1,"y":2}})")), std::nullopt);  // another tool
  EXPECT_EQ(get("t", parse(R"({"a":[{"p":0,"q":1},1],"b":{"x":1,"y":2}})")), std::nullopt);  // array order counts
  EXPECT_EQ(cache.misses(), 2u);

  put("t", parse(R"({"n":5})"), "int");
  put("t", parse(R"({"n":5.0})"), "float");
  EXPECT_EQ(get("t", parse(R"({"n":5})")), json::Value("int"));
  EXPECT_EQ(get("t", parse(R"({"n":5.0})")), json::Value("float"));

  // Many distinct calls: each is answered with its own result only.
  for (int i = 0; i < 5000; ++i) put("t", json::Value(json::Object{{"i", i}}), i * 7);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(get("t", json::Value(json::Object{{"i", i}})), json::Value(i * 7)) << i;
  }
}

TEST_F(CacheTest, EntriesExpireAfterTheirOwnLifetime) {
  block(cache.set_ttl("t", 10s));
  const json::Value p = parse(R"({"k":"v"})");
  put("t", p, 1);
  clock->advance(10s);
  EXPECT_EQ(get("t", p), json::Value(1));  // exactly the lifetime old: still fresh
  block(cache.set_ttl("t", 1h));           // a later lifetime does not touch stored entries
  clock->advance(1ns);
  EXPECT_EQ(get("t", p), std::nullopt);
  EXPECT_EQ(get("t", p), std::nullopt);  // removed: found missing again
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 2u);
  put("t", p, 2);
  clock->advance(59min);
  EXPECT_EQ(get("t", p), json::Value(2));  // stored under the new lifetime
}

TEST_F(CacheTest, ZeroLifetimeMissesOnceTimeHasPassed) {
  block(cache.set_ttl("t", 0s));
  put("t", json::Value(), "x");
  EXPECT_EQ(get("t", json::Value()), json::Value("x"));
  clock->advance(1ns);
  EXPECT_EQ(get("t", json::Value()), std::nullopt);
}

TEST_F(CacheTest, InvalidationDropsToolsAndLateResults) {
  block(cache.set_ttl("read_file", 10s));
  block(cache.set_ttl("calculate", 10s));
  const json::Value p = parse(R"({"path":"/x"})");
  put("read_file", p, "old");
  put("calculate", p, 4);
  const std::uint64_t before = cache.epoch();
  const std::string_view tools[] = {"read_file"};
  block(cache.invalidate(tools));
  EXPECT_EQ(get("read_file", p), std::nullopt);
  EXPECT_EQ(get("calculate", p), json::Value(4));
  // A result computed before the invalidation is not stored after it.
  block(cache.put("read_file", p, "stale", before));
  EXPECT_EQ(get("read_file", p), std::nullopt);
  block(cache.put("read_file", p, "fresh", cache.epoch()));
  EXPECT_EQ(get("read_file", p), json::Value("fresh"));
}

// Many tasks on the runtime's workers share one cache: every lookup of a
// cached tool counts exactly once, and a hit is always the right value.
TEST(ResultCacheConcurrency, CountersAndValuesUnderContention) {
  auto cache = std::make_shared<ResultCache>();
  block(cache->set_ttl("t", 1h));
  constexpr int kTasks = 16;
  constexpr int kOps = 200;
  std::vector<rt::JoinHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt::spawn([](std::shared_ptr<ResultCache> c, int t) -> rt::awaitable<int> {
      int wrong = 0;
      for (int i = 0; i < kOps; ++i) {
        json::Value p = json::Object{{"k", (t + i) % 13}};
        if (auto hit = co_await c->get("t", p)) {
          if (*hit != json::Value(((t + i) % 13) * 3)) ++wrong;
        } else {
          co_await c->put("t", p, ((t + i) % 13) * 3, c->epoch());
        }
        if (i % 50 == 0) {
          const std::string_view tools[] = {"t"};
          co_await c->invalidate(tools);
        }
      }
      co_return wrong;
    }(cache, t)));
  }
  for (auto& task : tasks) {
    auto wrong = block(task.join());
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(*wrong, 0);
  }
  EXPECT_EQ(cache->hits() + cache->misses(), std::uint64_t{kTasks * kOps});
}
