// Skill ingestion, matching and outcomes.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "qel/base/text.hpp"
#include "node_text.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {

// The prefix keeps the trigger fact's subject apart from that of the skill node, which is the bare
// name.
std::string skill_trigger_subject(std::string_view skill_name) {
  return "skill_trigger:" + std::string(skill_name);
}

// Persona, url pattern and keywords joined by single spaces. Empty parts keep their separators, so
// a persona alone is followed by two spaces.
std::string skill_trigger_body(const SkillTrigger& trigger) {
  std::string keywords;
  for (std::size_t i = 0; i < trigger.task_keywords.size(); ++i) {
    if (i) keywords += ' ';
    keywords += trigger.task_keywords[i];
  }
  return trigger.persona + " " + trigger.url_pattern + " " + keywords;
}

NodeIndex Memgine::ingest_skill(std::string name, std::string code, std::string platform, SkillTrigger trigger,
                                std::string description, std::optional<std::string> supersedes,
                                std::vector<std::string> depends_on, std::vector<std::string> related_to) {
  NewSkill s;
  s.name = std::move(name);
  s.code = std::move(code);
  s.platform = std::move(platform);
  s.trigger = std::move(trigger);
  s.description = std::move(description);
  s.supersedes = std::move(supersedes);
  s.depends_on = std::move(depends_on);
  s.related_to = std::move(related_to);
  return ingest_skill_node(std::move(s));
}

// Stores a skill as two nodes, the skill itself and a fact holding its trigger text, and returns
// the index of the first. `out`, when given, receives the record that take_back_skill needs to
// undo the whole step; it is written only on success.
NodeIndex Memgine::ingest_skill_node(NewSkill s, SkillAdded* out) {
  // All or nothing (an allocation can fail anywhere): first what only reads
  // and the new nodes, then room for the edges and the queue entry, then the
  // two nodes, the first taken back when the second fails; after them
  // nothing can fail.

  // Settled before the new nodes exist: a skill that names itself replaces the
  // older skill of that name, not itself.
  std::optional<NodeIndex> replaced;
  // If no node has that id, `replaced` stays empty and the skill is stored as a plain new one.
  if (s.supersedes) replaced = find_node_by_id("skill:" + *s.supersedes);

  SkillMeta meta;
  // Name and trigger are copied because the two nodes below still read them from `s`; the fields
  // moved into `meta` must not be read from `s` again.
  meta.name = s.name;
  meta.code = std::move(s.code);
  meta.platform = std::move(s.platform);
  meta.description = std::move(s.description);
  meta.trigger = s.trigger;
  meta.scope = std::move(s.scope);
  meta.when_to_apply = std::move(s.when_to_apply);

  // One reading of the clock, so both nodes carry the same creation time.
  const Timestamp at = now();
  MemoryNode skill;
  skill.subject = s.name;
  skill.body = meta.serialize();
  skill.scope = "global";
  skill.authority = "system";
  skill.id = "skill:" + s.name;
  skill.created_at = at;
  skill.kind = NodeKind::pattern;
  skill.node_type = NodeType::skill;
  skill.content_type = ContentType::code(CodeLanguage::Other);
  skill.layer = 2;

  MemoryNode trig;
  trig.subject = skill_trigger_subject(s.name);
  trig.body = skill_trigger_body(s.trigger);
  trig.scope = "global";
  trig.authority = "system";
  trig.created_at = at;
  trig.kind = NodeKind::pattern;
  trig.node_type = NodeType::fact;
  trig.layer = 2;

  // The nodes the skill depends on and is related to, as they will be found
  // once it is stored: its own id then names the new skill (kSelf).
  constexpr NodeIndex kSelf = std::numeric_limits<NodeIndex>::max();
  // Ids that no node carries are dropped without an error; order and repeats are kept, so a
  // repeated id leads to a repeated add_edge call.
  const auto resolve = [&](const std::vector<std::string>& ids) {
    std::vector<NodeIndex> found;
    for (const auto& id : ids) {
      if (id == *skill.id) {
        found.push_back(kSelf);
      } else if (const auto d = find_node_by_id(id)) {
        found.push_back(*d);
      }
    }
    return found;
  };
  const std::vector<NodeIndex> depends = resolve(s.depends_on);
  const std::vector<NodeIndex> related = resolve(s.related_to);

  // One edge for the trigger, one for a replaced skill, and one per resolved id: a replacement
  // with two dependencies and one relation reserves 1 + 1 + 2 + 1 = 5. A new kind of edge added
  // below must be counted here too.
  graph.graph.reserve_edges(1 + (replaced ? 1 : 0) + depends.size() + related.size());
  // Doubling keeps repeated ingestion from reallocating each time: a full queue of 16 grows to 32.
  // Without inference_ no entry is recorded as queued, so no room is needed.
  if (inference_ && embed_queue.size() == embed_queue.capacity()) {
    embed_queue.reserve(std::max<std::size_t>(16, embed_queue.size() * 2));
  }
  SkillAdded added;
  const NodeIndex index = add_node(std::move(skill), false, &added.skill);
  try {
    add_node(std::move(trig), false, &added.trigger);
  } catch (...) {
    take_back(added.skill);
    throw;
  }
  const NodeIndex trigger_index = added.trigger.index;

  queue_for_embedding(index);  // room made above
  added.queued = inference_ != nullptr;
  add_edge(index, trigger_index, EdgeKind::triggers, 1.0f);
  if (replaced) {
    if (auto old = graph.node(*replaced)) {
      // The old type is recorded before it is overwritten, because take_back_skill puts it back.
      // The new type takes the old skill out of match_skills and report_outcome, which accept only
      // NodeType::skill; its node stays in the graph.
      added.replaced = *replaced;
      added.replaced_type = old->node_type;
      old->node_type = NodeType::superseded_skill;
      add_edge(index, *replaced, EdgeKind::supersedes, 1.0f);
    }
  }
  // A skill that lists its own id gets an edge to itself, since kSelf can be turned into the real
  // index only now.
  for (NodeIndex d : depends) add_edge(index, d == kSelf ? index : d, EdgeKind::depends_on, 1.0f);
  for (NodeIndex d : related) add_edge(index, d == kSelf ? index : d, EdgeKind::related_to, 0.8f);
  if (out != nullptr) *out = added;
  return index;
}

