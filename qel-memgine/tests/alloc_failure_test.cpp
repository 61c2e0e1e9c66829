// An allocation that fails inside a change leaves the engine as it was: for
// every allocation the change makes, in turn, the test makes that one fail
// and compares the engine with its state before the call; the same call
// then succeeds and gives what it gives on an engine that never failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include "context_scenarios.hpp"
#include "fake_inference.hpp"
#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace {

// Armed on the test's own thread only: the allocation that brings it to 0
// fails. Every allocation is counted.
thread_local long allocations_left = -1;
thread_local long allocations_made = 0;

void* allocate(std::size_t n) {
  ++allocations_made;
  if (allocations_left > 0 && --allocations_left == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The address sanitizer brings its own operator new: with it the test does
// not run. (gcc says so by a macro, clang by a feature.)
#if defined(__SANITIZE_ADDRESS__)
#define QEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef QEL_ADDRESS_SANITIZER
#define QEL_REPLACED_NEW 0
#else
#define QEL_REPLACED_NEW 1
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace qel::memgine {
namespace {

using testing::Fixture;

// Everything a change may touch, written out in a fixed order.
std::string state_of(const Memgine& m) {
  std::ostringstream o;
  const auto& g = m.graph.graph;
  o << "bound " << g.node_bound() << " nodes " << g.node_count() << " edges " << m.edge_count() << " facts "
    << m.fact_count() << "\n";
  for (NodeIndex i : g.node_indices()) {
    const MemoryNode& n = *g.node(i);
    o << i << " " << static_cast<int>(n.node_type) << " " << n.subject << " " << n.id.value_or("-") << " " << n.body
      << "\n";
    for (const auto e : g.edges(i, Direction::outgoing)) {
      o << "  -> " << e.target << " " << static_cast<int>(e.weight.kind) << "\n";
    }
  }
  std::set<std::pair<NodeIndex, NodeIndex>> pairs;
  m.subject_groups().for_each_pair([&](NodeIndex a, NodeIndex b) { pairs.emplace(a, b); });
  for (const auto& [a, b] : pairs) o << "related " << a << " " << b << "\n";
  std::map<std::string, NodeIndex> ids(m.graph.id_index.begin(), m.graph.id_index.end());
  for (const auto& [k, v] : ids) o << "id " << k << " " << v << "\n";
  std::map<std::string, std::vector<NodeIndex>> subjects(m.graph.subject_index.begin(), m.graph.subject_index.end());
  for (const auto& [k, v] : subjects) {
    o << "subject " << k;
    for (NodeIndex i : v) o << " " << i;
    o << "\n";
  }
  for (const auto& layer : m.graph.layers) {
    o << "layer";
    for (NodeIndex i : layer) o << " " << i;
    o << "\n";
  }
  std::map<std::string, std::uint64_t> counts(m.fact_id_counts.begin(), m.fact_id_counts.end());
  for (const auto& [k, v] : counts) o << "count " << k << " " << v << "\n";
  std::set<std::string> invalid(m.invalidated_ids.begin(), m.invalidated_ids.end());
  for (const auto& id : invalid) o << "invalid " << id << "\n";
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> domains;
  for (const auto& [k, v] : m.domain_stats) domains[k] = {v.success_count, v.fail_count};
  for (const auto& [k, v] : domains) o << "domain " << k << " " << v.first << " " << v.second << "\n";
  o << "queue";
  for (NodeIndex i : m.embed_queue) o << " " << i;
  o << "\n";
  // What the searches find (they read the cached texts).
  for (const auto& rn : m.query_facts("user port deploy", 20)) o << "ranked " << rn.node << " " << rn.score << "\n";
  return o.str();
}

// An engine with subjects of several facts, a dependency, a skill and a
// model (so that facts are queued for embedding).
void fill(Fixture& f) {
  f.engine.set_inference(std::make_shared<testing::FakeInference>());
  f.fact("a", "user", "prefers tea", 1);
  f.fact("b", "user", "lives in Oslo", 2);
  f.fact("c", "port", "the port is 8080", 3);
  f.fact("d", "deploy", "deploys use port 8080", 4, std::nullopt, {"c"});
  f.fact("a", "user", "works nights", 5);  // a repeated id: a-2
  testing::add_skill(f.engine, "rollback", "Roll back", SkillScope::global(), "a deploy fails", {"deploy"});
}

struct Change {
  const char* name;
  std::function<void(Fixture&)> run;
  // Run after fill, before the change (its allocations never fail).
  std::function<void(Fixture&)> prepare = nullptr;
};

NewSkill skill_named(std::string name, std::optional<std::string> supersedes = std::nullopt) {
  NewSkill s;
  s.name = std::move(name);
  s.code = "run()";
  s.platform = "py";
  s.description = "a skill";
  s.trigger.task_keywords = {"deploy", "port"};
  s.supersedes = std::move(supersedes);
  return s;
}

DistilledSkill distilled(std::string name, SkillScope scope) {
  DistilledSkill d;
  d.name = std::move(name);
  d.description = "learned";
  d.code = "retry()";
  d.trigger.task_keywords = {"deploy"};
  d.scope = std::move(scope);
  return d;
}

// Without a model, with replaced skills and facts (one chain long enough to
// be collected) and nodes past their expiry: a consolidation that changes
// much and never waits.
void with_work_to_consolidate(Fixture& f) {
  f.engine.set_inference(nullptr);
  f.fact("c2", "port", "the port is 9090", 6, "c");
  f.fact("c3", "port", "the port is 7070", 7, "c2");
  f.engine.ingest_skill_node(skill_named("rollback", "rollback"));
  f.engine.ingest_skill_node(skill_named("rollback", "rollback"));
  for (NodeIndex i : {NodeIndex{1}, NodeIndex{4}}) f.engine.graph.node(i)->expires_at = testing::at(1);
  f.clock->set_now(testing::at(100));
}

// A change that is not all or nothing by itself, run the way the Python
// binding runs it: the engine saved first and put back on failure.
std::function<void(Fixture&)> restoring(std::function<void(Fixture&)> run) {
  return [run](Fixture& f) {
    Memgine::Saved saved = f.engine.save();
    try {
      run(f);
    } catch (...) {
      f.engine.restore(std::move(saved));
      throw;
    }
  };
}

TEST(AllocationFailure, AChangeThatFailsLeavesTheEngineAsItWas) {
  if (!QEL_REPLACED_NEW) GTEST_SKIP() << "the address sanitizer replaces operator new";
  const Change changes[] = {
      {"ingest_new_subject", [](Fixture& f) { f.fact("e", "region", "eu-west", 6); }},
      {"ingest_into_a_group", [](Fixture& f) { f.fact("f", "user", "likes jazz", 6); }},
      {"ingest_repeated_id", [](Fixture& f) { f.fact("a", "user", "owns a cat", 6); }},
      {"ingest_replacing_a_fact_with_a_dependant",
       [](Fixture& f) { f.fact("c2", "port", "the port is 9090", 6, "c", {"b", "missing"}); }},
      {"ingest_replacing_by_subject", [](Fixture& f) { f.fact("u", "user", "prefers coffee", 6, "user"); }},
      {"report_outcome_fail", [](Fixture& f) { f.engine.report_outcome("rollback", SkillOutcome::fail); }},
      {"report_outcome_success", [](Fixture& f) { f.engine.report_outcome("rollback", SkillOutcome::success); }},
      {"restored_skill", restoring([](Fixture& f) {
         testing::add_skill(f.engine, "purge", "Purge the cache", SkillScope::in_domain("web"), "", {"cache", "port"});
       })},
      {"skill", [](Fixture& f) { f.engine.ingest_skill_node(skill_named("purge")); }},
      {"skill_replacing_a_skill", [](Fixture& f) { f.engine.ingest_skill_node(skill_named("rollback", "rollback")); }},
      {"skill_with_dependencies",
       [](Fixture& f) {
         NewSkill s = skill_named("purge");
         s.depends_on = {"c", "skill:purge", "missing"};
         s.related_to = {"a", "skill:rollback"};
         f.engine.ingest_skill_node(std::move(s));
       }},
      {"distilled_skills",
       [](Fixture& f) {
         f.engine.ingest_distilled_skills({distilled("retry", SkillScope::global()),
                                           distilled("backoff", SkillScope::in_domain("web")),
                                           distilled("retry", SkillScope::in_domain("web"))});
       }},
      {"consolidation_at_once", [](Fixture& f) { ASSERT_TRUE(f.engine.consolidate_at_once()); },
       with_work_to_consolidate},
      {"restored_removal_and_collection", restoring([](Fixture& f) {
         f.fact("c2", "port", "the port is 9090", 6, "c");
         f.engine.remove_nodes({0});
         f.engine.gc_superseded(0);
         f.fact("g", "user", "likes jazz", 7);
       })},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // What the change gives on an engine that never failed, and how many
    // allocations it makes.
    Fixture clean;
    fill(clean);
    if (c.prepare) c.prepare(clean);
    const long start = allocations_made;
    c.run(clean);
    const long total = allocations_made - start;
    const std::string want = state_of(clean.engine);
    ASSERT_GT(total, 0);
    for (long k = 1; k <= total; ++k) {
      Fixture f;
      fill(f);
      if (c.prepare) c.prepare(f);
      const std::string before = state_of(f.engine);
      allocations_left = k;
      bool failed = false;
      try {
        c.run(f);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      allocations_left = -1;
      // A failure inside a cache (the search texts) is absorbed: the call
      // succeeds and the next search works them out.
      if (failed) {
        ASSERT_EQ(state_of(f.engine), before) << "allocation " << k << " of " << total;
        c.run(f);  // the next call works
      }
      ASSERT_EQ(state_of(f.engine), want) << "allocation " << k << " of " << total;
    }
  }
}

}  // namespace
}  // namespace qel::memgine
