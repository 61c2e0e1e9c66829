// The memory file: persist_memory writes the facts and skills of the memory
// engine as a pretty-printed JSON array of node records; load_memory empties
// the engine and fills it again from such a file. The file itself is written
// and read without the interpreter lock and without the memory engine's mutex
// (a slow disk, or a path naming something that never answers, must not stop
// other Python threads): persist_memory takes its text under the mutex, then
// writes it; load_memory reads and parses the file before taking the mutex.
// The mutex is held with the interpreter lock released (memory_lock.hpp).
#include <map>
#include <utility>
#include <string>

#include <fmt/format.h>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/text.hpp"
#include "qel/base/time.hpp"
#include "qel/memgine/skill.hpp"
#include "args.hpp"
#include "entries.hpp"
#include "memory_lock.hpp"
#include "replace_file.hpp"
#include "methods.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

using memgine::MemoryNode;
using memgine::NodeType;

json::Value node_record(const MemoryNode& node) {
  json::Object r;
  r.emplace("body", node.body);
  r.emplace("content_type", std::string(node.content_type.text()));
  std::string kind = node.node_type == NodeType::skill ? "skill"
                     : node.kind == memgine::NodeKind::constraint ? "constraint"
                                                                  : "pattern";
  r.emplace("kind", std::move(kind));
  r.emplace("subject", node.subject);
  return json::Value(std::move(r));
}

// A member that is a string, or nothing.
const std::string* text_member(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v ? v->get_string() : nullptr;
}

std::optional<memgine::ContentType> content_type_of(const json::Value& record) {
  const std::string* ct = text_member(record, "content_type");
  if (ct == nullptr) return std::nullopt;
  if (*ct == "structured_data") return memgine::ContentType::structured_data();
  if (*ct == "code") return memgine::ContentType::code(memgine::CodeLanguage::Other);
  return memgine::ContentType::natural_language();
}

// A record written for a skill node whose body still reads as its SkillMeta.
std::optional<memgine::SkillMeta> skill_record(const json::Value& record) {
  const std::string* kind = text_member(record, "kind");
  const std::string* body = text_member(record, "body");
  if (kind == nullptr || *kind != "skill" || body == nullptr) return std::nullopt;
  auto meta = memgine::SkillMeta::deserialize(*body);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Stores a skill record as a skill again, with its counters and version.
void load_skill(memgine::Memgine& engine, memgine::SkillMeta meta,
                std::optional<memgine::ContentType> content_type) {
  memgine::NewSkill s;
  s.name = meta.name;
  s.code = meta.code;
  s.platform = meta.platform;
  s.trigger = meta.trigger;
  s.description = meta.description;
  s.scope = meta.scope;
  s.when_to_apply = meta.when_to_apply;
  memgine::NodeIndex index = engine.ingest_skill_node(std::move(s));
  if (auto node = engine.graph.node(index)) node->body = meta.serialize();
  if (content_type) engine.set_content_type(index, *content_type);
}

void load_fact(memgine::Memgine& engine, std::size_t position, const json::Value& record) {
  const std::string* subject = text_member(record, "subject");
  const std::string* body = text_member(record, "body");
  const std::string* kind = text_member(record, "kind");
  memgine::NewFact fact;
  fact.fact_id = fmt::format("loaded-{}", position);
  fact.key = subject ? *subject : std::string();
  fact.value = body ? *body : std::string();
  fact.source_type = "user";
  fact.authority = "peer";
  fact.ts = Timestamp::from_sys(std::chrono::system_clock::now());
  fact.scope = "global";
  fact.is_constraint = kind != nullptr && *kind == "constraint";
  memgine::NodeIndex index = engine.ingest_fact(std::move(fact));
  if (auto ct = content_type_of(record)) engine.set_content_type(index, *ct);
}

}  // namespace

PyResult<Ref> persist_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Path>(entries::kPersistMemory, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [path] = *a;
  std::string text = with_memory(**fields, [](const memgine::Memgine& engine) {
    json::Array records;
    const auto& graph = engine.graph.graph;
    for (std::size_t i = 0; i < graph.node_bound(); ++i) {
      const MemoryNode* node = graph.node(static_cast<memgine::NodeIndex>(i));
      if (node == nullptr) continue;
      if (node->node_type != NodeType::fact && node->node_type != NodeType::skill) continue;
      // A replaced skill is not written, nor is its trigger: loaded again, it
      // would be a fact of no skill, one more with every replacement.
      if (engine.is_replaced_skills_trigger(static_cast<memgine::NodeIndex>(i))) continue;
      records.push_back(node_record(*node));
    }
    return json::to_string_pretty(json::Value(std::move(records)));
  });
  std::expected<void, FileFailure> written;
  {
    GilRelease released;
    written = replace_file(path, text);
    released.restore();
  }
  if (!written) return std::unexpected(PyError::os_error(written.error().errnum, written.error().text, path));
  return py_none();
}

PyResult<Ref> load_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Path>(entries::kLoadMemory, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [path] = *a;
  std::expected<std::string, FileFailure> bytes;
  {
    GilRelease released;
    bytes = read_file(path);
    released.restore();
  }
  if (!bytes) return std::unexpected(PyError::os_error(bytes.error().errnum, bytes.error().text, path));
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(PyError::io_error("stream did not contain valid UTF-8"));
  }
  auto records = json::from_str<std::vector<json::Value>>(*bytes);
  if (!records) return std::unexpected(PyError::value_error(records.error().to_string()));

  // A skill brings its own trigger fact back when it is stored again, so for
  // each skill of the file one record equal to the trigger fact it makes
  // (subject, body and kind) is left out. Every other record is stored, the
  // user's own facts about a skill's trigger among them.
  std::map<std::pair<std::string, std::string>, std::size_t> own_triggers;
  std::vector<std::optional<memgine::SkillMeta>> skills(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    skills[i] = skill_record((*records)[i]);
    if (skills[i]) {
      ++own_triggers[{memgine::skill_trigger_subject(skills[i]->name), memgine::skill_trigger_body(skills[i]->trigger)}];
    }
  }
  const auto is_own_trigger = [&](const json::Value& record) {
    const std::string* subject = text_member(record, "subject");
    const std::string* body = text_member(record, "body");
    const std::string* kind = text_member(record, "kind");
    if (subject == nullptr || body == nullptr || kind == nullptr || *kind != "pattern") return false;
    const auto it = own_triggers.find(std::pair(*subject, *body));
    if (it == own_triggers.end() || it->second == 0) return false;
    --it->second;
    return true;
  };

  auto answer = to_py_int(records->size());
  if (!answer) return answer;
  // Loaded into an emptied engine built aside, which then takes the place of
  // the old one: a failure part-way leaves the memory as it was.
  with_memory(**fields, [&](memgine::Memgine& engine) {
    memgine::Memgine loaded = engine.emptied();
    for (std::size_t i = 0; i < records->size(); ++i) {
      const json::Value& record = (*records)[i];
      if (skills[i]) {
        load_skill(loaded, std::move(*skills[i]), content_type_of(record));
        continue;
      }
      if (is_own_trigger(record)) continue;
      load_fact(loaded, i, record);
    }
    engine = std::move(loaded);
  });
  return answer;
}

}  // namespace qel::ffi::methods
