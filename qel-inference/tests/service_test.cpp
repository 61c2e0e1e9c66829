// The built-in inference tools: dispatch by name, parameter reading, result
// values, and the executor answering them inside a proposal run.
#include <gtest/gtest.h>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/engine/tool_registry.hpp"
#include "qel/inference/engine/embedding_slot.hpp"
#include "qel/inference/engine/service.hpp"
#include "qel/ir/actions.hpp"
#include "scripted_model.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScriptedModel;
using testing::TempHome;

// The first number is the byte length of the text and the second tells which method ran: 0.5 for
// embed, 1.0 for embed_query. A result thus shows both the order of the texts and whether is_query
// was honoured.
class UnitEmbedder : public EmbeddingModel {
 public:
  std::expected<std::vector<float>, InferenceError> embed(std::string_view text) override {
    return std::vector<float>{static_cast<float>(text.size()), 0.5f};
  }
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text, std::string_view) override {
    return std::vector<float>{static_cast<float>(text.size()), 1.0f};
  }
};

// The loader and download callbacks capture this, so a Fixture must stay where it was built and
// outlive any use of its engine. The engine is declared last, so its pointer is released before
// home and answer go away.
struct Fixture {
  TempHome home;
  std::string answer = "Sports";
  std::shared_ptr<InferenceEngine> engine;

  Fixture() {
    EngineParts parts;
    parts.loader = [this](const std::filesystem::path& folder,
                          LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
      auto m = std::make_unique<ScriptedModel>(folder.filename().string());
      // The answer is copied into the script when the model is loaded, so a test that wants
      // another text sets f.answer before its first call.
      m->script_text(answer);
      return m;
    };
    parts.embedding_loader = [](const std::filesystem::path&,
                                LocalDevice) -> std::expected<std::unique_ptr<EmbeddingModel>, InferenceError> {
      return std::make_unique<UnitEmbedder>();
    };
    // Only the path is made up here and nothing is written. Its last part is the model name, which
    // the loader above reads back from the folder.
    parts.download = [this](std::string name) -> rt::awaitable<std::expected<std::filesystem::path, InferenceError>> {
      co_return home.models() / name;
    };
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()),
                                               std::move(parts));
  }

  // "ok <value JSON>" or "error <display text>".
  std::string call(std::string_view tool, std::string_view params) {
    auto value = json::parse(params);
    EXPECT_TRUE(value);
    // Two layers come back: the outer one says whether the dispatch gave an answer at all, the
    // inner one holds the value or the error. Bad parameters and unknown names arrive in the inner
    // layer, so the table below can compare them as text.
    auto out = rt::block_on(dispatch_inference_tool(engine, tool, *value));
    EXPECT_TRUE(out);
    if (!*out) return "error " + out->error().to_string();
    return "ok " + json::to_string(**out);
  }
};

// Tool names match exactly, so "Infer" is unknown. In the classify row the model says "Sports"
// while the label is "sports": the match ignores case, scores 1.0 and moves ahead of "politics",
// which was listed first. The two generate_image rows with the same error show which model is
// taken when none is named.
TEST(InferenceTools, TableOfCalls) {
  Fixture f;
  struct Case {
    std::string tool, params, expected;
  } cases[] = {
      {"Infer", R"({"prompt":"p"})", "error inference failed: unknown inference tool: Infer"},
      {"infer.grounded", "{}", "error inference failed: unknown inference tool: infer.grounded"},
      {"classify", R"({"labels":["a"]})", "error inference failed: bad params: missing field `text`"},
      {"infer", R"({"model":"x"})", "error inference failed: bad params: missing field `prompt`"},
      {"embed", R"({"texts":"a"})", "error inference failed: bad params: "},
      {"embed", R"({"texts":["ab","c"]})", R"(ok {"embeddings":[[2.0,0.5],[1.0,0.5]]})"},
      {"embed", R"({"texts":["ab"],"is_query":true,"instruction":"i"})", R"(ok {"embeddings":[[2.0,1.0]]})"},
      {"classify", R"({"text":"t","labels":["politics","sports"],"model":"Qwen3-0.6B"})",
       R"(ok {"classifications":[{"label":"sports","score":1.0},{"label":"politics","score":0.0}]})"},
      {"generate_image", R"({"prompt":"a cat","model":"mlx/flux-1-lite-8b:q4"})",
       "error inference failed: image generation not implemented for model source: mlx/flux-1-lite-8b:q4"},
      {"generate_image", R"({"prompt":"a cat"})",
       "error inference failed: image generation not implemented for model source: mlx/flux-1-lite-8b:q4"},
      {"generate_video", R"({"prompt":"a cat","model":"nope"})", "error model not found: nope"},
      {"generate_image", R"({"model":"x"})", "error inference failed: bad params: missing field `prompt`"},
  };
  for (const auto& c : cases) {
    const std::string got = f.call(c.tool, c.params);
    // An expectation that ends in ": " is only a prefix, used where the rest is the JSON reader's
    // own wording. A row whose full message ended that way would be checked less strictly.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.tool << " " << c.params << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.tool << " " << c.params;
    }
  }
}

