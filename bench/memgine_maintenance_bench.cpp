// Memory engine maintenance figures, printed: one consolidation pass (expiry,
// superseded nodes, compaction of a full conversation layer without a model,
// stale vectors) at 1,000, 10,000 and 100,000 facts; draining an embedding
// queue of 10,000 nodes through an instant model; trajectory appends per
// second from one thread and from eight; facts that come and go (1,000,
// 10,000 and 100,000 of them), with the time per fact and what the search
// state and the heap hold after. `memgine_maintenance_bench churn` prints
// only the last.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/base/rt.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/trajectory.hpp"

namespace {

using namespace qel::memgine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Every fourth fact replaces the one before it; the conversation layer holds
// 400 turns, well over its budget.
Memgine build(std::size_t facts) {
  Memgine m;
  const auto ts = qel::time::now();
  for (std::size_t i = 0; i < facts; ++i) {
    NewFact f;
    f.fact_id = "f-" + std::to_string(i);
    f.key = "service-" + std::to_string(i / 4) + " port";
    f.value = "the service listens on port " + std::to_string(8000 + i);
    f.source_type = "user";
    f.authority = "peer";
    f.ts = ts;
    if (i % 4 != 0) f.supersedes = "f-" + std::to_string(i - 1);
    m.ingest_fact(std::move(f));
  }
  for (std::size_t i = 0; i < 400; ++i) {
    MemoryNode n;
    n.subject = i % 2 ? "assistant" : "user";
    n.body = "turn " + std::string(i % 7 == 0 ? "we decided the plan" : "small talk about the weather") +
             std::string(40, 'z');
    n.node_type = NodeType::conversation_turn;
    n.layer = 3;
    n.created_at = ts + std::chrono::seconds(i);
    m.add_node(std::move(n));
  }
  return m;
}

class InstantModel final : public MemoryInference {
 public:
  qel::rt::awaitable<std::expected<std::string, std::string>> generate(ModelPrompt) override {
    co_return std::string("[]");
  }
  qel::rt::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(EmbedBatch b) override {
    co_return std::vector<std::vector<float>>(b.texts.size(), std::vector<float>(384, 0.05f));
  }
};

void consolidation(std::size_t facts) {
  Memgine m = build(facts);
  const auto t0 = Clock::now();
  const auto report = qel::rt::block_on(m.consolidate());
  const double ms = ms_since(t0);
  std::printf("consolidate %7zu facts + 400 turns: %9.2f ms (gc %llu, turns compacted %llu, summaries %llu)\n", facts,
              ms, static_cast<unsigned long long>(report->superseded_gc),
              static_cast<unsigned long long>(report->turns_compacted),
              static_cast<unsigned long long>(report->summaries_created));
}

void embedding_queue() {
  Memgine m;
  m.set_inference(std::make_shared<InstantModel>());
  const auto ts = qel::time::now();
  for (std::size_t i = 0; i < 10000; ++i) {
    NewFact f;
    f.fact_id = "f-" + std::to_string(i);
    f.key = "k" + std::to_string(i);
    f.value = "value " + std::to_string(i);
    f.ts = ts;
    m.ingest_fact(std::move(f));
  }
  const auto t0 = Clock::now();
  const auto n = qel::rt::block_on(m.embed_pending());
  std::printf("embed_pending 10,000 queued nodes (instant model): %.2f ms, %llu stored\n", ms_since(t0),
              static_cast<unsigned long long>(*n));
}

void trajectories(int threads) {
  const auto dir = std::filesystem::temp_directory_path() / ("qel-bench-trajectories-" + std::to_string(threads));
  std::filesystem::remove_all(dir);
  const TrajectoryStore store(dir);
  Trajectory t;
  t.proposal_id = "p";
  t.source = "bench";
  t.action_count = 10;
  t.timestamp = qel::time::now();
  for (int k = 0; k < 10; ++k) {
    TraceEvent e;
    e.kind = "action_succeeded";
    e.action_id = "a" + std::to_string(k);
    e.tool = "fs.read";
    e.data = qel::json::Object{{"path", qel::json::Value("/tmp/file")}};
    e.reward = 1.0;
    t.events.push_back(e);
  }
  constexpr int kEach = 5000;
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) (void)store.append(t);
    });
  }
  for (auto& th : pool) th.join();
  const double ms = ms_since(t0);
  std::printf("trajectory appends, %d thread(s): %.0f lines/s (%zu-byte lines)\n", threads,
              threads * kEach / (ms / 1000.0), trajectory_line(t).size());
  std::filesystem::remove_all(dir);
}

