// Skills on the runtime object's memory engine: ingest_skill, find_skill,
// report_outcome, list_skills. Each holds the memory engine's mutex for its
// work on the engine, with the interpreter lock released (memory_lock.hpp).
//
// Learning and repair with a model: distill_skills and evolve_skills run on a
// fresh memory engine given the runtime object's inference engine, with the
// interpreter lock released and without the memory engine's mutex (evolution
// takes it afterwards to store its result); repair_skill holds the mutex only
// while it reads the skill and asks the model with neither lock held.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "memory_lock.hpp"
#include "inference_slot.hpp"
#include "methods.hpp"
#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/inference/engine/memory_model.hpp"
#include "qel/memgine/distill.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/skill.hpp"
#include "qel/memgine/skill_repair.hpp"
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

PyResult<std::vector<memgine::TraceEvent>> read_events(const std::string& text) {
  auto events = json::from_str<std::vector<memgine::TraceEvent>>(text);
  if (!events) return std::unexpected(PyError::value_error(events.error().to_string()));
  return std::move(*events);
}

// A fresh engine with the default configuration, given the model.
memgine::Memgine learning_engine(const std::shared_ptr<inference::InferenceEngine>& engine) {
  return memgine::Memgine().with_inference(std::make_shared<inference::EngineMemoryModel>(engine));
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
  memgine::NodeIndex index = with_memory(**fields, [&](memgine::Memgine& engine) {
    // All or nothing.
    return engine.ingest_skill(std::move(name), std::move(code), std::move(platform), std::move(trigger),
                               std::move(description), std::move(supersedes));
  });
  return to_py_int(index);
}

PyResult<Ref> find_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text, Text, Opt<U32>>(entries::kFindSkill, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [persona, url, task, max_results] = *a;
  std::vector<memgine::SkillMatch> matches = with_memory(**fields, [&](const memgine::Memgine& engine) {
    return engine.find_skill(persona, url, task, max_results.value_or(1));
  });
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
  std::optional<memgine::SkillStats> stats =
      with_memory(**fields, [&](memgine::Memgine& engine) { return engine.report_outcome(name, outcome); });
  if (!stats) return std::unexpected(PyError::value_error(fmt::format("skill '{}' not found", name)));
  return to_py_str(stats->serialize());  // field order, unlike find_skill's "stats"
}

PyResult<Ref> list_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Opt<Text>>(entries::kListSkills, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [domain] = *a;
  json::Array out = with_memory(**fields, [&](const memgine::Memgine& engine) {
    json::Array skills;
    const auto& graph = engine.graph.graph;
    for (std::size_t i = 0; i < graph.node_bound(); ++i) {
      const memgine::MemoryNode* node = graph.node(static_cast<memgine::NodeIndex>(i));
      if (node == nullptr || node->node_type != memgine::NodeType::skill) continue;
      std::optional<memgine::SkillMeta> meta = memgine::skill_meta(*node);
      if (!meta) continue;
      if (domain && !meta->scope.is_global() && *meta->scope.domain != *domain) continue;
      skills.push_back(meta->to_value());
    }
    return skills;
  });
  return to_py_str(json::to_string(json::Value(std::move(out))));
}

PyResult<Ref> distill_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kDistillSkills, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto events = read_events(std::get<0>(*a));
  if (!events) return std::unexpected(std::move(events).error());
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  memgine::Memgine fresh = learning_engine(*engine);
  std::vector<memgine::DistilledSkill> skills = block_on_without_gil(fresh.distill_skills(std::move(*events)));
  return to_py_str(json::to_string(skills));
}

PyResult<Ref> evolve_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Text>(entries::kEvolveSkills, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto events = read_events(std::get<0>(*a));
  if (!events) return std::unexpected(std::move(events).error());
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  // What the fresh engine stores and marks as evolved is dropped with it; the
  // runtime object's engine only receives the skills.
  memgine::Memgine fresh = learning_engine(*engine);
  std::vector<memgine::DistilledSkill> skills =
      block_on_without_gil(fresh.evolve_skills(std::move(*events), std::move(std::get<1>(*a))));
  if (!skills.empty()) {
    with_memory(**fields, [&](memgine::Memgine& memory) {
      memory.ingest_distilled_skills(skills);  // all or nothing
    });
  }
  return to_py_str(json::to_string(skills));
}

PyResult<Ref> repair_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kRepairSkill, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  const std::string& name = std::get<0>(*a);
  // Built before the lookup, so even a call that answers None builds it.
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  // The repair prompt, if the skill is there and waits for repair.
  std::optional<std::string> prompt = with_memory(**fields, [&](const memgine::Memgine& memory) -> std::optional<std::string> {
    const auto& graph = memory.graph.graph;
    const memgine::MemoryNode* found = nullptr;
    for (std::size_t i = 0; i < graph.node_bound() && found == nullptr; ++i) {
      const memgine::MemoryNode* node = graph.node(static_cast<memgine::NodeIndex>(i));
      if (node != nullptr && node->node_type == memgine::NodeType::skill && node->subject == name) found = node;
    }
    if (found == nullptr) return std::nullopt;
    std::optional<memgine::SkillMeta> meta = memgine::skill_meta(*found);
    if (!meta || !meta->stats.broken_for_repair) return std::nullopt;
    return memgine::repair_prompt(*meta);
  });
  if (!prompt) return py_none();
  memgine::ModelPrompt request;
  request.prompt = std::move(*prompt);
  request.temperature = 0.3;
  auto text = block_on_without_gil((*engine)->generate(inference::memory_generate_request(request)));
  if (!text) return py_none();  // the failure is not reported: no repair
  return to_py_str(*text);
}

}  // namespace qel::ffi::methods
