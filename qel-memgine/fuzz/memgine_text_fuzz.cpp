// Fuzz target: text that reaches the memory engine from outside. Any text must
// read as a skill record or give an error with a message, a record must
// survive a round trip, and storing the text as a fact, a skill trigger or a
// query must never fail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qel/memgine/code_detect.hpp"
#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"

using namespace qel::memgine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto meta = SkillMeta::deserialize(text)) {
    const std::string written = meta->serialize();
    auto back = SkillMeta::deserialize(written);
    if (!back || !(*back == *meta) || back->serialize() != written) std::abort();
  } else if (meta.error().message.empty()) {
    std::abort();
  }
  (void)SkillScope::deserialize(text);

  (void)detect_code_language(text);
  for (const auto& piece : tokenize_code(text)) (void)split_identifier_words(piece);
  for (const auto& w : tokenize_words(text)) {
    if (w.empty()) std::abort();
    (void)stem_word(w);
    (void)expand_synonyms(w);
  }

  Memgine m;
  const std::size_t half = text.size() / 2;
  NewFact f;
  f.fact_id = text.substr(0, half);
  f.key = text.substr(half);
  f.value = text;
  f.supersedes = text.substr(0, half);
  f.depends_on = {text};
  m.ingest_fact(f);
  m.ingest_fact(f);
  m.ingest_skill(text.substr(half), text, "p", {text.substr(0, half), text, {text}}, text, text.substr(half));
  MemoryNode turn;
  turn.node_type = NodeType::conversation_turn;
  turn.layer = 3;
  turn.subject = "user";
  turn.body = text;
  m.add_node(turn);
  (void)m.build_context_default(text);
  (void)m.build_context_with_mode(text, size, ContextMode::Fast);
  (void)m.query_facts(text, 5);
  (void)m.find_skill(text, text, text, 3);
  (void)m.report_outcome(text.substr(half), SkillOutcome::fail);
  m.gc_superseded(1);
  return 0;
}
