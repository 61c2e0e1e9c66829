// Context assembly: one Markdown text from the engine's contents within a
// token budget.
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "context_sections.hpp"
#include "debug_text.hpp"
#include "node_text.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/memgine/context.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"
#include "term_rules.hpp"

namespace qel::memgine {

std::string_view context_mode_name(ContextMode mode) { return mode == ContextMode::Fast ? "Fast" : "Full"; }

std::size_t context_budget(std::optional<std::size_t> window, std::size_t token_budget,
                           std::size_t output_reserve_tokens, double window_share) {
  if (!window || *window == 0) return token_budget;
  const std::size_t available = *window > output_reserve_tokens ? *window - output_reserve_tokens : 0;
  const auto share = static_cast<std::size_t>(static_cast<double>(available) * window_share);
  return std::min(available, std::max<std::size_t>(2000, share));
}

std::vector<std::string> query_paths(std::string_view query) {
  static constexpr std::string_view kEndings[] = {".rs", ".ts", ".js", ".py", ".go", ".toml", ".json", ".yaml", ".yml"};
  static constexpr std::string_view kParts[] = {"src/", "lib/", "crates/"};
  std::vector<std::string> out;
  for (std::string_view piece : text::split_whitespace(query)) {
    const bool pathy = piece.find('/') != std::string_view::npos || piece.find('.') != std::string_view::npos;
    const bool source = std::any_of(std::begin(kEndings), std::end(kEndings),
                                    [&](std::string_view e) { return piece.ends_with(e); }) ||
                        std::any_of(std::begin(kParts), std::end(kParts),
                                    [&](std::string_view p) { return piece.find(p) != std::string_view::npos; });
    if (!pathy || !source) continue;
    const auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!piece.empty() && quote(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && quote(piece.back())) piece.remove_suffix(1);
    out.emplace_back(piece);
  }
  return out;
}

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

double pair_score(std::string_view q, std::string_view p) {
  if (p.find("**") != std::string_view::npos) {
    const std::string prefix = replace_all(replace_all(std::string(p), "/**", "/"), "**", "");
    return q.starts_with(prefix) ? 1.0 : 0.0;
  }
  if (p.find('*') != std::string_view::npos) {
    std::string_view rest = p;
    while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
    return q.ends_with(rest) ? 0.8 : 0.0;
  }
  if (p == q) return 1.0;
  if (p.find(q) != std::string_view::npos || q.find(p) != std::string_view::npos) return 0.6;
  return 0.0;
}

}  // namespace

double path_score(std::span<const std::string> query_paths, std::span<const std::string> node_paths) {
  double best = 0;
  for (const auto& q : query_paths) {
    for (const auto& p : node_paths) best = std::max(best, pair_score(q, p));
  }
  return best;
}

