// Graph ranking: personalised PageRank from the seed nodes.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qel/memgine/engine.hpp"
#include "qel/memgine/ranking.hpp"
#include "qel/memgine/subject_groups.hpp"

namespace qel::memgine {

namespace {

constexpr int kMaxIterations = 30;
constexpr float kEpsilon = 1e-6f;
constexpr float kSeedCap = 0.4f;

float strength(const MemoryEdge& e) { return kEdgeKindWeights[static_cast<std::size_t>(e.kind) % 9] * e.weight; }

// One subject's group as the walk uses it (see subject_groups.hpp): per
// member its node, whether it links back, where its run of later relations
// ends, and its degree. Kept in flat arrays: a large group is walked member
// by member in every iteration.
struct GroupWalk {
  std::vector<NodeIndex> nodes;
  std::vector<std::uint8_t> links_back;
  std::vector<std::uint32_t> ends;  // only when some member stopped being current
  std::vector<std::uint32_t> degrees;
  bool any_closed = false;  // some member stopped being current
  bool giving = false;      // some member passes rank on in this iteration

  GroupWalk(const SubjectGroups& groups, SubjectGroups::GroupId gid) {
    const auto members = groups.members(gid);
    nodes.reserve(members.size());
    links_back.reserve(members.size());
    for (const auto& m : members) {
      nodes.push_back(m.node);
      links_back.push_back(m.links_back ? 1 : 0);
      any_closed = any_closed || m.until != SubjectGroups::kOpen;
    }
    if (any_closed) {
      groups.ends(gid, ends);
      groups.degrees(gid, ends, degrees);
      return;
    }
    // Every member current: related to each earlier one when it links back,
    // and to each later one that links back.
    std::uint32_t later = 0;
    for (std::uint8_t b : links_back) later += b;
    degrees.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      later -= links_back[i];
      degrees[i] = (links_back[i] ? static_cast<std::uint32_t>(i) : 0) + later;
    }
  }

  // Hands each member what the members related to it pass along one
  // relation: receive(node, amount) for every amount that is not 0. `passes`
  // holds by node what each passes (0 for those that pass nothing) and is
  // left at 0 for the members. Sums are taken in double: a member's share is
  // a difference of running sums over the whole group.
  template <class F>
  void spread(std::vector<float>& passes, std::vector<float>& give, std::vector<double>& later,
              std::vector<double>& stop, F&& receive) const {
    const std::size_t n = nodes.size();
    give.resize(n);
    if (!any_closed) {
      // Every member still current: each is related to all the others that
      // link back, and (when it links back) to all before it.
      double total = 0;  // what all members with links_back give
      for (std::size_t k = 0; k < n; ++k) {
        const float g = std::exchange(passes[nodes[k]], 0.0f);
        give[k] = g;
        total += links_back[k] ? static_cast<double>(g) : 0.0;
      }
      double running = 0;  // what the members before this one give
      double prefix = 0;   // what the members up to this one with links_back give
      for (std::size_t i = 0; i < n; ++i) {
        const double g = give[i];
        prefix += links_back[i] ? g : 0.0;
        const double t = (links_back[i] ? running : 0.0) + (total - prefix);
        if (t != 0) receive(nodes[i], t);
        running += g;
      }
      return;
    }
    later.assign(n + 1, 0.0);
    stop.assign(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      const float g = std::exchange(passes[nodes[k]], 0.0f);
      give[k] = g;
      later[k + 1] = later[k] + (links_back[k] ? static_cast<double>(g) : 0.0);
    }
    // running: what the earlier members current at this one's since give.
    double running = 0;
    for (std::size_t i = 0; i < n; ++i) {
      running -= stop[i];
      const double g = give[i];
      const double t = (links_back[i] ? running : 0.0) + (later[ends[i]] - later[i + 1]);
      if (t != 0) receive(nodes[i], t);
      if (g != 0 && ends[i] > i + 1) {
        running += g;
        stop[ends[i]] += g;
      }
    }
  }
};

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
  std::unordered_map<SubjectGroups::GroupId, GroupWalk> group_work;
  // The members of one group come one after another: the last group found is
  // kept at hand.
  SubjectGroups::GroupId last_gid = SubjectGroups::kNoGroup;
  GroupWalk* last_work = nullptr;
  const auto work_of = [&](SubjectGroups::GroupId gid) -> GroupWalk& {
    if (gid == last_gid) return *last_work;
    auto it = group_work.find(gid);
    if (it == group_work.end()) it = group_work.try_emplace(gid, groups, gid).first;
    last_gid = gid;
    last_work = &it->second;
    return it->second;
  };
  const auto group_with_others = [&](NodeIndex i) {
    const auto gid = groups.group_of(i);
    return gid != SubjectGroups::kNoGroup && groups.members(gid).size() > 1 ? gid : SubjectGroups::kNoGroup;
  };

