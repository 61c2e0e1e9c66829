#include "qel/engine/runtime.hpp"

#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "fs_fixture.hpp"

namespace json = qel::json;
namespace rt = qel::rt;
using namespace std::chrono_literals;
using qel::engine::RateLimitConfig;
using qel::engine::Runtime;
using qel::engine::ToolExecutor;
using qel::engine::ToolSchema;
using qel::engine::testing::block;
using qel::engine::testing::TempTree;
using qel::eventlog::EventKind;

namespace {

struct NamedExecutor : ToolExecutor {
  explicit NamedExecutor(std::string n) : name(std::move(n)) {}
  rt::awaitable<std::expected<json::Value, std::string>> execute(std::string_view, const json::Value&) override {
    co_return json::Value(name);
  }
  std::string name;
};

rt::awaitable<std::string> installed(Runtime& r) {
  auto slot = co_await r.executor.lock();
  if (!*slot) co_return "";
  auto out = co_await (*slot)->execute("x", json::Value());
  co_return *out->get_string();
}

rt::awaitable<std::optional<ToolSchema>> schema_of(Runtime& r, std::string name) {
  auto map = co_await r.tools->read();
  auto it = map->find(name);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

rt::awaitable<size_t> tool_count(Runtime& r) {
  auto map = co_await r.tools->read();
  co_return map->size();
}

}  // namespace

TEST(Runtime, NewRuntimeIsEmpty) {
  auto r = Runtime::create();
  EXPECT_EQ(block(tool_count(*r)), 0u);
  EXPECT_TRUE(r->state->keys().empty());
  EXPECT_EQ(block([](Runtime& r) -> rt::awaitable<size_t> { co_return (co_await r.log->lock())->event_count(); }(*r)), 0u);
  EXPECT_EQ(block([](Runtime& r) -> rt::awaitable<size_t> { co_return (co_await r.policies->read())->entries().size(); }(*r)), 0u);
  EXPECT_EQ(block(installed(*r)), "");
  EXPECT_EQ(block([](Runtime& r) -> rt::awaitable<qel::engine::ReplanConfig> { co_return *co_await r.replan_config.read(); }(*r)),
            (qel::engine::ReplanConfig{0, 0, true}));
  EXPECT_FALSE(r->learning);
  EXPECT_FALSE(r->memgine.get() || r->inference.get() || r->trajectory_store.get());
  EXPECT_FALSE(block([](Runtime& r) -> rt::awaitable<bool> { co_return (co_await r.capabilities.read())->has_value(); }(*r)));
}

TEST(Runtime, FromSharedSharesStateLogAndPoliciesOnly) {
  auto base = Runtime::create();
  auto a = Runtime::from_shared(base->state, base->log, base->policies);
  auto b = Runtime::from_shared(base->state, base->log, base->policies);
  a->state->set("k", 1, "agent-a");
  EXPECT_EQ(b->state->get("k"), json::Value(1));
  block([](Runtime& a) -> rt::awaitable<void> {
    (co_await a.log->lock())->append(EventKind::action_succeeded, "x", "p", {});
  }(*a));
  EXPECT_EQ(block([](Runtime& b) -> rt::awaitable<size_t> { co_return (co_await b.log->lock())->event_count(); }(*b)), 1u);
  block(a->register_tool("only-a"));
  EXPECT_TRUE(block(schema_of(*a, "only-a")));
  EXPECT_FALSE(block(schema_of(*b, "only-a")));
  EXPECT_NE(a->cache, b->cache);
  EXPECT_NE(a->rate_limiter, b->rate_limiter);
}

TEST(Runtime, ExecutorSlot) {
  auto first = std::make_shared<NamedExecutor>("first");
  std::weak_ptr<NamedExecutor> first_weak = first;
  auto r = Runtime::create();
  r->with_executor(std::move(first)).with_executor(std::make_shared<NamedExecutor>("second"));
  EXPECT_TRUE(first_weak.expired());  // the replaced executor is dropped
  EXPECT_EQ(block(installed(*r)), "second");
  block(r->set_executor(std::make_shared<NamedExecutor>("third")));
  EXPECT_EQ(block(installed(*r)), "third");
  block(r->set_replan_config({250, 3, false}));
  EXPECT_EQ(block([](Runtime& r) -> rt::awaitable<qel::engine::ReplanConfig> { co_return *co_await r.replan_config.read(); }(*r)),
            (qel::engine::ReplanConfig{250, 3, false}));
}

TEST(Runtime, RegistrationConfiguresCacheAndLimits) {
  auto r = Runtime::create();
  block(r->register_tool(""));  // any text is a name
  auto bare = block(schema_of(*r, ""));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, "");
  EXPECT_EQ(bare->parameters, json::Value(json::Object{}));
  EXPECT_FALSE(bare->returns || bare->idempotent || bare->cache_ttl_secs || bare->rate_limit);

