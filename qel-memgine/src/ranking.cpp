// Graph ranking: personalised PageRank from the seed nodes.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "qel/memgine/engine.hpp"
#include "qel/memgine/ranking.hpp"
#include "qel/memgine/subject_groups.hpp"

namespace qel::memgine {

namespace {

constexpr int kMaxIterations = 30;
constexpr float kEpsilon = 1e-6f;
constexpr float kSeedCap = 0.4f;

float strength(const MemoryEdge& e) { return kEdgeKindWeights[static_cast<std::size_t>(e.kind) % 9] * e.weight; }

}  // namespace

std::vector<RankedNode> rank_nodes_by_graph(const Memgine& engine, std::span<const NodeIndex> seeds,
                                            std::optional<std::span<const float>> weights, float d, std::size_t k,
                                            bool label_filter) {
  if (seeds.empty()) return {};
  const Graph& g = engine.graph.graph;
  if (g.node_count() == 0) return {};
  // By node index. Only the nodes rank has reached ("active", in ascending
  // order) can hold any: the walk over all nodes in index order is a walk
  // over these, which gives the same sums in the same order.
  const std::size_t bound = g.node_bound();
  std::vector<float> p(bound, 0.0f);
  std::vector<NodeIndex> active;
  std::vector<std::uint8_t> is_active(bound, 0);
  const auto activate = [&](NodeIndex i, std::vector<NodeIndex>& into) {
    if (!is_active[i]) {
      is_active[i] = 1;
      into.push_back(i);
    }
  };
  float sum = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (!g.contains(seeds[i])) continue;
    const float w = weights && i < weights->size() ? (*weights)[i] : 1.0f;
    p[seeds[i]] = w;
    sum += w;
    activate(seeds[i], active);
  }
  std::sort(active.begin(), active.end());
  if (sum > 0) {
    for (NodeIndex i : active) p[i] /= sum;
  }
  bool capped = false;
  for (NodeIndex i : active) {
    if (p[i] > kSeedCap) {
      p[i] = kSeedCap;
      capped = true;
    }
  }
  if (capped) {
    float s = 0;
    for (NodeIndex i : active) s += p[i];
    if (s > 0) {
      for (NodeIndex i : active) p[i] /= s;
    }
  }

  // The relations between the facts of one subject (subject_groups.hpp)
  // walk like related_to edges of weight 0.5, both ways. Per group touched:
  // where each member's run of later relations ends, and its degree.
  const SubjectGroups& groups = engine.subject_groups();
  const float relation = kEdgeKindWeights[static_cast<std::size_t>(EdgeKind::related_to)] * SubjectGroups::kWeight;
  struct GroupWork {
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> degrees;
    bool giving = false;  // some member passes rank on in this iteration
  };
  std::unordered_map<SubjectGroups::GroupId, GroupWork> group_work;
  const auto work_of = [&](SubjectGroups::GroupId gid) -> GroupWork& {
    auto [it, fresh] = group_work.try_emplace(gid);
    if (fresh) {
      groups.ends(gid, it->second.ends);
      groups.degrees(gid, it->second.ends, it->second.degrees);
    }
    return it->second;
  };
  const auto group_with_others = [&](NodeIndex i) {
    const auto gid = groups.group_of(i);
    return gid != SubjectGroups::kNoGroup && groups.members(gid).size() > 1 ? gid : SubjectGroups::kNoGroup;
  };

  // Out-strength: all outgoing edges, plus incoming edges walked backwards.
  // Computed when a node first passes rank on.
  std::vector<float> out_strength(bound, -1.0f);
  const auto strength_of = [&](NodeIndex i) {
    if (out_strength[i] < 0) {
      float w = 0;
      for (const auto e : g.edges(i, Direction::outgoing)) w += strength(e.weight);
      for (const auto e : g.edges(i, Direction::incoming)) {
        if (walks_backwards(e.weight.kind)) w += strength(e.weight);
      }
      if (const auto gid = group_with_others(i); gid != SubjectGroups::kNoGroup) {
        w += relation * static_cast<float>(work_of(gid).degrees[groups.position_of(i)]);
      }
      out_strength[i] = w;
    }
    return out_strength[i];
  };

