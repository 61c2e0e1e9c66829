// The search index and the per-node traits follow every way a node can
// change: after each edit, what the searches and context builds give equals
// what they give once every node's search text is worked out again from
// scratch.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "context_scenarios.hpp"
#include "node_text.hpp"
#include "qel/base/random.hpp"
#include "qel/memgine/context.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/skill.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::Fixture;

const char* kQueries[] = {"which port does service-3 use",  // words, a stem, a number
                          "who owns the database backup",   // synonyms (db, storage)
                          "ort",                            // a substring only
                          "port? owner's (cache)",          // words that straddle punctuation
                          "release rollback deploy",        // the skills
                          "apples pears plums"};

// Everything the searches tell about the engine, leaving it as it found it.
std::string observe(Memgine& m) {
  const auto surfaced = m.surfaced_nodes;
  std::string out;
  for (const char* q : kQueries) {
    out += "== lexical " + std::string(q) + "\n";
    const LexicalHits hits = m.lexical_search(q, 20);
    for (std::size_t i = 0; i < hits.nodes.size(); ++i) {
      char score[32];
      std::snprintf(score, sizeof score, "%.9g", static_cast<double>(hits.scores[i]));
      out += std::to_string(hits.nodes[i]) + " " + score + "\n";
    }
    out += "== skills\n";
    for (const auto& s : m.find_skill("", "", q, 5)) out += s.skill.name + "\n";
    for (ContextMode mode : {ContextMode::Full, ContextMode::Fast}) {
      m.surfaced_nodes = surfaced;
      out += "== context " + std::string(context_mode_name(mode)) + "\n";
      out += m.build_context_with_mode(q, 6000, mode) + "\n";
    }
  }
  m.surfaced_nodes = surfaced;
  return out;
}

// The engine's answers equal those after a rebuild of the search state.
void expect_in_step(Memgine& m, const std::string& what) {
  const std::string incremental = observe(m);
  m.reindex_search_text();
  EXPECT_EQ(incremental, observe(m)) << what;
}

void fill(Fixture& f) {
  f.clock->set_now(at(1000));
  testing::add_skill(f.engine, "rollback", "Roll back the last release", SkillScope::global(), "a deploy fails",
                     {"release", "deploy"});
  const char* words[] = {"deploy", "port", "cache", "database", "replica", "owner's", "(port)", "storage", "42"};
  for (int i = 0; i < 40; ++i) {
    std::string body = "the service-" + std::to_string(i % 7);
    for (int w = 0; w < 5; ++w) body += std::string(" ") + words[(i * 7 + w * 3) % std::size(words)];
    f.fact("f" + std::to_string(i), "service-" + std::to_string(i % 7) + (i % 2 ? " port" : " owner"), body, i,
           std::nullopt, i % 9 == 8 ? std::vector<std::string>{"f" + std::to_string(i - 3)} : std::vector<std::string>{});
  }
}

struct EditCase {
  const char* name;
  std::function<void(Fixture&)> edit;
};

// The fact with id "f<i>".
NodeIndex fact(Fixture& f, int i) { return *f.engine.find_node_by_id("f" + std::to_string(i)); }