  ToolSchema cached = ToolSchema::bare("t");
  cached.description = "first";
  cached.cache_ttl_secs = 10;
  cached.rate_limit = RateLimitConfig{2, 1.0};
  ASSERT_TRUE(block(r->register_tool_schema(cached)));
  block(r->register_tool("t"));  // a bare schema replaces the schema but keeps the settings
  EXPECT_EQ(block(schema_of(*r, "t"))->description, "");
  EXPECT_EQ(block(r->cache->ttl("t")), std::chrono::nanoseconds(10s));
  EXPECT_EQ(block(r->rate_limiter->limit("t")), (RateLimitConfig{2, 1.0}));

  block(r->rate_limiter->acquire("t"));
  block(r->rate_limiter->acquire("t"));
  EXPECT_LT(block(r->rate_limiter->bucket("t"))->tokens, 1.0);
  ASSERT_TRUE(block(r->register_tool_schema(cached)));  // registered again: a full bucket
  EXPECT_DOUBLE_EQ(block(r->rate_limiter->bucket("t"))->tokens, 2.0);

  ToolSchema bad = ToolSchema::bare("bad");
  bad.cache_ttl_secs = 5;
  bad.rate_limit = RateLimitConfig{0, 1.0};
  auto refused = block(r->register_tool_schema(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid rate limit for tool 'bad': max_calls must be at least 1");
  EXPECT_FALSE(block(schema_of(*r, "bad")));  // nothing of it was applied
  EXPECT_FALSE(block(r->cache->ttl("bad")));
}

TEST(Runtime, RegisterAgentBasics) {
  auto r = Runtime::create();
  ToolSchema host = ToolSchema::bare("read_file");
  host.description = "the host's own";
  ASSERT_TRUE(block(r->register_tool_schema(host)));
  block(r->register_tool("other"));
  block(r->register_agent_basics());
  block(r->register_agent_basics());  // twice: the same contents
  EXPECT_EQ(block(tool_count(*r)), 8u);
  EXPECT_EQ(block([](Runtime& r) -> rt::awaitable<size_t> { co_return (co_await r.tool_registry->read())->size(); }(*r)), 7u);
  EXPECT_EQ(block(schema_of(*r, "read_file"))->description, "Read the contents of a file.");
  EXPECT_TRUE(block(schema_of(*r, "other")));
  struct Ttl {
    const char* tool;
    std::optional<std::chrono::nanoseconds> ttl;
  };
  for (const Ttl& t : {Ttl{"read_file", 10s}, Ttl{"list_dir", 5s}, Ttl{"find_files", 5s}, Ttl{"grep_files", 5s},
                       Ttl{"calculate", 1h}, Ttl{"write_file", std::nullopt}, Ttl{"edit_file", std::nullopt}}) {
    EXPECT_EQ(block(r->cache->ttl(t.tool)), t.ttl) << t.tool;
  }
  auto entry = block([](Runtime& r) -> rt::awaitable<qel::engine::ToolEntry> {
    co_return *(co_await r.tool_registry->read())->find("edit_file");
  }(*r));
  EXPECT_EQ(entry.category, "filesystem");
  EXPECT_TRUE(entry.changes_files);
}

// The way the tool step uses the cache around a built-in tool: a write through
// the runtime makes the next read see the new content, not the cached one.
TEST(Runtime, WritingToolsInvalidateCachedReads) {
  TempTree t("invalidate");
  const std::string f = t.file("notes.txt", "old\n");
  auto r = Runtime::create();
  block(r->register_agent_basics());
  auto read = [&](const json::Value& p) {
    return block([](Runtime& r, json::Value p) -> rt::awaitable<std::string> {
      if (auto hit = co_await r.cache->get("read_file", p)) co_return "cached " + *(*hit)["content"].get_string();
      std::uint64_t epoch = r.cache->epoch();
      auto out = co_await r.run_agent_basic("read_file", p);
      co_await r.cache->put("read_file", p, *out, epoch);
      co_return "read " + *(*out)["content"].get_string();
    }(*r, p));
  };
  const json::Value p = json::Object{{"path", f}};
  const json::Value listing = json::Object{{"path", t.path()}};
  EXPECT_EQ(read(p), "read old\n");
  EXPECT_EQ(read(p), "cached old\n");
  block(r->cache->put("list_dir", listing, "cached listing"));
  block(r->cache->put("calculate", json::Object{{"expression", "1"}}, 1.0));

  auto edit = block(r->run_agent_basic("edit_file", json::Object{{"path", f}, {"old_text", "old"}, {"new_text", "new"}}));
  ASSERT_TRUE(edit) << edit.error().message;
  EXPECT_EQ(read(p), "read new\n");
  EXPECT_FALSE(block(r->cache->get("list_dir", listing)));
  EXPECT_TRUE(block(r->cache->get("calculate", json::Object{{"expression", "1"}})));  // not a file tool

  EXPECT_EQ(read(p), "cached new\n");
  auto failed = block(r->run_agent_basic("edit_file", json::Object{{"path", f}, {"old_text", "zzz"}, {"new_text", "q"}}));
  EXPECT_FALSE(failed);
  EXPECT_EQ(read(p), "cached new\n");  // a failed edit changed nothing and drops nothing
  auto wrote = block(r->run_agent_basic("write_file", json::Object{{"path", f}, {"content", "written"}}));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(read(p), "read written");
}

// Tasks on the runtime's workers use one runtime at once, each part through
// its own lock: registrations, tool-map reads, event appends, state writes and
// executor swaps interleave without losing anything.
TEST(RuntimeConcurrency, PartsUnderContention) {
  auto r = Runtime::create();
  constexpr int kTasks = 16;
  constexpr int kRounds = 25;
  std::vector<rt::JoinHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt::spawn([](std::shared_ptr<Runtime> r, int t) -> rt::awaitable<int> {
      int seen = 0;
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "tool-" + std::to_string(t) + "-" + std::to_string(i);
        co_await r->register_tool(name);
        {
          auto map = co_await r->tools->read();
          seen += map->contains(name);
        }
        r->state->set("k" + std::to_string(i % 4), t, name);
        {
          auto log = co_await r->log->lock();
          log->append(EventKind::state_changed, name, "p", {});
        }
        if (i % 5 == 0) co_await r->set_executor(std::make_shared<NamedExecutor>(name));
        std::shared_ptr<ToolExecutor> ex;
        {
          auto slot = co_await r->executor.lock();
          ex = *slot;
        }
        if (ex) (void)co_await ex->execute("x", json::Value());  // called with no lock held
      }
      co_return seen;
    }(r, t)));
  }
  int seen = 0;
  for (auto& task : tasks) seen += block(task.join()).value_or(0);
  EXPECT_EQ(seen, kTasks * kRounds);
  EXPECT_EQ(block(tool_count(*r)), size_t{kTasks * kRounds});
  EXPECT_EQ(block([](Runtime& r) -> rt::awaitable<size_t> { co_return (co_await r.log->lock())->event_count(); }(*r)),
            size_t{kTasks * kRounds});
  EXPECT_EQ(r->state->journal_len(), size_t{kTasks * kRounds});
}