  // Out-strength: all outgoing edges, plus incoming edges walked backwards.
  // Computed when a node first passes rank on.
  std::vector<float> out_strength(bound, -1.0f);
  // Most facts of a large subject have no edges of the graph: the walk looks
  // at the slots of those that have.
  const auto strength_of = [&](NodeIndex i) {
    if (out_strength[i] < 0) {
      float w = 0;
      if (g.has_edges(i)) {
        for (const auto e : g.edges(i, Direction::outgoing)) w += strength(e.weight);
        for (const auto e : g.edges(i, Direction::incoming)) {
          if (walks_backwards(e.weight.kind)) w += strength(e.weight);
        }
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
  std::vector<float> passes(bound, 0.0f);
  std::vector<SubjectGroups::GroupId> giving;
  std::vector<float> give;
  std::vector<double> later;
  std::vector<double> stop;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    // The first iteration starts next here; later ones started it in the
    // pass that measured the change.
    if (iter == 0) {
      for (NodeIndex i : active) next[i] = (1.0f - d) * p[i];
    }
    reached.clear();
    giving.clear();
    for (NodeIndex i : active) {
      if (r[i] < kEpsilon) continue;
      const float w = strength_of(i);
      if (w == 0) continue;
      const float share = r[i] * d;
      if (g.has_edges(i)) {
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
      }
      if (const auto gid = group_with_others(i); gid != SubjectGroups::kNoGroup) {
        passes[i] = relation * share / w;
        GroupWalk& work = work_of(gid);
        if (!work.giving) {
          work.giving = true;
          giving.push_back(gid);
        }
      }
    }
    for (const auto gid : giving) {
      GroupWalk& work = work_of(gid);
      work.giving = false;
      work.spread(passes, give, later, stop, [&](NodeIndex to, double amount) {
        activate(to, reached);
        next[to] += static_cast<float>(amount);
      });
    }
    if (reached.size() * 8 > bound) {
      // Many at once (a large subject): the flags give the order.
      active.clear();
      for (std::size_t i = 0; i < bound; ++i) {
        if (is_active[i]) active.push_back(static_cast<NodeIndex>(i));
      }
    } else if (!reached.empty()) {
      std::sort(reached.begin(), reached.end());
      const auto middle = static_cast<std::ptrdiff_t>(active.size());
      active.insert(active.end(), reached.begin(), reached.end());
      std::inplace_merge(active.begin(), active.begin() + middle, active.end());
    }
    float change = 0;
    for (NodeIndex i : active) {
      change += std::fabs(r[i] - next[i]);
      r[i] = (1.0f - d) * p[i];  // the next iteration's start, in the buffer that becomes next
    }
    std::swap(r, next);
    if (change < kEpsilon) break;
  }

  std::vector<RankedNode> ranked;
  // A current member of a subject's group is a current fact: its slot need
  // not be read.
  const auto current_fact = [&](NodeIndex i) {
    const auto gid = groups.group_of(i);
    return gid != SubjectGroups::kNoGroup && groups.members(gid)[groups.position_of(i)].until == SubjectGroups::kOpen;
  };
  for (NodeIndex i : active) {
    if (r[i] >= kEpsilon && (current_fact(i) || !is_replaced(g.node(i)->node_type))) ranked.push_back({i, r[i]});
  }
  // Collected in index order, so the stable order by score is the order by
  // score, then index. When no label filter can drop any, only the first k
  // need sorting (one fact of a large subject reaches all the others).
  const auto better = [](const RankedNode& a, const RankedNode& b) {
    return a.score != b.score ? a.score > b.score : a.node < b.node;
  };
  const bool filters = label_filter && !engine.graph.labels.empty();
  if (!filters && ranked.size() > k) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k), ranked.end(), better);
    ranked.resize(k);
    return ranked;
  }
  std::sort(ranked.begin(), ranked.end(), better);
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
