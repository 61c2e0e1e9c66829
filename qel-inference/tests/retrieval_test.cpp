// Embeddings, classification and reranking on scripted local models: the
// embedding slot, the small generation model, and the catalogue's reranker.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/embedding_slot.hpp"
#include "qel/inference/engine/retrieval.hpp"
#include "scripted_model.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::ScriptedModel;
using testing::TempHome;

// A local generation model whose answer depends on the prompt it is given.
class PromptModel : public ScriptedModel {
 public:
  using Answer = std::function<std::string(std::string_view input)>;
  explicit PromptModel(std::string name, Answer answer) : ScriptedModel(std::move(name)), answer_(std::move(answer)) {}
  // The prompt reaches the model through encode, so the answer is picked here, from the full input
  // text, and scripted before the base class produces the token ids.
  std::expected<std::vector<uint32_t>, InferenceError> encode(std::string_view text) override {
    script_text(answer_(text));
    return ScriptedModel::encode(text);
  }

 private:
  Answer answer_;
};

// An embedding model that records its calls: a document "t" embeds to
// {len(t), 1}, a query to {len(t), 2}; the text "fail" fails.
struct EmbedLog {
  // Held while a call is appended. The tests read the calls without it, once the embedding work
  // has been run to its end.
  std::mutex mu;
  std::vector<std::string> calls;
};
class ScriptedEmbedder : public EmbeddingModel {
 public:
  // The log is shared with the fixture, so the recorded calls remain readable even after the
  // engine has dropped the model.
  explicit ScriptedEmbedder(std::shared_ptr<EmbedLog> log) : log_(std::move(log)) {}
  std::expected<std::vector<float>, InferenceError> embed(std::string_view text) override {
    return answer("doc " + std::string(text), text, 1.0f);
  }
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text,
                                                                std::string_view instruction) override {
    return answer("query " + std::string(instruction) + " | " + std::string(text), text, 2.0f);
  }

 private:
  // The call is logged before the failure check, so a failing text still shows up in the log. The
  // vector's second number tells the two entry points apart: 1 for a document, 2 for a query.
  std::expected<std::vector<float>, InferenceError> answer(std::string call, std::string_view text, float kind) {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back(std::move(call));
    if (text == "fail") return std::unexpected(InferenceError::inference_failed("embed: scripted failure"));
    return std::vector<float>{static_cast<float>(text.size()), kind};
  }
  std::shared_ptr<EmbedLog> log_;
};

// An engine whose loaders and downloader are replaced by recording hooks. The hooks capture this,
// so the fixture must stay at one address for as long as the engine can call them. The engine is
// declared last and its pointer is therefore released first, before the members the hooks use are
// destroyed.
struct Fixture {
  TempHome home;
  std::atomic<int> loads{0};
  std::atomic<int> embedding_loads{0};
  // Read at each load, not at construction, so a test can make one load fail and let the next
  // succeed.
  bool embedding_load_fails = false;
  std::vector<std::string> downloads;  // guarded by being used from one test thread at a time
  std::shared_ptr<EmbedLog> embed_log = std::make_shared<EmbedLog>();
  // Looked up through the fixture on each generation, which lets a test assign it after the engine
  // has been built.
  PromptModel::Answer answer = [](std::string_view) { return std::string("Sports"); };
  std::vector<std::string> inputs;  // the model inputs of every local generation
  std::shared_ptr<InferenceEngine> engine;