// The latency differs from run to run, so the test pins the text on both sides of the number. With
// sorted keys, "tool_calls" and "usage" would come after "text", so an answer that ends with the
// text proves that both are absent.
TEST(InferenceTools, InferAnswerHasSortedKeysAndLeavesOutWhatIsEmpty) {
  Fixture f;
  f.answer = "Hello";
  // "Hello" is five byte tokens, so the limit of 8 does not cut it and the end token closes the
  // answer.
  const std::string got = f.call("infer", R"({"prompt":"hi","model":"Qwen3-0.6B","params":{"max_tokens":8}})");
  // A local answer has no tool calls and no usage: both keys are left out.
  EXPECT_TRUE(got.starts_with(R"(ok {"latency_ms":)")) << got;
  EXPECT_TRUE(got.ends_with(R"(,"model_used":"Qwen3-0.6B","text":"Hello"})")) << got;
}

TEST(InferenceTools, InferValueWithToolCallsAndUsage) {
  InferenceResult r;
  r.text = "t";
  r.model_used = "m";
  r.latency_ms = 7;
  r.trace_id = "t-1-1";
  r.tool_calls = {ToolCall{std::nullopt, "search", json::Object{{"q", "x"}}}};
  // Of 3, 4, 7 and 100 only the prompt count 3 and the completion count 4 reach the value. The
  // trace id and the call's empty id are left out as well.
  r.usage = TokenUsage{3, 4, 7, 100};
  EXPECT_EQ(json::to_string(infer_tool_value(r)),
            R"({"latency_ms":7,"model_used":"m","text":"t","tool_calls":[{"arguments":{"q":"x"},"name":"search"}],)"
            R"("usage":{"completion_tokens":4,"prompt_tokens":3}})");
}

TEST(InferenceTools, TheExecutorAnswersThemInsideAProposalRun) {
  Fixture f;
  auto runtime = engine::Runtime::create();
  runtime->with_inference(std::make_shared<InferenceToolsService>(f.engine));
  // The schemas are registered before the run for each inference tool; the proposal then uses two
  // of them.
  for (const char* tool : {"infer", "embed", "classify"}) {
    ASSERT_TRUE(rt::block_on(runtime->register_tool_schema(engine::ToolSchema::bare(tool))));
  }
  // Action "c" leaves out text on purpose. The run as a whole still succeeds, and the failure
  // shows up as that action's error beside the results of "a" and "b".
  auto proposal = ir::parse_proposal(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"classify","parameters":{"text":"goal!","labels":["sports","art"],"model":"Qwen3-0.6B"}},
      {"id":"b","type":"tool_call","tool":"embed","parameters":{"texts":["abc"]}},
      {"id":"c","type":"tool_call","tool":"classify","parameters":{"labels":[]}}]})");
  ASSERT_TRUE(proposal) << proposal.error().to_string();
  auto result = rt::block_on(runtime->execute(*proposal));
  ASSERT_TRUE(result);
  // Searching the serialized result keeps the test free of the result's layout; only the tool
  // values and the error text must appear somewhere in it.
  const std::string text = json::to_string(*result);
  EXPECT_NE(text.find(R"({"classifications":[{"label":"sports","score":1.0},{"label":"art","score":0.0}]})"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"({"embeddings":[[3.0,0.5]]})"), std::string::npos) << text;
  EXPECT_NE(text.find("inference failed: bad params: missing field `text`"), std::string::npos) << text;
}

}  // namespace
}  // namespace qel::inference
