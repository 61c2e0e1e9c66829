#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "fake_inference.hpp"
#include "qel/base/log.hpp"
#include "qel/base/rt.hpp"
#include "qel/memgine/embedding_queue.hpp"
#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::basis;
using testing::FakeInference;
using testing::run;

struct Queue : testing::Fixture {
  std::shared_ptr<FakeInference> model = std::make_shared<FakeInference>();
  Queue() { engine.set_inference(model); }
  std::uint64_t drain() { return run(engine.embed_pending()); }
};

TEST(EmbedQueue, EmptyQueueMakesNoCall) {
  Queue q;
  EXPECT_EQ(q.drain(), 0u);
  EXPECT_TRUE(q.model->batches.empty());
  testing::Fixture bare;
  EXPECT_EQ(run(bare.engine.embed_pending()), 0u);
}

TEST(EmbedQueue, WithoutAModelTheQueueIsDropped) {
  testing::Fixture f;
  f.fact("a", "k", "v");
  f.engine.embed_queue = {0, 0};
  EXPECT_EQ(run(f.engine.embed_pending()), 0u);
  EXPECT_TRUE(f.engine.embed_queue.empty());
  EXPECT_TRUE(f.engine.embeddings.empty());
}

TEST(EmbedQueue, DrainsInQueueOrderAsDocuments) {
  Queue q;
  const auto a = q.fact("a", "city", "Oslo");
  const auto b = q.fact("b", "river", "Nile");
  EXPECT_EQ(q.engine.embed_queue, (std::vector<NodeIndex>{a, b}));
  q.model->vectors["river: Nile"] = basis(3);
  EXPECT_EQ(q.drain(), 2u);
  ASSERT_EQ(q.model->batches.size(), 1u);
  const EmbedBatch& batch = q.model->batches[0];
  EXPECT_EQ(batch.texts, (std::vector<std::string>{"city: Oslo", "river: Nile"}));
  EXPECT_FALSE(batch.is_query);
  EXPECT_FALSE(batch.instruction);
  EXPECT_TRUE(q.engine.embed_queue.empty());
  EXPECT_EQ(q.engine.embeddings.at(b), basis(3));
  EXPECT_EQ(q.engine.embeddings.size(), 2u);
  EXPECT_DOUBLE_EQ(q.engine.embedding_coverage(), 1.0);
}

TEST(EmbedQueue, EmbeddedAndRemovedNodesAreSkipped) {
  Queue q;
  const auto a = q.fact("a", "k", "v");
  q.engine.embeddings[a] = basis(1);
  q.engine.embed_queue = {a, 77};
  EXPECT_EQ(q.drain(), 0u);
  EXPECT_TRUE(q.model->batches.empty());
  EXPECT_TRUE(q.engine.embed_queue.empty());
  // An embedded node keeps its vector even when its text changed since.
  q.engine.graph.node(a)->body = "changed";
  q.engine.embed_queue = {a};
  EXPECT_EQ(q.drain(), 0u);
  EXPECT_EQ(q.engine.embeddings.at(a), basis(1));
}

TEST(EmbedQueue, AnIndexQueuedTwiceIsSentTwice) {
  Queue q;
  const auto a = q.fact("a", "k", "v");
  q.engine.embed_queue.push_back(a);
  EXPECT_EQ(q.drain(), 2u);
  EXPECT_EQ(q.model->batches.at(0).texts, (std::vector<std::string>{"k: v", "k: v"}));
  EXPECT_EQ(q.engine.embeddings.size(), 1u);
}

TEST(EmbedQueue, FailedBatchIsRequeuedAndRetried) {
  Queue q;
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  const auto a = q.fact("a", "k", "v");
  const auto b = q.fact("b", "k2", "v2");
  q.engine.embed_queue = {b, 40, a, b};  // 40 names no node
  q.model->embed_failures.push_back("embedding model not found");
  EXPECT_EQ(q.drain(), 0u);
  EXPECT_EQ(q.engine.embed_queue, (std::vector<NodeIndex>{b, a, b}));
  EXPECT_TRUE(q.engine.embeddings.empty());
  const auto warnings = sink->events_with_message("embed_pending failed, nodes re-queued");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].target, "qel_memgine::engine");
  EXPECT_EQ(warnings[0].field("error")->to_string(), "embedding model not found");
  EXPECT_EQ(warnings[0].field("nodes_requeued")->to_string(), "3");

  EXPECT_EQ(q.drain(), 3u);
  EXPECT_TRUE(q.engine.embed_queue.empty());
  EXPECT_EQ(q.engine.embeddings.size(), 2u);
}

TEST(EmbedQueue, ShortAnswerStoresWhatItCanPair) {
  Queue q;
  const auto a = q.fact("a", "k", "v");
  q.fact("b", "k2", "v2");
  q.model->vectors_returned = 1;
  EXPECT_EQ(q.drain(), 1u);
  EXPECT_TRUE(q.engine.embeddings.contains(a));
  EXPECT_EQ(q.engine.embeddings.size(), 1u);
}

