#pragma once
// The relation between the facts of one subject, held per subject instead of
// as edges.
//
// Fact ingestion relates a new fact to every fact of its subject that is
// current at that moment (a live `fact` node filed in the facts layer list):
// a related_to edge of weight 0.5 from the new fact to each. As edges, n facts
// of one subject hold n²/2 of them, and every ranking walks them all. Here a
// subject's group holds one member per fact instead, and the edges follow
// from when each member was current:
//
// - `since`: when the node became a current fact of the subject (when it was
//   added); `until`: when it stopped (replaced, or taken out of its layer
//   list), or kOpen while it still is. Both come from one counter, so no two
//   moments are equal.
// - A member that came in by fact ingestion (`links_back`) holds an edge to
//   each member that was current at its `since`: every earlier member X with
//   X.until > its since. Other members (skill trigger facts) are only the
//   targets of such edges.
// - A removed node leaves its group, and so every edge it held goes with it.
//
// Members are kept in `since` order, so the members related to a member X at
// position i split into two runs: the earlier ones that were current at X's
// since, and the later ones (with links_back) from i + 1 up to end(i), the
// first position whose since is after X's until. Spreading values along the
// relation and counting it are therefore linear in the size of the group.
//
// Not thread-safe; the engine's owner serializes access.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qel/memgine/stable_graph.hpp"

namespace qel::memgine {

class SubjectGroups {
 public:
  using GroupId = std::uint32_t;
  static constexpr GroupId kNoGroup = 0xffffffffu;
  static constexpr std::uint64_t kOpen = ~std::uint64_t{0};
  // Factor x weight of one relation: a related_to edge of weight 0.5.
  static constexpr float kWeight = 0.5f;

  struct Member {
    NodeIndex node;
    bool links_back;
    std::uint64_t since;
    std::uint64_t until;  // kOpen while current
  };

  // The node has just become a current fact of `subject`. A node joins once
  // in its life; a second join is ignored.
  void join(NodeIndex node, std::string_view subject, bool links_back);
  // Takes back the join of `node`, the last one made (for a change that
  // failed after it).
  void unjoin(NodeIndex node) noexcept;
  // The node stops being a current fact: later members are not related to it.
  // Nothing for a node that is not a current member.
  void leave(NodeIndex node) noexcept;
  // The nodes are gone from the graph: they leave their groups with all their
  // relations. Indices without a group are passed over.
  void erase(std::span<const NodeIndex> nodes);
  void clear();

  // The number of relations (the related_to edges they stand for). Groups
  // that lost members are counted again here, not when they lost them, so
  // that erase() cannot fail.
  std::uint64_t pair_count() const;
  // pair_count() as it would be once the nodes of `gone` were erased;
  // changes nothing.
  std::uint64_t pair_count_without(const std::unordered_set<NodeIndex>& gone) const;
  // Room for the work of counting the pairs: until a group grows past its
  // present size, pair_count() cannot fail.
  void reserve_recount() const;
  GroupId group_of(NodeIndex node) const { return node < node_group_.size() ? node_group_[node] : kNoGroup; }
  // Position of the node's member in its group.
  std::uint32_t position_of(NodeIndex node) const { return node_position_[node]; }
  std::span<const Member> members(GroupId g) const { return groups_[g].members; }

  // Per member of group g: one past the last position related to it from
  // later positions (see above).
  void ends(GroupId g, std::vector<std::uint32_t>& out) const;
  // Per member: how many relations it has. `ends` as given by ends().
  void degrees(GroupId g, std::span<const std::uint32_t> ends, std::vector<std::uint32_t>& out) const;
  // Relations of one node (0 without a group); costs the group's size.
  std::size_t degree(NodeIndex node) const;
  // Calls f(newer, older) for every relation: the edge newer -> older. Costs
  // the square of the group sizes: for tests.
  template <class F>
  void for_each_pair(F&& f) const {
    std::vector<std::uint32_t> e;
    for (GroupId g = 0; g < groups_.size(); ++g) {
      const auto& m = groups_[g].members;
      ends(g, e);
      for (std::size_t j = 0; j < m.size(); ++j) {
        if (!m[j].links_back) continue;
        for (std::size_t i = 0; i < j; ++i) {
          if (e[i] > j) f(m[j].node, m[i].node);
        }
      }
    }
  }

 private:
  struct Group {
    std::string subject;  // empty, without members, for a free id
    std::vector<Member> members;
    std::uint32_t open = 0;      // members with until == kOpen
    std::uint64_t pairs = 0;     // relations within the group, when counted
    bool counted = true;         // false once erase() took members out
    bool touched = false;        // within one erase()
    GroupId next_uncounted = kNoGroup;
    GroupId next_touched = kNoGroup;
  };
  // Gives an empty group's id back (its subject leaves the map).
  void free_group(GroupId g) noexcept;
  // Counts the relations of the groups that lost members.
  void recount() const;
  // degrees() with its work lists given.
  void degrees_into(GroupId g, std::span<const std::uint32_t> ends, std::vector<std::uint32_t>& out,
                    std::vector<std::uint32_t>& stop, std::vector<std::uint32_t>& later) const;
  void grow_to(NodeIndex node);

  mutable std::vector<Group> groups_;  // pairs and counted are caches
  std::vector<GroupId> free_;
  std::unordered_map<std::string, GroupId> by_subject_;
  std::vector<GroupId> node_group_;           // by node index
  std::vector<std::uint32_t> node_position_;  // by node index: position in its group
  std::uint64_t clock_ = 0;
  mutable std::uint64_t pairs_ = 0;        // the sum of the counted groups' pairs
  mutable GroupId uncounted_ = kNoGroup;  // the list of groups not counted
  // recount's work lists, kept for reserve_recount.
  mutable std::vector<std::uint32_t> ends_work_, degrees_work_, stop_work_, later_work_;
};

}  // namespace qel::memgine
