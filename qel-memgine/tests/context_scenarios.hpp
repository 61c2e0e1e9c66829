#pragma once
// Engines with known contents for the context assembly tests.
#include "test_util.hpp"

namespace qel::memgine::testing {

inline void add_skill(Memgine& m, std::string name, std::string description, SkillScope scope, std::string when,
                      std::vector<std::string> keywords) {
  NewSkill s;
  s.name = std::move(name);
  s.code = "run()";
  s.platform = "py";
  s.description = std::move(description);
  s.scope = std::move(scope);
  s.when_to_apply = std::move(when);
  s.trigger.task_keywords = std::move(keywords);
  m.ingest_skill_node(std::move(s));
}

// One of everything the context shows: identity, constraints, skills, facts
// with a replaced fact and its dependant, conversation, environment.
inline void fill_release_engine(Fixture& f) {
  f.clock->set_now(at(100));
  f.node(NodeType::identity, 1, "identity", "You are the release assistant of Acme.", 0);
  f.fact("c1", "deploys", "never deploy on Fridays", 1, std::nullopt, {}, true);
  f.fact("c2", "secrets", "[RESTRICTED: ops] rotate the keys", 2, std::nullopt, {}, true);
  add_skill(f.engine, "rollback", "Roll back the last release", SkillScope::global(), "a deploy fails", {"release"});
  add_skill(f.engine, "cache_purge", "Purge the CDN cache", SkillScope::in_domain("web"), "", {"cdn"});
  f.fact("a", "interest rate", "the interest rate is 5%", 10);
  f.fact("b", "loan total", "the loan total is 105", 11, std::nullopt, {"a"});
  f.fact("a2", "interest rate", "the interest rate is 7%", 12, "a");
  f.fact("d", "weather", "sunny", 13, std::nullopt, {}, false, "derived");
  NewFact draft;
  draft.fact_id = "e";
  draft.key = "plan";
  draft.value = "maybe release on Monday";
  draft.authority = "peer";
  draft.scope = "Draft";
  draft.ts = at(14);
  f.engine.ingest_fact(draft);
  f.fact("r", "vault", "[RESTRICTED: ops] the vault code", 15);
  f.node(NodeType::conversation_summary, 3, "summary", "Earlier we agreed on a Tuesday release.", 19);
  f.node(NodeType::conversation_turn, 3, "user", "let's plan the release", 20);
  f.node(NodeType::conversation_turn, 3, "assistant", "sure, I don't know the date yet", 21);
  f.node(NodeType::conversation_turn, 3, "user", "what port should the api use?", 22);
  f.node(NodeType::conversation_turn, 3, "user", "  I'm not sure about the date  ", 23);
  f.node(NodeType::environment, 4, "os", "linux", 30);
  f.node(NodeType::environment, 4, "branch", "main", 31);
  const auto old = f.node(NodeType::environment, 4, "old", "expired entry", 32);
  f.engine.graph.node(old)->expires_at = at(50);
}

}  // namespace qel::memgine::testing
