// The relation between the facts of one subject, held per subject.
#include "qel/memgine/subject_groups.hpp"

#include <algorithm>
#include <cassert>
#include <span>

namespace qel::memgine {

void SubjectGroups::grow_to(NodeIndex node) {
  if (node < node_group_.size()) return;
  const std::size_t size = std::max<std::size_t>(node + 1, node_group_.size() * 2);
  node_position_.resize(size, 0);
  node_group_.resize(size, kNoGroup);
}

void SubjectGroups::join(NodeIndex node, std::string_view subject, bool links_back) {
  // Whatever can fail comes first; the commit below cannot.
  grow_to(node);
  if (node_group_[node] != kNoGroup) return;
  GroupId g;
  const auto it = by_subject_.find(std::string(subject));
  if (it != by_subject_.end()) {
    g = it->second;
    auto& members = groups_[g].members;
    if (members.size() == members.capacity()) members.reserve(std::max<std::size_t>(4, members.size() * 2));
  } else {
    // Room for the id to go back to the free list when the group empties.
    if (free_.capacity() < groups_.size() + 1) free_.reserve(std::max<std::size_t>(16, groups_.size() * 2));
    Group fresh;
    fresh.subject = std::string(subject);
    fresh.members.reserve(1);
    const bool reuse = !free_.empty();
    g = reuse ? free_.back() : static_cast<GroupId>(groups_.size());
    if (!reuse) groups_.emplace_back();
    try {
      by_subject_.emplace(fresh.subject, g);
    } catch (...) {
      if (!reuse) groups_.pop_back();
      throw;
    }
    if (reuse) free_.pop_back();
    // A reused group keeps its place in the list of groups to count again.
    Group& slot = groups_[g];
    slot.subject = std::move(fresh.subject);
    slot.members = std::move(fresh.members);
    slot.open = 0;
  }
  Group& group = groups_[g];
  const std::uint64_t since = ++clock_;
  group.members.push_back(Member{node, links_back, since, kOpen});  // room reserved above
  if (links_back) {
    group.pairs += group.open;
    if (group.counted) pairs_ += group.open;
  }
  ++group.open;
  node_group_[node] = g;
  node_position_[node] = static_cast<std::uint32_t>(group.members.size() - 1);
}

void SubjectGroups::leave(NodeIndex node) noexcept {
  const GroupId g = group_of(node);
  if (g == kNoGroup) return;
  Member& m = groups_[g].members[node_position_[node]];
  if (m.until != kOpen) return;
  m.until = ++clock_;
  --groups_[g].open;
}

void SubjectGroups::unjoin(NodeIndex node) noexcept {
  const GroupId g = group_of(node);
  if (g == kNoGroup) return;
  Group& group = groups_[g];
  assert(!group.members.empty() && group.members.back().node == node);
  const Member m = group.members.back();
  group.members.pop_back();
  if (m.until == kOpen) --group.open;
  if (m.links_back) {
    group.pairs -= group.open;
    if (group.counted) pairs_ -= group.open;
  }
  node_group_[node] = kNoGroup;
  if (group.members.empty()) free_group(g);
}

void SubjectGroups::free_group(GroupId g) noexcept {
  Group& group = groups_[g];
  by_subject_.erase(group.subject);
  std::string().swap(group.subject);
  std::vector<Member>().swap(group.members);
  free_.push_back(g);  // room reserved when the group was made
}

void SubjectGroups::erase(std::span<const NodeIndex> nodes) {
  // First every removed node lets go of its group, and the groups touched are
  // linked into a list (through the groups themselves: nothing here may
  // allocate); then each keeps the members whose node still names it.
  GroupId touched = kNoGroup;
  for (NodeIndex node : nodes) {
    const GroupId g = group_of(node);
    if (g == kNoGroup) continue;
    node_group_[node] = kNoGroup;
    Group& group = groups_[g];
    if (group.counted) {
      group.counted = false;
      pairs_ -= group.pairs;
      group.next_uncounted = uncounted_;
      uncounted_ = g;
    }
    if (!group.touched) {
      group.touched = true;
      group.next_touched = touched;
      touched = g;
    }
  }
  while (touched != kNoGroup) {
    const GroupId g = touched;
    Group& group = groups_[g];
    touched = group.next_touched;
    group.touched = false;
    std::erase_if(group.members, [&](const Member& m) { return node_group_[m.node] != g; });
    group.open = 0;
    for (std::uint32_t i = 0; i < group.members.size(); ++i) {
      node_position_[group.members[i].node] = i;
      if (group.members[i].until == kOpen) ++group.open;
    }
    if (group.members.empty()) free_group(g);
  }
}

void SubjectGroups::clear() {
  groups_.clear();
  free_.clear();
  by_subject_.clear();
  node_group_.clear();
  node_position_.clear();
  pairs_ = 0;
  uncounted_ = kNoGroup;
}

namespace {

using Member = SubjectGroups::Member;

// ends() of a run of members in since order.
void ends_of(std::span<const Member> m, std::vector<std::uint32_t>& out) {
  out.resize(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i].until == SubjectGroups::kOpen) {
      out[i] = static_cast<std::uint32_t>(m.size());
      continue;
    }
    const auto at = std::upper_bound(m.begin() + static_cast<std::ptrdiff_t>(i) + 1, m.end(), m[i].until,
                                     [](std::uint64_t t, const Member& x) { return t < x.since; });
    out[i] = static_cast<std::uint32_t>(at - m.begin());
  }
}