  explicit Fixture(InferenceConfig config = InferenceConfig::defaults()) {
    EngineParts parts;
    parts.loader = [this](const std::filesystem::path& folder,
                          LocalDevice) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
      ++loads;
      // The model is named after the last part of its folder. The download hook below builds that
      // folder from the catalogue name, so the two names agree.
      return std::make_unique<PromptModel>(folder.filename().string(), [this](std::string_view input) {
        // One entry is added per encode call, before the answer is made. The tests use the size of
        // this list as the number of generations.
        inputs.emplace_back(input);
        return answer(input);
      });
    };
    parts.embedding_loader = [this](const std::filesystem::path& folder,
                                    LocalDevice) -> std::expected<std::unique_ptr<EmbeddingModel>, InferenceError> {
      // Counted before the failure check, so a load that fails is counted as well.
      ++embedding_loads;
      if (embedding_load_fails) return std::unexpected(InferenceError::inference_failed("load " + folder.string()));
      return std::make_unique<ScriptedEmbedder>(embed_log);
    };
    // The name is taken by value so that it lives in the coroutine's own frame. The captured this
    // lives in the lambda object instead, so that object has to outlast the running coroutine.
    parts.download = [this](std::string name) -> rt::awaitable<std::expected<std::filesystem::path, InferenceError>> {
      // Recorded before the lookup, so names that are not in the catalogue are listed too.
      downloads.push_back(name);
      // The engine pointer is still null when this lambda is created. That works because it is
      // read only when a download is asked for, after the constructor has assigned it.
      for (const auto& m : engine->models().local_models().models) {
        // Only a path is returned and nothing is fetched or written, which is enough because the
        // loader hooks use the folder just for its name.
        if (m.name == name) co_return home.models() / m.name;
      }
      co_return std::unexpected(InferenceError::model_not_found(name));
    };
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(std::move(config)), std::move(parts));
  }

  // Drives a coroutine to completion on the test thread and hands back its result. For the engine
  // calls in these tests that result is itself an expected, so the caller still has to check it
  // for an error.
  template <class T>
  T run(rt::awaitable<T> work) {
    auto r = rt::testing::block_on_within(std::move(work));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

EmbedRequest embed_request(std::vector<std::string> texts, bool query = false,
                           std::optional<std::string> instruction = std::nullopt,
                           std::optional<std::string> model = std::nullopt) {
  EmbedRequest r;
  r.texts = std::move(texts);
  r.is_query = query;
  r.instruction = std::move(instruction);
  r.model = std::move(model);
  return r;
}

TEST(Embed, DocumentsAndQueriesInOrderWithTheDefaultInstruction) {
  Fixture f;
  // The instruction and the model name are set here to show that neither matters for documents:
  // the log below has a plain "doc ab", and the configured model is the one downloaded.
  auto docs = f.run(embed(*f.engine, embed_request({"ab", "c"}, false, "ignored", "other/model")));
  ASSERT_TRUE(docs);
  // "ab" has length 2 and the document kind is 1, hence {2, 1}. The order of the vectors follows
  // the order of the texts.
  EXPECT_EQ(*docs, (std::vector<std::vector<float>>{{2, 1}, {1, 1}}));
  auto queries = f.run(embed(*f.engine, embed_request({"xyz"}, true)));
  ASSERT_TRUE(queries);
  EXPECT_EQ(*queries, (std::vector<std::vector<float>>{{3, 2}}));
  auto told = f.run(embed(*f.engine, embed_request({"q"}, true, "Find it")));
  ASSERT_TRUE(told);
  // A query without an instruction is logged with the default one, and a given instruction
  // replaces it.
  EXPECT_EQ(f.embed_log->calls, (std::vector<std::string>{"doc ab", "doc c",
                                                          "query Retrieve relevant memory facts | xyz",
                                                          "query Find it | q"}));
  // One load, of the configured model, whatever the requests named.
  EXPECT_EQ(f.embedding_loads, 1);
  EXPECT_EQ(f.downloads, std::vector<std::string>{"Qwen3-Embedding-0.6B"});
}

// The load does not depend on there being any text, so an empty request can be used to warm the
// slot.
TEST(Embed, EmptyListStillLoadsTheModel) {
  Fixture f;
  auto out = f.run(embed(*f.engine, embed_request({})));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.embedding_loads, 1);
}

// The override takes precedence over the configured embedding model, which defaults leave in place
// here.
TEST(Embed, TheOverrideNameIsLoaded) {
  InferenceConfig config = InferenceConfig::defaults();
  config.embedding_model_override = "Qwen3-0.6B";
  Fixture f(config);
  ASSERT_TRUE(f.run(embed(*f.engine, embed_request({"a"}))));
  EXPECT_EQ(f.downloads, std::vector<std::string>{"Qwen3-0.6B"});
}

TEST(Embed, FailedLoadLeavesTheSlotEmptyAndTheNextCallTriesAgain) {
  Fixture f;
  f.embedding_load_fails = true;
  auto first = f.run(embed(*f.engine, embed_request({"a"})));
  ASSERT_FALSE(first);
  // Only the start is compared, because the rest of the message is a folder under the temporary
  // home.
  EXPECT_TRUE(first.error().to_string().starts_with("inference failed: load "));
  f.embedding_load_fails = false;
  ASSERT_TRUE(f.run(embed(*f.engine, embed_request({"a"}))));
  // The failed attempt and the successful one both count. A failure that was remembered in the
  // slot would leave this at 1.
  EXPECT_EQ(f.embedding_loads, 2);
}

// The name is absent from the catalogue, so the download hook refuses it, and its error reaches
// the caller without added text.
TEST(Embed, UnknownModelNameIsModelNotFound) {
  InferenceConfig config = InferenceConfig::defaults();
  config.embedding_model = "Nope-Embedding";
  Fixture f(config);
  auto out = f.run(embed(*f.engine, embed_request({"a"})));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "model not found: Nope-Embedding");
}

