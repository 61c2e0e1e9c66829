// The inference engine as the memory engine's model: the embedding queue and
// skill distillation of a memory engine run on scripted local models.
#include <gtest/gtest.h>

#include "qel/base/log.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/embedding_slot.hpp"
#include "qel/inference/engine/memory_model.hpp"
#include "qel/memgine/engine.hpp"
#include "scripted_model.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScriptedModel;
using testing::TempHome;

class LengthEmbedder : public EmbeddingModel {
 public:
  std::expected<std::vector<float>, InferenceError> embed(std::string_view text) override {
    return std::vector<float>{static_cast<float>(text.size()), 1.0f};
  }
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text, std::string_view) override {
    return std::vector<float>{static_cast<float>(text.size()), 2.0f};
  }
};

struct Fixture {
  TempHome home;
  bool embedding_fails = false;
  std::string answer;
  std::vector<std::string> loaded;  // local generation models, in load order
  std::shared_ptr<InferenceEngine> engine;
  memgine::Memgine memory;

  Fixture() {
    EngineParts parts;
    parts.loader = [this](const std::filesystem::path& folder,
                          LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
      loaded.push_back(folder.filename().string());
      auto m = std::make_unique<ScriptedModel>(folder.filename().string());
      m->script_text(answer);
      return m;
    };
    parts.embedding_loader = [this](const std::filesystem::path&,
                                    LocalDevice) -> std::expected<std::unique_ptr<EmbeddingModel>, InferenceError> {
      if (embedding_fails) return std::unexpected(InferenceError::model_not_found("Qwen3-Embedding-0.6B"));
      return std::make_unique<LengthEmbedder>();
    };
    parts.download = [this](std::string name) -> rt::awaitable<std::expected<std::filesystem::path, InferenceError>> {
      co_return home.models() / name;
    };
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()),
                                               std::move(parts));
    memory.set_inference(std::make_shared<EngineMemoryModel>(engine));
  }

  memgine::NodeIndex fact(std::string id, std::string key, std::string value) {
    memgine::NewFact f;
    f.fact_id = std::move(id);
    f.key = std::move(key);
    f.value = std::move(value);
    f.source_type = "user";
    f.authority = "peer";
    return memory.ingest_fact(std::move(f));
  }
};

TEST(MemoryModel, TheEmbeddingQueueIsWorkedOffByTheEmbeddingSlot) {
  Fixture f;
  const auto a = f.fact("a", "city", "Oslo");
  const auto b = f.fact("b", "river", "Nile");
  auto done = rt::block_on(f.memory.embed_pending());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(f.memory.embeddings.at(a), (std::vector<float>{10.0f, 1.0f}));  // "city: Oslo", as a document
  EXPECT_EQ(f.memory.embeddings.at(b), (std::vector<float>{11.0f, 1.0f}));
  EXPECT_TRUE(f.memory.embed_queue.empty());
}

TEST(MemoryModel, AFailedEmbeddingPutsTheNodesBackWithTheEngineText) {
  Fixture f;
  f.embedding_fails = true;
  f.fact("a", "city", "Oslo");
  auto capture = std::make_shared<log::CaptureSink>(log::Level::warn);
  log::ScopedSink scoped(capture);
  auto done = rt::block_on(f.memory.embed_pending());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(f.memory.embed_queue.size(), 1u);
  auto warned = capture->events_with_message("embed_pending failed, nodes re-queued");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("error")->as_text(), "model not found: Qwen3-Embedding-0.6B");
}

TEST(MemoryModel, DistillationAsksTheRoutedModelAndReadsItsSkills) {
  Fixture f;
  f.answer =
      "```json\n[{\"name\":\"open-page\",\"description\":\"d\",\"when_to_apply\":\"w\",\"scope\":\"global\","
      "\"source\":\"success\",\"domain\":\"\",\"trigger\":{\"persona\":\"p\",\"url_pattern\":\"*\","
      "\"task_keywords\":[\"open\"]},\"code\":\"go()\"}]\n```";
  std::vector<memgine::TraceEvent> events(1);
  events[0].kind = "action_succeeded";
  events[0].action_id = "a1";
  events[0].tool = "browser";
  auto skills = rt::block_on(f.memory.distill_skills(std::move(events)));
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0].name, "open-page");
  EXPECT_EQ((*skills)[0].code, "go()");
  EXPECT_EQ(f.loaded.size(), 1u);  // the routed model ran locally, once
}

TEST(MemoryModel, PromptsKeepTheirSamplingAndNameNoModel) {
  memgine::ModelPrompt p{"summarise", 0.2, 0.9, 1024};
  const GenerateRequest g = memory_generate_request(p);
  EXPECT_EQ(g.prompt, "summarise");
  EXPECT_FALSE(g.model);
  EXPECT_EQ(g.params.temperature, 0.2);
  EXPECT_EQ(g.params.top_p, 0.9);
  EXPECT_EQ(g.params.max_tokens, 1024u);
  EXPECT_EQ(g.params.thinking, ThinkingMode::Auto);
  EXPECT_FALSE(g.context);
  EXPECT_FALSE(g.tools);
}

}  // namespace
}  // namespace qel::inference