// degrees_into() of a run of members in since order.
void degrees_of(std::span<const Member> m, std::span<const std::uint32_t> ends, std::vector<std::uint32_t>& out,
                std::vector<std::uint32_t>& stop, std::vector<std::uint32_t>& later) {
  const std::size_t n = m.size();
  out.assign(n, 0);
  // Earlier members current at i's since: a running count, each member
  // counted from the position after it up to its end.
  stop.assign(n + 1, 0);
  std::uint32_t running = 0;
  // later[k]: members with links_back among positions [0, k).
  later.assign(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) later[k + 1] = later[k] + (m[k].links_back ? 1 : 0);
  for (std::size_t i = 0; i < n; ++i) {
    running -= stop[i];
    if (m[i].links_back) out[i] += running;
    out[i] += later[ends[i]] - later[i + 1];
    if (ends[i] > i + 1) {
      ++running;
      ++stop[ends[i]];
    }
  }
}

}  // namespace

void SubjectGroups::ends(GroupId g, std::vector<std::uint32_t>& out) const { ends_of(groups_[g].members, out); }

void SubjectGroups::degrees(GroupId g, std::span<const std::uint32_t> ends, std::vector<std::uint32_t>& out) const {
  std::vector<std::uint32_t> stop;
  std::vector<std::uint32_t> later;
  degrees_into(g, ends, out, stop, later);
}

void SubjectGroups::degrees_into(GroupId g, std::span<const std::uint32_t> ends, std::vector<std::uint32_t>& out,
                                 std::vector<std::uint32_t>& stop, std::vector<std::uint32_t>& later) const {
  degrees_of(groups_[g].members, ends, out, stop, later);
}

std::size_t SubjectGroups::degree(NodeIndex node) const {
  const GroupId g = group_of(node);
  if (g == kNoGroup || groups_[g].members.size() < 2) return 0;
  std::vector<std::uint32_t> e;
  ends(g, e);
  std::vector<std::uint32_t> d;
  degrees(g, e, d);
  return d[node_position_[node]];
}

void SubjectGroups::recount() const {
  while (uncounted_ != kNoGroup) {
    const GroupId g = uncounted_;
    Group& group = groups_[g];
    ends(g, ends_work_);
    degrees_into(g, ends_work_, degrees_work_, stop_work_, later_work_);
    // Each relation has two ends.
    std::uint64_t ends_held = 0;
    for (std::uint32_t x : degrees_work_) ends_held += x;
    group.pairs = ends_held / 2;
    group.counted = true;
    pairs_ += group.pairs;
    uncounted_ = group.next_uncounted;
  }
}

void SubjectGroups::reserve_recount() const {
  std::size_t largest = 0;
  for (const Group& group : groups_) largest = std::max(largest, group.members.size());
  for (auto* v : {&ends_work_, &degrees_work_, &stop_work_, &later_work_}) v->reserve(largest + 1);
}

std::uint64_t SubjectGroups::pair_count() const {
  recount();
  return pairs_;
}

std::uint64_t SubjectGroups::pair_count_without(const std::unordered_set<NodeIndex>& gone) const {
  // A relation depends on its two members only (when each was current), so
  // a group's relations without some members are those of the others alone.
  std::uint64_t total = pair_count();
  std::unordered_set<GroupId> groups;
  std::vector<Member> left;
  std::vector<std::uint32_t> e, d, stop, later;
  for (NodeIndex node : gone) {
    const GroupId g = group_of(node);
    if (g == kNoGroup || !groups.insert(g).second) continue;
    left.clear();
    for (const Member& m : groups_[g].members) {
      if (!gone.contains(m.node)) left.push_back(m);
    }
    ends_of(left, e);
    degrees_of(left, e, d, stop, later);
    std::uint64_t ends_held = 0;
    for (std::uint32_t x : d) ends_held += x;
    total = total - groups_[g].pairs + ends_held / 2;
  }
  return total;
}

}  // namespace qel::memgine