// True for a fact that has at least one incoming triggers edge and none from a live skill. A
// single live source settles it as false, and so does having no such edge, which is the case of an
// ordinary fact.
bool Memgine::is_replaced_skills_trigger(NodeIndex index) const {
  const MemoryNode* node = graph.node(index);
  if (node == nullptr || node->node_type != NodeType::fact) return false;
  bool trigger = false;
  for (const auto e : graph.graph.edges(index, Direction::incoming)) {
    if (e.weight.kind != EdgeKind::triggers) continue;
    if (graph.node(e.source)->node_type == NodeType::skill) return false;
    trigger = true;
  }
  return trigger;
}

// Undoes ingest_skill_node from its record. The queue entry is removed from the back, so nothing
// else may have been queued since, and the trigger goes before the skill, the reverse of the order
// in which they were added.
void Memgine::take_back_skill(const SkillAdded& added) noexcept {
  if (added.queued) embed_queue.pop_back();
  if (added.replaced) {
    if (auto old = graph.node(*added.replaced)) old->node_type = added.replaced_type;
  }
  // The edges leave with the nodes.
  take_back(added.trigger);
  take_back(added.skill);
}

namespace {

struct Scored {
  SkillMeta meta;
  double score;
};

}  // namespace

// Graph rank gives up to 0.2, the trigger match up to 0.4 and the success record up to 0.4, so the
// sum stays within 0 to 1. Example: persona and url match, one of two keywords hits, rank 0.5, no
// record: 0.1 + (0.4 + 0.3 + 0.15) * 0.4 + 0.2 = 0.64.
double skill_match_score(const SkillMeta& m, std::string_view persona, std::string_view url, std::string_view task,
                         std::optional<float> rank) {
  const std::string task_lower = text::to_lower(task);
  const auto& t = m.trigger;
  const double persona_points = text::eq_ignore_ascii_case(t.persona, persona) ? 0.4 : 0.0;
  double url_points = 0;
  // Stars are dropped and what is left is looked for as one case-sensitive substring. A pattern of
  // only "*" thus matches every url, while an empty pattern earns nothing.
  if (!t.url_pattern.empty()) {
    std::string rest;
    for (char c : t.url_pattern) {
      if (c != '*') rest += c;
    }
    url_points = url.find(rest) != std::string_view::npos ? 0.3 : 0.0;
  }
  double keyword_points = 0;
  // Also guards the division below. Keywords count as substrings regardless of case, so "log" hits
  // a task that says "Login".
  if (!t.task_keywords.empty()) {
    std::size_t hits = 0;
    for (const auto& k : t.task_keywords) hits += task_lower.find(text::to_lower(k)) != std::string_view::npos ? 1 : 0;
    keyword_points = 0.3 * static_cast<double>(hits) / static_cast<double>(t.task_keywords.size());
  }
  const double graph_points = rank ? 0.2 * std::min(static_cast<double>(*rank), 1.0) : 0.0;
  const std::uint64_t total = m.stats.success_count + m.stats.fail_count;
  // An untried skill gets 0.2, the same as one that succeeds half the time, so it can still be
  // chosen above skills with a poor record; one success in four gives 0.1.
  const double record_points =
      total > 0 ? 0.4 * static_cast<double>(m.stats.success_count) / static_cast<double>(total) : 0.2;
  return graph_points + (persona_points + url_points + keyword_points) * 0.4 + record_points;
}

