// Skills on the runtime object's memory engine: ingest_skill, find_skill,
// report_outcome, list_skills. Each keeps the interpreter lock and holds the
// memory engine's mutex for the whole call.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "qel/base/json.hpp"
#include "qel/memgine/skill.hpp"
#include "args.hpp"
#include "entries.hpp"
#include "methods.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

json::Value match_to_value(const memgine::SkillMatch& m) {
  json::Object o;
  o.emplace("code", m.skill.code);
  o.emplace("description", m.skill.description);
  o.emplace("name", m.skill.name);
  o.emplace("platform", m.skill.platform);
  o.emplace("match_score", std::isfinite(m.score) ? json::Value(m.score) : json::Value(nullptr));
  o.emplace("stats", m.skill.stats.to_value());
  return json::Value(std::move(o));
}

}  // namespace

PyResult<Ref> ingest_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text, Text, Text, Text, TextList, Text, Opt<Text>>(entries::kIngestSkill, args,
                                                                               kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [name, code, platform, persona, url_pattern, keywords, description, supersedes] = *a;
  memgine::SkillTrigger trigger{std::move(persona), std::move(url_pattern), std::move(keywords)};
  memgine::NodeIndex index = (*fields)->memgine.lock()->ingest_skill(
      std::move(name), std::move(code), std::move(platform), std::move(trigger), std::move(description),
      std::move(supersedes));
  return to_py_int(index);
}

PyResult<Ref> find_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text, Text, Opt<U32>>(entries::kFindSkill, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [persona, url, task, max_results] = *a;
  std::vector<memgine::SkillMatch> matches =
      (*fields)->memgine.read()->find_skill(persona, url, task, max_results.value_or(1));
  if (matches.empty()) return to_py_str("null");
  json::Array out;
  out.reserve(matches.size());
  for (const auto& m : matches) out.push_back(match_to_value(m));
  return to_py_str(json::to_string(json::Value(std::move(out))));
}

PyResult<Ref> report_outcome(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text>(entries::kReportOutcome, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [name, outcome_text] = *a;
  memgine::SkillOutcome outcome;
  if (outcome_text == "success") {
    outcome = memgine::SkillOutcome::success;
  } else if (outcome_text == "fail") {
    outcome = memgine::SkillOutcome::fail;
  } else {
    return std::unexpected(PyError::value_error("outcome must be 'success' or 'fail'"));
  }
  std::optional<memgine::SkillStats> stats = (*fields)->memgine.lock()->report_outcome(name, outcome);
  if (!stats) return std::unexpected(PyError::value_error(fmt::format("skill '{}' not found", name)));
  return to_py_str(stats->serialize());  // field order, unlike find_skill's "stats"
}

PyResult<Ref> list_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Opt<Text>>(entries::kListSkills, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [domain] = *a;
  json::Array out;
  {
    auto engine = (*fields)->memgine.read();
    const auto& graph = engine->graph.graph;
    for (std::size_t i = 0; i < graph.node_bound(); ++i) {
      const memgine::MemoryNode* node = graph.node(static_cast<memgine::NodeIndex>(i));
      if (node == nullptr || node->node_type != memgine::NodeType::skill) continue;
      std::optional<memgine::SkillMeta> meta = memgine::skill_meta(*node);
      if (!meta) continue;
      if (domain && !meta->scope.is_global() && *meta->scope.domain != *domain) continue;
      out.push_back(meta->to_value());
    }
  }
  return to_py_str(json::to_string(json::Value(std::move(out))));
}

}  // namespace qel::ffi::methods