namespace {

struct Candidate {
  NodeIndex index;
  std::uint32_t position;  // in the facts list
  float score = 0;         // Full mode
  Timestamp created_at{};  // Fast mode
};

std::string_view source_tag(std::string_view authority) {
  if (authority == "user" || authority == "peer") return "[usr] ";
  if (authority == "system" || authority == "policy" || authority == "executive") return "[org] ";
  return "[ext] ";
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

const std::string& id_or_mark(const MemoryNode& n) {
  static const std::string kUnknown = "?";
  return n.id ? *n.id : kUnknown;
}

}  // namespace

std::string Memgine::build_context_with_mode(std::string_view query, std::optional<std::size_t> window,
                                             ContextMode mode, std::vector<SurfacedMark>* marked) {
  QEL_SPAN(span, log::Level::info, "qel_memgine::engine", "memgine.build_context",
           {"model_context_window", window ? "Some(" + std::to_string(*window) + ")" : std::string("None")},
           {"mode", context_mode_name(mode)}, {"query", std::string(query)});
  const bool full = mode == ContextMode::Full;
  if (full) flush_embeddings_for_context();
  // Reads only from here on: no node is handed out for change, so the texts
  // brought up to date now stay so for the whole build.
  refresh_texts();
  const MemoryGraph& g = graph;
  const auto& traits = text_cache_->traits;
  const auto node_of = [&](NodeIndex i) -> const MemoryNode& { return *g.node(i); };

  const std::size_t budget =
      context_budget(window, config_.token_budget, config_.output_reserve_tokens, config_.window_share);
  std::vector<std::string> sections;
  add_identity_sections(*this, sections);

  // current_facts() by the traits: the facts are read only where they are shown.
  std::vector<NodeIndex> facts;
  facts.reserve(g.layers[kFactsLayer].size());
  for (NodeIndex i : g.layers[kFactsLayer]) {
    if ((traits[i] & TextCache::kFact) != 0) facts.push_back(i);
  }

  std::vector<std::string> constraint_lines;
  for (NodeIndex index : facts) {
    if ((traits[index] & (TextCache::kConstraint | TextCache::kRestricted)) != TextCache::kConstraint) continue;
    const MemoryNode& node = node_of(index);
    constraint_lines.push_back("⚠️ [" + id_or_mark(node) + "] " + node.subject + ": " + node.body);
  }
  if (!constraint_lines.empty()) {
    sections.push_back("## ⚠️ Active Constraints (CHECK ALL)\n" + join_lines(constraint_lines));
  }

  // The skill lookup searches "  <query>": the same words as the query, so
  // one search serves both it (10 hits) and the fact ranking (the first 5).
  LexicalHits hits;
  OverlapScan overlap;
  if (full) {
    overlap.words = overlap_query(query);
    hits = lexical_search(query, 10, &overlap);
  }

  if (full) {
    std::vector<std::string> general;
    std::vector<std::string> task;
    for (const auto& m : match_skills("", "", query, config_.max_skills_in_context, hits)) {
      const std::string apply = m.skill.when_to_apply.empty() ? "" : " | Apply: " + m.skill.when_to_apply;
      (m.skill.scope.is_global() ? general : task)
          .push_back("- **" + m.skill.name + "**: " + m.skill.description + apply);
    }
    if (!general.empty()) sections.push_back("## General Strategies\n" + join_lines(general));
    if (!task.empty()) sections.push_back("## Task Skills\n" + join_lines(task));
  }

  const bool any_labels = !g.labels.empty();
  const bool any_surfaced = !surfaced_nodes.empty();
  constexpr std::uint8_t kLeftOut = TextCache::kConstraint | TextCache::kRestricted | TextCache::kHiddenScope;
  const auto& created = text_cache_->created;

  // The order in which the budget takes the facts: from the best (or newest)
  // down; equal scores (times) go the later fact in the facts list first.
  const auto before = [full](const Candidate& a, const Candidate& b) {
    if (full) {
      if (a.score != b.score) return a.score > b.score;
    } else if (a.created_at != b.created_at) {
      return b.created_at < a.created_at;
    }
    return a.position > b.position;
  };
  const auto facts_budget = static_cast<std::size_t>(static_cast<double>(budget) * config_.facts_fraction);
  // What a fact costs of the facts budget.
  const auto cost_of = [&](NodeIndex index) {
    const MemoryNode& node = node_of(index);
    double factor = 1.0;
    if (node.content_type.kind == ContentType::Kind::code) factor = config_.code_token_factor;
    if (node.content_type.kind == ContentType::Kind::structured_data) factor = config_.structured_token_factor;
    return static_cast<std::size_t>(static_cast<double>(node.token_estimate()) / factor);
  };

  std::vector<Candidate> candidates;
  std::size_t taken = 0;
  // Fast mode over facts added in time order (the usual case): the newest are
  // at the end of the facts list, in the order the budget takes them. They
  // are taken from there while that order holds and the budget lasts; then it
  // is enough to see that no fact before the cut is newer than the one cut,
  // without listing and sorting every fact. When the order does not hold,
  // every fact is listed and sorted below, as in Full mode.
  bool newest_taken = false;
  if (!full) {
    std::size_t used = 0;
    bool in_order = true;
    for (std::size_t k = facts.size(); k-- > 0;) {
      const NodeIndex index = facts[k];
      if ((traits[index] & kLeftOut) != 0 || (any_labels && g.labels.contains(index)) ||
          (any_surfaced && surfaced_nodes.contains(index))) {
        continue;
      }
      Candidate c{index, static_cast<std::uint32_t>(k)};
      c.created_at = created[index];
      if (!candidates.empty() && !before(candidates.back(), c)) {
        in_order = false;
        break;
      }
      const std::size_t cost = cost_of(index);
      if (used + cost > facts_budget && !candidates.empty()) {
        // Cut here: no fact before this one may be newer than it.
        Timestamp newest = c.created_at;
        for (std::size_t j = k; j-- > 0 && in_order;) {
          const Timestamp t = created[facts[j]];
          in_order = !(newest < t);
          newest = t;
        }
        break;
      }
      used += cost;
      candidates.push_back(c);
    }
    newest_taken = in_order;
    if (newest_taken) {
      taken = candidates.size();
    } else {
      candidates.clear();
    }
  }

  // Listed from the end of the facts list: among equal scores (and in Fast
  // mode among facts added in time order) that is the order the budget cut
  // takes, so the partial sort below seldom finds a later candidate better
  // than its worst kept one.
  if (!newest_taken) candidates.reserve(facts.size());
  for (std::size_t k = 0; k < facts.size() && !newest_taken; ++k) {
    const std::size_t i = facts.size() - 1 - k;
    const NodeIndex index = facts[i];
    if ((traits[index] & kLeftOut) != 0 || (any_labels && g.labels.contains(index)) ||
        (any_surfaced && surfaced_nodes.contains(index))) {
      continue;
    }
    Candidate c{index, static_cast<std::uint32_t>(i)};
    if (!full) c.created_at = created[index];
    candidates.push_back(c);
  }

  if (full) {
    std::vector<float> graph_scores;  // by node index; 0 for the nodes the ranking left out
    const std::size_t seeds = std::min<std::size_t>(hits.nodes.size(), 5);
    if (seeds > 0) {
      graph_scores.assign(g.graph.node_bound(), 0.0f);
      for (const auto& rn : rank_nodes_by_graph(*this, std::span<const NodeIndex>(hits.nodes.data(), seeds),
                                                std::span<const float>(hits.scores.data(), seeds), 0.5f, 50, true)) {
        graph_scores[rn.node] = rn.score;
      }
    }
    // Candidates the search did not score (it found no query words, or the
    // query has too many) are scored here.
    std::vector<const NodeText*> texts(candidates.size(), nullptr);
    bool all_scanned = true;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      if (overlap.done && c.index < overlap.by_node.size() && overlap.by_node[c.index] >= 0) continue;
      texts[i] = &text_cache_->entries[c.index].text;
      all_scanned = false;
    }
    std::vector<OverlapWord> qwords;
    std::optional<WordSubstrings> substrings;
    if (!all_scanned) {
      qwords = overlap_words(std::move(overlap.words), text_cache_->dictionary);
      substrings.emplace(text_cache_->dictionary, qwords.size(),
                         [&](std::size_t k) -> const Needle& { return qwords[k].word; });
    }
    const auto qpaths = query_paths(query);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto& c = candidates[i];
      const float overlap_share =
          texts[i] ? word_overlap(qwords, *texts[i], *substrings) : overlap.by_node[c.index];
      const float gs = graph_scores.empty() ? 0.0f : graph_scores[c.index];
      float s = std::isnan(gs) ? overlap_share : std::max(overlap_share, gs);
      if ((traits[c.index] & TextCache::kPathsOrUses) != 0) {
        const MemoryNode& node = node_of(c.index);
        if (!qpaths.empty() && !node.paths.empty()) {
          s += static_cast<float>(0.3 * path_score(qpaths, node.paths));
        }
        if (const std::uint64_t n = node.use_count; n != 0) {
          s += static_cast<float>(0.05 * (static_cast<double>(node.success_uses) / static_cast<double>(n)));
          if (static_cast<double>(node.failure_uses) / static_cast<double>(n) > 0.3) s *= 0.7f;
        }
      }
      c.score = s;
    }
  }

  // From the best (or newest) down while the facts budget holds; the best one
  // always stays. Only as many as the budget takes are sorted, a block at a
  // time.
  std::size_t sorted = 0;
  // Already in order (fast mode, facts added in time order): nothing to sort.
  // Sorting a block at a time would cost a log factor per candidate here,
  // since every later one would enter the heap of the block.
  if (!full && !newest_taken && std::is_sorted(candidates.begin(), candidates.end(), before)) {
    sorted = candidates.size();
  }
  std::size_t used = 0;
  for (; !newest_taken && taken < candidates.size(); ++taken) {
    if (taken == sorted) {
      const std::size_t next = std::min(candidates.size(), std::max<std::size_t>(64, sorted * 2));
      std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                        candidates.begin() + static_cast<std::ptrdiff_t>(next), candidates.end(), before);
      sorted = next;
    }
    const std::size_t cost = cost_of(candidates[taken].index);
    if (used + cost > facts_budget && taken != 0) break;
    used += cost;
  }
  // Listed worst first, the best last.
  std::reverse(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(taken));
  const std::span<const Candidate> kept(candidates.data(), taken);
  span.record("facts_included", kept.size());

  // Replaced facts' dependants, listed under the fact that replaced them.
  std::unordered_map<NodeIndex, std::vector<NodeIndex>> recalculate;
  if (full) {
    for (const auto& id : invalidated_ids) {
      const auto x = find_node_by_id(id);
      if (!x) continue;
      for (const auto dep : graph.graph.edges(*x, Direction::outgoing)) {
        if (dep.weight.kind != EdgeKind::depends_on) continue;
        const MemoryNode* y = g.node(dep.target);
        if (!y || y->node_type != NodeType::superseded_fact) continue;
        for (const auto in : graph.graph.edges(dep.target, Direction::incoming)) {
          if (in.weight.kind != EdgeKind::supersedes) continue;
          const MemoryNode* s = g.node(in.source);
          if (s && !is_replaced(s->node_type)) recalculate[in.source].push_back(*x);
          break;
        }
      }
    }
  }

  std::vector<std::string> lines;
  std::unordered_set<NodeIndex> printed;
  for (const auto& c : kept) {
    const MemoryNode& n = node_of(c.index);
    std::vector<std::string> dep_ids;
    std::string changed;
    for (const auto e : graph.graph.edges(c.index, Direction::outgoing)) {
      if (e.weight.kind == EdgeKind::depends_on) {
        if (const MemoryNode* d = g.node(e.target); d && d->id) dep_ids.push_back(*d->id);
      } else if (e.weight.kind == EdgeKind::supersedes && changed.empty()) {
        if (const MemoryNode* old = g.node(e.target)) changed = " (changed from: " + old->body + ")";
      }
    }
    std::string dep;
    if (!dep_ids.empty()) {
      dep = " (depends on: ";
      for (std::size_t i = 0; i < dep_ids.size(); ++i) dep += (i ? ", " : "") + dep_ids[i];
      dep += ")";
    }
    lines.push_back("- [" + id_or_mark(n) + "] " + std::string(source_tag(n.authority)) + n.subject + ": " + n.body +
                    dep + changed);
    if (const auto r = recalculate.find(c.index); r != recalculate.end()) {
      for (NodeIndex x : r->second) {
        const MemoryNode* xn = g.node(x);
        if (!xn || !printed.insert(x).second) continue;
        lines.push_back("  ⚠️ RECALCULATE [" + id_or_mark(*xn) + "]: " + xn->body + " (depends on: " + id_or_mark(n) +
                        ")\n    was based on old value — recalculate with current value above");
      }
    }
  }
  if (!lines.empty()) sections.push_back("## Current Facts\n" + join_lines(lines));

  if (full) {
    std::vector<std::string> outdated;
    for (const auto& id : invalidated_ids) {
      const auto x = find_node_by_id(id);
      if (!x || printed.contains(*x)) continue;
      outdated.push_back("⚠️ OUTDATED [" + id + "]: " + g.node(*x)->body + " — may no longer be accurate");
    }
    if (!outdated.empty()) sections.push_back("## Outdated\n" + join_lines(outdated));
  }

  add_recent_context_section(*this, budget, sections);
  add_environment_section(*this, now(), sections);
  if (full) add_known_unknowns_section(*this, sections);

  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += "\n\n";
    out += sections[i];
  }

  // The one lasting change of the call, made last and all-or-nothing: a call
  // that fails (out of memory) leaves the engine as it found it.
  std::vector<NodeIndex> added;
  added.reserve(kept.size());
  if (marked != nullptr) marked->reserve(marked->size() + kept.size());
  try {
    for (const auto& c : kept) {
      if (surfaced_nodes.insert(c.index).second) added.push_back(c.index);
    }
  } catch (...) {
    for (NodeIndex i : added) surfaced_nodes.erase(i);
    throw;
  }
  if (marked != nullptr) {
    for (NodeIndex i : added) marked->push_back(SurfacedMark{i, g.node(i)->created_at});  // room made above
  }
  return out;
}

void Memgine::unmark_surfaced(std::span<const SurfacedMark> marks) noexcept {
  for (const SurfacedMark& m : marks) {
    const MemoryNode* node = std::as_const(graph).node(m.index);
    if (node != nullptr && node->created_at == m.created_at) surfaced_nodes.erase(m.index);
  }
}

}  // namespace qel::memgine