// Texts are embedded one after another and the work stops at the first error: the log ends at "doc
// fail", and "never" is not attempted. The caller gets the error alone, without the vector already
// made for "a".
TEST(Embed, FirstFailureDropsEveryVector) {
  Fixture f;
  auto out = f.run(embed(*f.engine, embed_request({"a", "fail", "never"})));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "inference failed: embed: scripted failure");
  EXPECT_EQ(f.embed_log->calls, (std::vector<std::string>{"doc a", "doc fail"}));
}

TEST(EmbeddingsJson, ThirtyTwoBitNumbersAndNullForNonFinite) {
  EXPECT_EQ(embeddings_json_text({{0.5f, -1.0f}, {0.25f, 0.0f}}), "[[0.5,-1.0],[0.25,0.0]]");
  EXPECT_EQ(embeddings_json_text({}), "[]");
  // The float 0.1f widened to double would print as 0.10000000149011612, so the short 0.1 shows
  // that numbers are written at single precision. JSON has no infinity or NaN, hence the nulls.
  EXPECT_EQ(embeddings_json_text({{}, {0.1f, 1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}}),
            "[[],[0.1,1.0,null,null]]");
  // The route through a JSON value must treat a non-finite number the same way as the direct text
  // route above.
  EXPECT_EQ(json::to_string(embeddings_value({{1.0f, std::nanf("")}})), "[[1.0,null]]");
}

ClassifyRequest classify_request(std::vector<std::string> labels, std::optional<std::string> model = std::nullopt) {
  return ClassifyRequest{"The match ended 2-1", std::move(labels), std::move(model)};
}

TEST(Classify, ScoresTheAnswerAndNamesTheModelItLoaded) {
  Fixture f;
  // The padding and the capital letter are deliberate: the answer has to match the label "sports"
  // all the same. The result is ordered by score, so sports moves ahead of politics, which came
  // first in the request.
  f.answer = [](std::string_view) { return std::string("  Sports \n"); };
  auto out = f.run(classify(*f.engine, classify_request({"politics", "sports"}, "Qwen3-1.7B")));
  ASSERT_TRUE(out);
  EXPECT_EQ(json::to_string(*out), R"([{"label":"sports","score":1.0},{"label":"politics","score":0.0}])");
  EXPECT_EQ(f.downloads, std::vector<std::string>{"Qwen3-1.7B"});
  // Labels are scored from a single generation, not one per label. The check also guards the index
  // used below.
  ASSERT_EQ(f.inputs.size(), 1u);
  // The chat template wraps the classification prompt (thinking auto).
  EXPECT_NE(f.inputs[0].find("Classify the following text into one of these categories:\n1. politics\n2. sports\n\n"
                             "Text: The match ended 2-1\n\nRespond with ONLY the category name, nothing else."),
            std::string::npos);
  EXPECT_EQ(f.engine->local_slot()->name, "Qwen3-1.7B");
}

// Each block has its own fixture, so a download list starts empty for each configuration.
TEST(Classify, ModelChoiceRequestThenConfigThenSmallModel) {
  {
    InferenceConfig config = InferenceConfig::defaults();
    config.classify_model_override = "Qwen3-4B";
    Fixture f(config);
    ASSERT_TRUE(f.run(classify(*f.engine, classify_request({"a"}))));
    // The configured override is still in force here, and the name in the request beats it.
    ASSERT_TRUE(f.run(classify(*f.engine, classify_request({"a"}, "Qwen3-8B"))));
    EXPECT_EQ(f.downloads, (std::vector<std::string>{"Qwen3-4B", "Qwen3-8B"}));
  }
  {
    Fixture f;  // nothing downloaded: the preferred small model comes back
    ASSERT_TRUE(f.run(classify(*f.engine, classify_request({"a"}))));
    EXPECT_EQ(f.downloads, std::vector<std::string>{"Qwen3-0.6B"});
  }
}

// With no labels the result is empty, yet the model is still loaded and asked once. An early
// return for an empty list would fail this test.
TEST(Classify, EmptyLabelsStillGenerateOnce) {
  Fixture f;
  auto out = f.run(classify(*f.engine, classify_request({}, "Qwen3-0.6B")));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.inputs.size(), 1u);
}