const char* kShared[] = {"deploy", "port",    "cache",   "database", "replica", "timeout", "retry",  "queue",
                         "worker", "region",  "limit",   "memory",   "token",   "owner",   "alert",  "backup",
                         "rotate", "version", "release", "endpoint", "latency", "budget",  "secret", "schedule"};

// Twelve words every fact shares, and `own` words of its own.
std::string churn_body(qel::Rng& rng, int own, std::size_t serial) {
  std::string body = "the service";
  for (int w = 0; w < 12; ++w) body += std::string(" ") + kShared[rng.next_u64() % std::size(kShared)];
  for (int w = 0; w < own; ++w) body += " w" + std::to_string(serial) + "x" + std::to_string(w);
  return body;
}

// A memory of `kept` facts that stay (words of their own: none) beside
// `ring` facts that come and go (two words of their own each): each of the
// `ops` operations adds a fact and removes the oldest of the ring, and every
// tenth searches. Prints the time per operation, the words of the search
// dictionary and the entries of its index against those the facts there are
// need, the heap's growth over the operations (the engine's count of the
// fact ids ingested takes some 64 bytes an operation of it), and the time
// to make the search state again from the facts.
void churn(const char* shape, std::size_t kept, std::size_t ring, std::size_t ops) {
  qel::Rng rng(7);
  Memgine m;
  const auto ts = qel::time::now();
  std::size_t serial = 0;
  const auto add = [&](int own) {
    NewFact f;
    f.fact_id = "f-" + std::to_string(serial);
    f.key = "subject-" + std::to_string(serial);
    f.value = churn_body(rng, own, serial);
    f.source_type = "user";
    f.authority = "peer";
    f.ts = ts;
    ++serial;
    return m.ingest_fact(std::move(f));
  };
  for (std::size_t i = 0; i < kept; ++i) add(0);
  std::deque<NodeIndex> ring_nodes;
  for (std::size_t i = 0; i < ring; ++i) ring_nodes.push_back(add(2));
  m.lexical_search("deploy", 5);
  const std::size_t heap0 = mallinfo2().uordblks;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < ops; ++i) {
    ring_nodes.push_back(add(2));
    m.remove_nodes({ring_nodes.front()});
    ring_nodes.pop_front();
    if (i % 10 == 0) m.lexical_search("deploy w" + std::to_string(serial - 1) + "x0", 5);
  }
  m.lexical_search("deploy", 5);
  const double ms = ms_since(t0);
  const long long heap = static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heap0);
  const auto s = m.search_state_size();
  const auto t1 = Clock::now();
  m.reindex_search_text();
  const double remake_ms = ms_since(t1);
  std::printf(
      "%-28s %7zu ops: %7.2f us/op, words %7zu (facts need %6zu), entries %8zu (need %8zu), heap %+7.2f MB, "
      "remade in %.1f ms\n",
      shape, ops, ms * 1000.0 / static_cast<double>(ops), s.words, s.live_words, s.postings, s.live_postings,
      static_cast<double>(heap) / (1 << 20), remake_ms);
}

void churns() {
  for (std::size_t ops : {1000, 10000, 100000}) churn("1,000 facts come and go", 0, 1000, ops);
  for (std::size_t ops : {1000, 10000, 100000}) churn("10,000 kept, 10 come and go", 10000, 10, ops);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "churn") == 0) {
    churns();
    return 0;
  }
  for (std::size_t facts : {1000, 10000, 100000}) consolidation(facts);
  embedding_queue();
  trajectories(1);
  trajectories(8);
  churns();
  return 0;
}
