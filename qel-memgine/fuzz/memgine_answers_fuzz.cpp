// Fuzz target: what a model answers the memory engine and the trace events a
// caller hands it. Any answer must read as skills, a compaction result, or
// nothing, without failing; what reads must write and read back the same; the
// extractive helpers must keep their bounds; and skills evolved from the
// answer must store and match.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qel/base/rt.hpp"
#include "qel/base/text.hpp"
#include "qel/memgine/compaction.hpp"
#include "qel/memgine/distill.hpp"
#include "qel/memgine/engine.hpp"

using namespace qel;
using namespace qel::memgine;

namespace {

class EchoModel final : public MemoryInference {
 public:
  explicit EchoModel(std::string answer) : answer_(std::move(answer)) {}
  rt::awaitable<std::expected<std::string, std::string>> generate(ModelPrompt) override { co_return answer_; }
  rt::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(EmbedBatch b) override {
    co_return std::vector<std::vector<float>>(b.texts.size(), std::vector<float>{1.0f});
  }

 private:
  std::string answer_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::vector<DistilledSkill> skills = parse_distilled_skills(text);
  for (const DistilledSkill& s : skills) {
    const auto back = json::from_str<DistilledSkill>(json::to_string(s));
    check(back && *back == s);
  }

  const CompactionResult result = parse_compaction_result(text);
  // The fallback summary is the raw answer: only valid UTF-8 reads back.
  if (text::is_valid_utf8(result.summary)) {
    check(json::from_str<CompactionResult>(json::to_string(result)) == result);
  }

  if (auto events = json::from_str<std::vector<TraceEvent>>(text)) {
    check(json::from_str<std::vector<TraceEvent>>(json::to_string(*events)).has_value());
    const TracePartition p = partition_trace_events(*events);
    (void)success_distill_prompt(p.successes);
    (void)failure_distill_prompt(p.failures);
    (void)evolution_failure_lines(p.failures);
  } else {
    check(!events.error().message.empty());
  }

  const float importance = keyword_importance(text);
  check(importance >= 0.0f && importance <= 1.0f);
  for (const std::string& f : extract_fact_sentences(text)) check(f.size() >= 11 && f.back() == '.');
  std::vector<MemoryNode> turns(3);
  turns[0].body = "first";
  turns[1].body = text;
  turns[2].body = "last";
  const std::vector<const MemoryNode*> ptrs = {&turns[0], &turns[1], &turns[2]};
  const TurnSummary summary = summarize_turns(ptrs);
  check(summary.summary.starts_with("first [...1 turns summarized") && summary.summary.ends_with("] last"));

  // Skills the model "evolved" from this answer are stored and can be found.
  Memgine engine;
  engine.set_inference(std::make_shared<EchoModel>(text));
  TraceEvent failure;
  failure.kind = "action_failed";
  auto evolved = rt::block_on(engine.evolve_skills({failure}, "web"));
  check(evolved.has_value() && evolved->size() == skills.size());
  if (!skills.empty()) check(engine.find_skill("", "", text, 10).size() <= 2 * skills.size());
  return 0;
}