// A removed node takes its vector and its queue entries with it: the node
// that takes over the slot starts without a vector and is embedded itself.
TEST(EmbedQueue, ARemovedNodesVectorLeavesWithIt) {
  Queue q;
  const auto old = q.fact("a", "k", "old text");
  q.drain();
  ASSERT_TRUE(q.engine.embeddings.contains(old));
  q.engine.embed_queue.push_back(old);
  q.engine.remove_nodes({old});
  EXPECT_FALSE(q.engine.embeddings.contains(old));
  EXPECT_TRUE(q.engine.embed_queue.empty());
  EXPECT_EQ(q.engine.embeddings_dropped, 1u);

  const auto reused = q.fact("b", "k", "new text");
  ASSERT_EQ(reused, old);
  EXPECT_FALSE(q.engine.embeddings.contains(reused));
  EXPECT_EQ(q.drain(), 1u);
  EXPECT_EQ(q.model->batches.back().texts, (std::vector<std::string>{"k: new text"}));

  q.engine.clear();
  EXPECT_EQ(q.engine.embeddings_dropped, 0u);
}

// Full-mode context assembly works off the queue first, when it runs on a
// thread of the shared runtime; elsewhere the queue waits.
TEST(EmbedQueue, ContextAssemblyFlushesInsideTheRuntime) {
  Queue q;
  q.model->yield = true;
  q.fact("a", "city", "Oslo");
  q.engine.build_context_default("city");
  EXPECT_EQ(q.engine.embed_queue.size(), 1u);
  EXPECT_TRUE(q.model->batches.empty());

  const auto built = rt::block_on([](Memgine& m) -> rt::awaitable<std::string> {
    co_return m.build_context_default("city");
  }(q.engine));
  ASSERT_TRUE(built);
  EXPECT_TRUE(q.engine.embed_queue.empty());
  EXPECT_EQ(q.engine.embeddings.size(), 1u);
  EXPECT_EQ(q.model->batches.size(), 1u);
}

// Builds a Full-mode context for each engine at once, each on its own worker
// thread, all of them inside the flush together: every worker is blocked
// waiting for a batch that needs a worker to run.
void build_on_every_worker(std::vector<std::unique_ptr<Queue>>& queues) {
  auto barrier = std::make_shared<qel::testing::Latch>(static_cast<std::ptrdiff_t>(queues.size()));
  std::vector<rt::JoinHandle<std::string>> tasks;
  for (auto& q : queues) {
    tasks.push_back(rt::spawn([](Memgine& m, std::shared_ptr<qel::testing::Latch> all) -> rt::awaitable<std::string> {
      // Holds this worker until every task has one.
      if (!all->arrive_and_wait()) throw std::runtime_error("the tasks never had a worker each at once");
      co_return m.build_context_default("city");
    }(q->engine, barrier)));
  }
  for (auto& t : tasks) {
    const auto joined = rt::testing::block_on_within(t.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().message;
  }
}

TEST(EmbedQueue, ContextAssemblyFlushesOnEveryWorkerAtOnce) {
  const auto workers = rt::worker_count();
  ASSERT_TRUE(workers);
  std::vector<std::unique_ptr<Queue>> queues;
  for (std::size_t i = 0; i < *workers; ++i) {
    queues.push_back(std::make_unique<Queue>());
    queues.back()->model->yield = true;
    queues.back()->fact("a", "city", "Oslo");
  }
  build_on_every_worker(queues);
  for (const auto& q : queues) {
    EXPECT_TRUE(q->engine.embed_queue.empty());
    EXPECT_EQ(q->engine.embeddings.size(), 1u);
  }
}

// A runtime of one worker: the flush must not be skipped, nor wait forever
// for the worker it occupies. (Needs a process of its own, as CTest runs
// each test: the worker count is read when the runtime is built.)
TEST(EmbedQueue, ContextAssemblyFlushesWithASingleWorker) {
  ::setenv("QEL_WORKER_THREADS", "1", 1);
  const auto workers = rt::worker_count();
  ASSERT_TRUE(workers);
  if (*workers != 1) GTEST_SKIP() << "the shared runtime was built before this test";
  std::vector<std::unique_ptr<Queue>> queues;
  queues.push_back(std::make_unique<Queue>());
  queues.back()->model->yield = true;
  queues.back()->fact("a", "city", "Oslo");
  build_on_every_worker(queues);
  EXPECT_TRUE(queues.back()->engine.embed_queue.empty());
  EXPECT_EQ(queues.back()->engine.embeddings.size(), 1u);
  EXPECT_EQ(queues.back()->model->batches.size(), 1u);
}

}  // namespace
}  // namespace qel::memgine
