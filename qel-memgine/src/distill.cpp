// Distillation and evolution of skills on the engine.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "qel/memgine/distill.hpp"
#include "qel/memgine/engine.hpp"
#include "span_scope.hpp"

namespace qel::memgine {

namespace {

// "- [global] name: description" for global skills and "- [domain] name:
// description" for the domain's own, in node order; the no-skills text when
// there is none.
std::string domain_skill_list(const Memgine& m, std::string_view domain) {
  std::string out;
  for (NodeIndex i : m.graph.graph.node_indices()) {
    const MemoryNode& node = *std::as_const(m.graph).node(i);
    if (node.node_type != NodeType::skill) continue;
    const std::optional<SkillMeta> meta = skill_meta(node);
    if (!meta) continue;
    std::string line;
    if (meta->scope.is_global()) {
      line = fmt::format("- [global] {}: {}", meta->name, meta->description);
    } else if (*meta->scope.domain == domain) {
      line = fmt::format("- [{}] {}: {}", domain, meta->name, meta->description);
    } else {
      continue;
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out.empty() ? std::string(kNoDomainSkills) : out;
}

}  // namespace

rt::awaitable<std::vector<DistilledSkill>> Memgine::distill_skills(std::vector<TraceEvent> events) const {
  std::vector<DistilledSkill> out;
  // Our own handle: the model stays alive across the calls.
  const std::shared_ptr<MemoryInference> model = inference_;
  if (!model) co_return out;
  detail::SpanScope scope(pass_span_);
  const TracePartition parts = partition_trace_events(events);
  // Successes first, then failures; never both at once.
  const std::array<bool, 2> order{true, false};
  for (const bool successes : order) {
    const auto& list = successes ? parts.successes : parts.failures;
    if (list.empty()) continue;
    ModelPrompt request = skill_model_prompt(successes ? success_distill_prompt(list) : failure_distill_prompt(list));
    auto call = model->generate(std::move(request));
    const std::expected<std::string, std::string> answer = co_await detail::await_outside(scope, std::move(call));
    if (!answer) continue;  // a failed call only costs its own skills
    for (DistilledSkill& s : parse_distilled_skills(*answer)) out.push_back(std::move(s));
  }
  co_return out;
}

rt::awaitable<std::vector<DistilledSkill>> Memgine::evolve_skills(std::vector<TraceEvent> events, std::string domain) {
  const std::shared_ptr<MemoryInference> model = inference_;
  if (!model) co_return std::vector<DistilledSkill>{};
  detail::SpanScope scope(pass_span_);
  const std::string skills = domain_skill_list(*this, domain);
  std::vector<const TraceEvent*> failures;
  for (const TraceEvent& e : events) {
    if (is_failure_kind(e.kind)) failures.push_back(&e);
  }
  if (failures.empty()) co_return std::vector<DistilledSkill>{};

  ModelPrompt request = skill_model_prompt(evolution_prompt(domain, skills, evolution_failure_lines(failures)));
  auto call = model->generate(std::move(request));
  const std::expected<std::string, std::string> answer = co_await detail::await_outside(scope, std::move(call));
  if (!answer) co_return std::vector<DistilledSkill>{};
  std::vector<DistilledSkill> evolved = parse_distilled_skills(*answer);
  if (!evolved.empty()) {
    ingest_distilled_skills(evolved);
    mark_domain_evolved(domain);
  }
  co_return evolved;
}

std::vector<NodeIndex> Memgine::ingest_distilled_skills(const std::vector<DistilledSkill>& skills) {
  // All or nothing: each skill is stored whole or not at all, and when one
  // fails the ones stored before it are taken back, newest first.
  std::vector<NodeIndex> out;
  out.reserve(skills.size());
  std::vector<SkillAdded> stored;
  stored.reserve(skills.size());
  try {
    for (const DistilledSkill& s : skills) {
      NewSkill n;
      n.name = s.name;
      n.code = s.code;
      n.platform = "distilled";
      n.trigger = s.trigger;
      n.description = s.description;
      n.scope = s.scope;
      n.when_to_apply = s.when_to_apply;
      SkillAdded added;
      const NodeIndex index = ingest_skill_node(std::move(n), &added);
      stored.push_back(added);  // room reserved above
      out.push_back(index);
    }
  } catch (...) {
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) take_back_skill(*it);
    throw;
  }
  return out;
}

std::vector<std::string> Memgine::domains_needing_evolution(double threshold) const {
  std::vector<std::string> out;
  for (const auto& [domain, stats] : domain_stats) {
    const std::uint64_t total = stats.success_count + stats.fail_count;
    if (total > 2 && static_cast<double>(stats.success_count) / static_cast<double>(total) < threshold) {
      out.push_back(domain);
    }
  }
  return out;
}

void Memgine::mark_domain_evolved(std::string_view domain) {
  const auto it = domain_stats.find(std::string(domain));
  if (it == domain_stats.end()) return;
  it->second.success_count = 0;
  it->second.fail_count = 0;
  it->second.last_evolved = now();
}

}  // namespace qel::memgine