// The error raised by the download hook must come out of classify unchanged.
TEST(Classify, LoadErrorsPassThrough) {
  Fixture f;
  auto out = f.run(classify(*f.engine, classify_request({"a"}, "nope")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "model not found: nope");
}

// Pulls the document back out of a rerank prompt so that a scripted answer can depend on it alone.
// The last marker is used because the document comes after the instruction and the query, and 12
// is the length of the marker with its colon and space. Input without the marker gives an empty
// string.
std::string document_of(std::string_view input) {
  const size_t at = input.rfind("<Document>: ");
  if (at == std::string_view::npos) return {};
  std::string_view rest = input.substr(at + 12);
  return std::string(rest.substr(0, rest.find("<|im_end|>")));
}

// The query is the same in each request, so the expected prompts differ only by instruction and
// document.
RerankRequest rerank_request(std::vector<std::string> documents, std::optional<std::string> model,
                             std::optional<uint64_t> top_n = std::nullopt,
                             std::optional<std::string> instruction = std::nullopt) {
  return RerankRequest{"pets", std::move(documents), std::move(model), top_n, std::move(instruction)};
}

TEST(Rerank, TheBuiltInRerankerRunsLocally) {
  Fixture f;
  // The test looks at the document and not at the whole prompt, so words in the instruction or the
  // query cannot sway the answer.
  f.answer = [](std::string_view input) {
    return document_of(input).find("cat") != std::string::npos ? std::string("yes") : std::string("no");
  };
  auto out = f.run(rerank(*f.engine, rerank_request({"a dog", "a cat", "the cat", "fish"}, "Qwen3-Reranker-0.6B")));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(json::to_string(*out),
            R"({"ranked":[{"index":1,"score":1.0,"document":"a cat"},{"index":2,"score":1.0,"document":"the cat"},)"
            R"({"index":0,"score":0.0,"document":"a dog"},{"index":3,"score":0.0,"document":"fish"}],)"
            R"("model_used":"Qwen3-Reranker-0.6B"})");
  // Each document's input is exactly the reranker prompt: the chat template
  // passes it through.
  ASSERT_EQ(f.inputs.size(), 4u);
  EXPECT_EQ(f.inputs[0], rerank_prompt(kDefaultRerankInstruction, "pets", "a dog"));
  EXPECT_EQ(f.downloads, std::vector<std::string>{"Qwen3-Reranker-0.6B"});
}

// The model is given by its id here, and the result still reports the catalogue name. "hm" is
// neither yes nor no, so a and c both score 0.5; with a limit of 2, b comes first and a beats c by
// its lower index.
TEST(Rerank, ByIdWithTopNAndInstruction) {
  Fixture f;
  f.answer = [](std::string_view input) { return document_of(input) == "b" ? std::string("Yes!") : std::string("hm"); };
  auto out = f.run(rerank(*f.engine, rerank_request({"a", "b", "c"}, "qwen/qwen3-reranker-0.6b:q8_0", 2, "Pick")));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(json::to_string(*out),
            R"({"ranked":[{"index":1,"score":1.0,"document":"b"},{"index":0,"score":0.5,"document":"a"}],)"
            R"("model_used":"Qwen3-Reranker-0.6B"})");
  EXPECT_EQ(f.inputs[0], rerank_prompt("Pick", "pets", "a"));
  auto none = f.run(rerank(*f.engine, rerank_request({"a", "b"}, "Qwen3-Reranker-0.6B", 0)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ranked.empty());
  // Three inputs from the first call and two from this one make 5.
  EXPECT_EQ(f.inputs.size(), 5u);  // top_n 0 still asks about every document
}

// The rows show the order of the checks. An empty document list is answered first, so even an
// unknown model gives an empty success; after that come the lookup of the model and then its
// Rerank capability.
TEST(Rerank, FailuresBeforeAnyGeneration) {
  struct Case {
    std::vector<std::string> documents;
    std::optional<std::string> model;
    std::string error;  // empty: an empty answer
  } cases[] = {
      {{}, std::nullopt, ""},
      {{}, "unknown", ""},
      {{"d"}, std::nullopt, "inference failed: no reranker model available \u2014 pull a Qwen3-Reranker model first"},
      {{"d"}, "unknown", "inference failed: rerank: unknown reranker model unknown"},
      {{"d"}, "Qwen3-0.6B", "inference failed: model Qwen3-0.6B does not declare the Rerank capability"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto out = f.run(rerank(*f.engine, rerank_request(c.documents, c.model)));
    if (c.error.empty()) {
      ASSERT_TRUE(out);
      // No model was used, so the model_used key is left out.
      EXPECT_EQ(json::to_string(*out), R"({"ranked":[]})");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), c.error);
    }
    // Each of these outcomes must be reached without loading a model or generating anything.
    EXPECT_TRUE(f.inputs.empty());
    EXPECT_EQ(f.loads, 0);
  }
}

}  // namespace
}  // namespace qel::inference