  std::vector<float> r = p;
  std::vector<float> next(bound, 0.0f);
  std::vector<NodeIndex> reached;  // newly active in this iteration
  // What each node passes along one relation in this iteration (0 for the
  // nodes that pass nothing), and the groups it goes to.
  std::vector<double> passes(bound, 0.0);
  std::vector<SubjectGroups::GroupId> giving;
  std::vector<double> give;
  std::vector<double> take;
  std::vector<double> scratch;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    for (NodeIndex i : active) next[i] = (1.0f - d) * p[i];
    reached.clear();
    giving.clear();
    for (NodeIndex i : active) {
      if (r[i] < kEpsilon) continue;
      const float w = strength_of(i);
      if (w == 0) continue;
      const float share = r[i] * d;
      for (const auto e : g.edges(i, Direction::outgoing)) {
        activate(e.target, reached);
        next[e.target] += strength(e.weight) * share / w;
      }
      for (const auto e : g.edges(i, Direction::incoming)) {
        if (walks_backwards(e.weight.kind)) {
          activate(e.source, reached);
          next[e.source] += strength(e.weight) * share / w;
        }
      }
      if (const auto gid = group_with_others(i); gid != SubjectGroups::kNoGroup) {
        passes[i] = static_cast<double>(relation * share / w);
        GroupWork& work = work_of(gid);
        if (!work.giving) {
          work.giving = true;
          giving.push_back(gid);
        }
      }
    }
    for (const auto gid : giving) {
      GroupWork& work = work_of(gid);
      work.giving = false;
      const auto members = groups.members(gid);
      give.resize(members.size());
      take.resize(members.size());
      for (std::size_t k = 0; k < members.size(); ++k) give[k] = passes[members[k].node];
      groups.spread(gid, work.ends, give, take, scratch);
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (take[k] == 0) continue;
        const NodeIndex to = members[k].node;
        activate(to, reached);
        next[to] += static_cast<float>(take[k]);
      }
      for (const auto& m : members) passes[m.node] = 0;
    }
    if (!reached.empty()) {
      std::sort(reached.begin(), reached.end());
      const auto middle = static_cast<std::ptrdiff_t>(active.size());
      active.insert(active.end(), reached.begin(), reached.end());
      std::inplace_merge(active.begin(), active.begin() + middle, active.end());
    }
    float change = 0;
    for (NodeIndex i : active) change += std::fabs(r[i] - next[i]);
    std::swap(r, next);
    if (change < kEpsilon) break;
  }

  std::vector<RankedNode> ranked;
  for (NodeIndex i : active) {
    if (r[i] >= kEpsilon && !is_replaced(g.node(i)->node_type)) ranked.push_back({i, r[i]});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedNode& a, const RankedNode& b) {
    return a.score > b.score;
  });
  if (label_filter) ranked = restrict_to_seed_labels(engine, std::move(ranked), seeds);
  if (ranked.size() > k) ranked.resize(k);
  return ranked;
}

std::vector<RankedNode> restrict_to_seed_labels(const Memgine& engine, std::vector<RankedNode> ranked,
                                                std::span<const NodeIndex> seeds) {
  if (seeds.empty() || engine.graph.labels.empty()) return ranked;
  // A seed without a label contributes "no label" to the set.
  std::vector<const std::pair<std::string, std::string>*> labels;
  bool unlabelled = false;
  for (NodeIndex s : seeds) {
    const auto* l = engine.node_label(s);
    if (l) {
      labels.push_back(l);
    } else {
      unlabelled = true;
    }
  }
  std::vector<RankedNode> out;
  for (const auto& rn : ranked) {
    const auto* l = engine.node_label(rn.node);
    const bool keep = l ? std::any_of(labels.begin(), labels.end(), [&](const auto* x) { return *x == *l; })
                        : unlabelled;
    if (keep) out.push_back(rn);
  }
  return out;
}

std::vector<RankedNode> Memgine::score_nodes(std::span<const NodeIndex> seeds,
                                             std::optional<std::span<const float>> weights, float damping,
                                             std::size_t k) const {
  return rank_nodes_by_graph(*this, seeds, weights, damping, k, true);
}

std::vector<RankedNode> Memgine::query_facts(std::string_view query, std::size_t k) const {
  const auto seeds = lexical_search_nodes(query, 5);
  if (seeds.empty()) return {};
  return score_nodes(seeds, std::nullopt, 0.5f, k);
}

}  // namespace qel::memgine