namespace {

// Stable, so equal scores keep node order within a list, and global skills stay ahead of domain
// skills in the final merge.
void sort_best_first(std::vector<Scored>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
}

}  // namespace

// The text search only supplies seeds for the graph ranking. A skill it misses is still scored on
// its trigger and record.
std::vector<SkillMatch> Memgine::find_skill(std::string_view persona, std::string_view url, std::string_view task,
                                            std::size_t max_results) const {
  std::string query;
  query.reserve(persona.size() + url.size() + task.size() + 2);
  query.append(persona).append(" ").append(url).append(" ").append(task);
  return match_skills(persona, url, task, max_results, lexical_search(query, 10));
}

std::vector<SkillMatch> Memgine::match_skills(std::string_view persona, std::string_view url, std::string_view task,
                                              std::size_t max_results, const LexicalHits& hits) const {
  // The skills by the per-node traits, without reading the other nodes.
  refresh_texts();
  const auto& traits = text_cache_->traits;
  // The ranking only scores skills: without any, it is not run.
  const bool any_skill = std::any_of(traits.begin(), traits.end(), [](std::uint8_t t) {
    return (t & TextCache::kSkill) != 0;
  });
  std::unordered_map<NodeIndex, float> ranks;
  if (any_skill && !hits.nodes.empty()) {
    for (const auto& rn : rank_nodes_by_graph(*this, hits.nodes, std::span<const float>(hits.scores), 0.5f, 50, true)) {
      ranks[rn.node] = rn.score;
    }
  }

  std::vector<Scored> global;
  std::vector<Scored> domain;
  for (std::size_t i = 0; i < graph.graph.node_bound(); ++i) {
    if ((traits[i] & TextCache::kSkill) == 0) continue;
    const auto index = static_cast<NodeIndex>(i);
    const MemoryNode* node = graph.node(index);
    if (!node || node->node_type != NodeType::skill) continue;
    auto meta = skill_meta(*node);
    // report_outcome sets and clears both flags, so a skill left out here can return once its
    // successes catch up.
    if (!meta || meta->stats.degraded || meta->stats.broken_for_repair) continue;
    const auto r = ranks.find(index);
    const double score =
        skill_match_score(*meta, persona, url, task, r == ranks.end() ? std::nullopt : std::optional<float>(r->second));
    (meta->scope.is_global() ? global : domain).push_back({std::move(*meta), score});
  }
  sort_best_first(domain);
  // The limit cuts domain skills only. With three global skills, a limit of 5 leaves room for two
  // domain skills, and a limit of 2 leaves none but still returns all three global ones. Sorting
  // first makes the cut drop the lowest scores.
  const std::size_t room = max_results > global.size() ? max_results - global.size() : 0;
  if (domain.size() > room) domain.resize(room);
  for (auto& d : domain) global.push_back(std::move(d));
  sort_best_first(global);

  std::vector<SkillMatch> out;
  out.reserve(global.size());
  for (auto& s : global) out.push_back({std::move(s.meta), s.score});
  return out;
}

// Adds one outcome to the skill's own counts, kept in its node body, and to the totals of its
// scope, then returns the new counts. Gives nullopt when no live skill has the name or its data
// can't be read; if several share the name, the lowest index is used.
std::optional<SkillStats> Memgine::report_outcome(std::string_view name, SkillOutcome outcome) {
  // Found by reading; only the node that changes is taken for change.
  std::optional<NodeIndex> found;
  const MemoryGraph& g = graph;
  for (std::size_t i = 0; i < g.graph.node_bound() && !found; ++i) {
    const MemoryNode* n = g.node(static_cast<NodeIndex>(i));
    if (n && n->node_type == NodeType::skill && n->subject == name) found = static_cast<NodeIndex>(i);
  }
  if (!found) return std::nullopt;
  auto node = graph.node(*found);
  auto meta = skill_meta(*node);
  if (!meta) return std::nullopt;

  auto& stats = meta->stats;
  (outcome == SkillOutcome::success ? stats.success_count : stats.fail_count) += 1;
  // Broken means at least three more failures than successes: 0 to 3 is broken, 1 to 3 is not. It
  // is worked out afresh on each report, so a success can clear both flags.
  const bool broken = stats.fail_count > stats.success_count + 2;
  stats.degraded = broken;
  stats.broken_for_repair = broken;
  // All or nothing: the entries that can fail first, then the changes.
  std::string body = meta->serialize();
  // try_emplace leaves an existing entry alone; new_domain tells the handler below whether the
  // entry was made here and must be removed again.
  const auto [domain, new_domain] = domain_stats.try_emplace(meta->scope.stats_key());
  try {
    if (broken && node->id) invalidated_ids.insert(*node->id);
  } catch (...) {
    if (new_domain) domain_stats.erase(domain);
    throw;
  }
  node->body = std::move(body);
  (outcome == SkillOutcome::success ? domain->second.success_count : domain->second.fail_count) += 1;
  return stats;
}

}  // namespace qel::memgine