TEST(SearchIndex, FollowsEveryKindOfEdit) {
  const EditCase cases[] = {
      {"body", [](Fixture& f) { f.engine.graph.node(fact(f, 3))->body = "apples and pears"; }},
      {"body_to_restricted",
       [](Fixture& f) { f.engine.graph.node(fact(f, 4))->body = "[RESTRICTED: ops] port of service-3"; }},
      {"subject", [](Fixture& f) { f.engine.graph.node(fact(f, 5))->subject = "plums"; }},
      {"kind_to_constraint", [](Fixture& f) { f.engine.graph.node(fact(f, 6))->kind = NodeKind::constraint; }},
      {"scope_to_draft", [](Fixture& f) { f.engine.graph.node(fact(f, 7))->scope = "HYPOTHETICAL"; }},
      {"content_type_field",
       [](Fixture& f) { f.engine.graph.node(fact(f, 8))->content_type = ContentType::code(CodeLanguage::Python); }},
      {"set_content_type",
       [](Fixture& f) { f.engine.set_content_type(fact(f, 0), ContentType::code(CodeLanguage::Rust)); }},
      {"node_type_replaced", [](Fixture& f) { f.engine.graph.node(fact(f, 10))->node_type = NodeType::superseded_fact; }},
      {"node_type_to_skill_trigger_layer",
       [](Fixture& f) { f.engine.graph.node(fact(f, 11))->node_type = NodeType::derived; }},
      {"uses_and_paths",
       [](Fixture& f) {
         auto n = f.engine.graph.node(fact(f, 12));
         n->use_count = 4;
         n->failure_uses = 3;
         f.engine.graph.node(fact(f, 13))->paths = {"src/main.rs"};
       }},
      {"supersede_by_ingest", [](Fixture& f) { f.fact("n1", "service-3 port", "pears now", 50, "f2"); }},
      {"supersede_skill",
       [](Fixture& f) {
         NewSkill s;
         s.name = "rollback2";
         s.code = "run()";
         s.description = "Roll back faster";
         s.scope = SkillScope::global();
         s.supersedes = "rollback";
         f.engine.ingest_skill_node(std::move(s));
       }},
      {"report_outcome_degrades",
       [](Fixture& f) {
         for (int i = 0; i < 4; ++i) f.engine.report_outcome("rollback", SkillOutcome::fail);
       }},
      // What load_memory does to a skill it stores again.
      {"skill_body_rewritten",
       [](Fixture& f) {
         NewSkill s;
         s.name = "purge";
         s.code = "purge()";
         s.description = "Purge the port cache";
         s.scope = SkillScope::global();
         const NodeIndex i = f.engine.ingest_skill_node(std::move(s));
         auto meta = *SkillMeta::deserialize(f.engine.graph.node(i)->body);
         meta.description = "Purge the apples";
         f.engine.graph.node(i)->body = meta.serialize();
         f.engine.set_content_type(i, ContentType::structured_data());
       }},
      {"remove_then_reuse_slots",
       [](Fixture& f) {
         f.engine.remove_nodes({fact(f, 14), fact(f, 15), fact(f, 16)});
         f.fact("r1", "orchard", "apples", 60);                          // other text in a reused slot
         f.fact("r2", "service-1 port", "the service-1 deploy port", 61);  // more reuse
       }},
      {"remove_only", [](Fixture& f) { f.engine.remove_nodes({fact(f, 17), fact(f, 18)}); }},
      {"gc_superseded",
       [](Fixture& f) {
         f.fact("g1", "service-3 port", "pears", 70, "f20");
         f.fact("g2", "service-3 port", "plums", 71, "g1");
         f.engine.gc_superseded(0);
       }},
      {"prune_expired",
       [](Fixture& f) {
         f.engine.graph.node(fact(f, 21))->expires_at = at(10);
         f.engine.prune_expired(at(20));
       }},
      {"graph_add_node_directly",
       [](Fixture& f) {
         MemoryNode n;
         n.subject = "pears";
         n.body = "port apples";
         f.engine.graph.graph.add_node(std::move(n));
       }},
      {"clear_and_refill",
       [](Fixture& f) {
         f.engine.clear();
         f.fact("z1", "orchard", "apples and the port", 80);
         f.fact("z2", "orchard", "pears", 81);
       }},
      {"edit_handle_kept_across_a_search",  // a handle taken before the search, edited after it
       [](Fixture& f) {
         auto n = f.engine.graph.node(fact(f, 23));
         f.engine.lexical_search("port", 3);
         n->body = "apples";
       }},
      {"many_edits_of_one_body",  // enough stale index entries to rebuild the index
       [](Fixture& f) {
         for (int i = 0; i < 600; ++i) {
           f.engine.graph.node(fact(f, 22))->body = "edit " + std::to_string(i) + " port cache owner's database";
           f.engine.lexical_search("port", 3);
         }
         f.engine.graph.node(fact(f, 22))->body = "apples";
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    fill(f);
    const std::string before = observe(f.engine);
    c.edit(f);
    expect_in_step(f.engine, c.name);
    EXPECT_NE(before, observe(f.engine)) << c.name << " changed nothing";
  }
}

// A changed body is found by its new words at once, in the search and in the
// context, and no longer by its old ones.
TEST(SearchIndex, EditedBodyIsFoundByItsNewWords) {
  Fixture f;
  fill(f);
  const NodeIndex n = fact(f, 3);
  f.engine.graph.node(n)->body = "apples";
  auto hits = f.engine.lexical_search("apples", 5);
  ASSERT_EQ(hits.nodes.size(), 1u);
  EXPECT_EQ(hits.nodes[0], n);
  EXPECT_NE(f.engine.build_context_default("apples").find("apples"), std::string::npos);
  f.engine.graph.node(n)->body = "pears";
  EXPECT_TRUE(f.engine.lexical_search("apples", 5).nodes.empty());
  EXPECT_EQ(f.engine.lexical_search("pears", 5).nodes.size(), 1u);
}

// The ids whose texts hold a needle, found through byte pair buckets (one
// byte needles by looking at every id), equal those a look at every text
// finds, also for texts interned between two calls.
TEST(SearchIndex, IdsContainingMatchesALookAtEveryText) {
  TermDictionary dict;
  const char* needles[] = {"a", "po", "port", "ort", "42", "4", "café", "é", "xyz", "service", "rt-", "aa"};
  const auto brute = [&](std::string_view needle) {
    std::vector<TermId> out;
    for (TermId id = 0; id < dict.size(); ++id) {
      if (dict.text(id).find(needle) != std::string_view::npos) out.push_back(id);
    }
    return out;
  };
  const auto check = [&](const char* when) {
    dict.make_room_for_needles(std::size(needles));
    for (const char* n : needles) EXPECT_EQ(dict.ids_containing(n), brute(n)) << when << ": " << n;
  };
  check("empty");
  for (const char* t : {"p", "a", "é"}) dict.intern(t);  // no byte pairs
  check("single bytes");
  for (const char* t : {"port", "sport", "report", "portal", "café", "42", "1420", "service", "services", "aaa"}) {
    dict.intern(t);
  }
  check("first fill");
  for (int i = 0; i < 3000; ++i) dict.intern(std::to_string(i * 7) + (i % 3 ? "ort" : "a"));
  dict.intern("rt-x");
  check("second fill");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_SANITIZED_ALLOCATOR 1
#endif
#endif

// A skill replaced again and again by code of new words, the replaced ones
// collected: the words of the texts gone leave the search state too, which
// so stays the size of what the memory holds. The searches answer as after a
// rebuild from scratch all along.
TEST(SearchIndex, WordsOfTextsGoneDoNotPileUp) {
  Fixture f;
  f.fact("a", "service-3 port", "the port of service-3 is 8080");
  const auto replace = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string v = std::to_string(i);
      f.engine.ingest_skill("deploy", "deploy --build b" + v + " --tag t" + v, "sh",
                            {"ops", "*ci*", {"deploy", "release"}}, "deploys build " + v, "deploy");
      ASSERT_TRUE(f.engine.consolidate_at_once());
      if (i % 997 == 0) f.engine.lexical_search("deploy b" + v, 5);
    }
  };
  replace(0, 3000);
  expect_in_step(f.engine, "after 3,000 replacements");
  replace(3000, 12000);
  expect_in_step(f.engine, "after 12,000 replacements");
#ifndef QEL_SANITIZED_ALLOCATOR
  const auto in_use = [] { return mallinfo2().uordblks; };
  const std::size_t before = in_use();
  replace(12000, 40000);
  const std::size_t after = in_use();
  // Each replacement brings four new words: kept, 28,000 replacements hold
  // several MB of them.
  EXPECT_LT(after, before + (1u << 20)) << "grew by " << (after - before) << " bytes";
  expect_in_step(f.engine, "after 40,000 replacements");
#endif
}

// Every fact shares most of its words with the others, beside a few of its
// own.
const char* kCommon[] = {"deploy", "port",    "cache",   "database", "replica", "timeout", "retry",  "queue",
                         "worker", "region",  "limit",   "memory",   "token",   "owner",   "alert",  "backup",
                         "rotate", "version", "release", "endpoint", "latency", "budget",  "secret", "schedule"};

std::string common_body(qel::Rng& rng, int own_words, int serial) {
  std::string body = "the service";
  for (int w = 0; w < 12; ++w) body += std::string(" ") + kCommon[rng.next_u64() % std::size(kCommon)];
  for (int w = 0; w < own_words; ++w) body += " w" + std::to_string(serial) + "x" + std::to_string(w);
  return body;
}

// The dictionary keeps at most about twice the words the texts of the nodes
// there are hold, and the index at most about twice their entries, whatever
// went before (4096 of each spare, so that remaking them costs a share of
// the edits that left them behind).
void expect_bounded(const Memgine& m, const std::string& what) {
  const auto s = m.search_state_size();
  EXPECT_LE(s.words, 2 * s.live_words + 4096) << what << ": " << s.live_words << " words in the texts";
  EXPECT_LE(s.postings, 2 * s.live_postings + 4096) << what << ": " << s.live_postings << " entries of the texts";
}

// Histories that take facts away again: facts removed as new ones come, a
// memory that shrinks, facts replaced and collected. The words of the facts
// gone leave the search state, so that it stays the size of what the memory
// holds, while the searches answer as after a rebuild from scratch.
TEST(SearchIndex, StateOfFactsGoneIsLetGo) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const std::function<void(const std::string&)>&)> run;
  };
  const Case cases[] = {
      {"removed_as_new_ones_come",
       [](Fixture& f, const auto& check) {
         qel::Rng rng(1);
         std::deque<NodeIndex> kept;
         for (int i = 0; i < 5000; ++i) {
           kept.push_back(f.fact("f" + std::to_string(i), "subject-" + std::to_string(i), common_body(rng, 2, i), i));
           if (kept.size() > 300) {
             f.engine.remove_nodes({kept.front()});
             kept.pop_front();
           }
           if (i % 7 == 0) f.engine.lexical_search("deploy w" + std::to_string(i) + "x1", 3);
           if (i % 250 == 0) check("after " + std::to_string(i) + " facts");
         }
       }},
      {"memory_shrinks",
       [](Fixture& f, const auto& check) {
         qel::Rng rng(2);
         std::vector<NodeIndex> nodes;
         for (int i = 0; i < 4000; ++i) {
           nodes.push_back(f.fact("f" + std::to_string(i), "subject-" + std::to_string(i), common_body(rng, 2, i), i));
         }
         f.engine.lexical_search("deploy", 3);
         nodes.resize(nodes.size() - 100);
         f.engine.remove_nodes(nodes);
         check("after the removal");
       }},
      {"replaced_and_collected",
       [](Fixture& f, const auto& check) {
         qel::Rng rng(3);
         for (int i = 0; i < 5000; ++i) {
           const int subject = i % 200;
           std::optional<std::string> previous;
           if (i >= 200) previous = "f" + std::to_string(i - 200);
           f.fact("f" + std::to_string(i), "subject-" + std::to_string(subject), common_body(rng, 2, i), i, previous);
           if (i % 100 == 99) f.engine.gc_superseded(0);
           if (i % 7 == 0) f.engine.lexical_search("deploy w" + std::to_string(i) + "x1", 3);
           if (i % 250 == 0) check("after " + std::to_string(i) + " facts");
         }
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.run(f, [&](const std::string& when) { expect_bounded(f.engine, std::string(c.name) + ", " + when); });
    expect_bounded(f.engine, std::string(c.name) + " at the end");
    expect_in_step(f.engine, c.name);
  }
}

// Random histories of additions, removals, edits, replacements and
// collections: at every check the searches answer as those of an engine
// that builds its search state from scratch out of the same nodes, and the
// search state stays within its bounds.
TEST(SearchIndex, RandomHistoriesAnswerAsAFreshBuild) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    qel::Rng rng(seed);
    Fixture f;
    std::vector<std::string> ids;  // of the facts added and not removed
    int serial = 0;
    const auto pick = [&] { return rng.next_u64() % ids.size(); };
    for (int step = 1; step <= 5000; ++step) {
      const std::uint64_t op = rng.next_u64() % 100;
      if (op < 45 || ids.size() < 100) {
        std::optional<std::string> previous;
        if (!ids.empty() && rng.next_u64() % 4 == 0) previous = ids[pick()];
        const std::string id = "f" + std::to_string(serial);
        f.fact(id, "topic-" + std::to_string(rng.next_u64() % 30),
               common_body(rng, static_cast<int>(rng.next_u64() % 8), serial), serial, previous);
        ids.push_back(id);
        ++serial;
      } else if (op < 85) {
        const std::size_t k = pick();
        if (const auto n = f.engine.find_node_by_id(ids[k])) f.engine.remove_nodes({*n});
        ids[k] = ids.back();
        ids.pop_back();
      } else if (op < 92) {
        if (const auto n = f.engine.find_node_by_id(ids[pick()])) {
          f.engine.graph.node(*n)->body = common_body(rng, 2, serial++);
        }
      } else if (op < 94) {
        f.engine.gc_superseded(rng.next_u64() % 2);  // ids of the facts it takes are found no more
      } else {
        f.engine.lexical_search(std::string(kCommon[rng.next_u64() % std::size(kCommon)]) + " w" +
                                    std::to_string(rng.next_u64() % (serial + 1)) + "x0",
                                5);
      }
      if (step % 500 == 0) {
        const std::string what = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
        Memgine fresh;
        fresh.set_clock(f.clock);
        fresh.restore(f.engine.save());
        EXPECT_EQ(observe(f.engine), observe(fresh)) << what;
        expect_bounded(f.engine, what);
      }
    }
  }
}

}  // namespace
}  // namespace qel::memgine
