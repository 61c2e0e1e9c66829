// Inference error texts, capability resolution and the request estimates.
#include <gtest/gtest.h>

#include <filesystem>

#include "qel/inference/models/capability.hpp"

namespace qel::inference {
namespace {

TEST(InferenceError, DisplayTexts) {
  struct Case {
    InferenceError e;
    std::string text;
  };
  // The prefix stays even when the detail is empty, so inference_failed("") ends in a colon and a
  // space.
  const std::vector<Case> cases{
      {InferenceError::model_not_found("x/y"), "model not found: x/y"},
      {InferenceError::download_failed("404"), "model download failed: 404"},
      {InferenceError::inference_failed(""), "inference failed: "},
      {InferenceError::unsupported_mode("m", "b", "r"), "mode m not implemented on backend b: r"},
      {InferenceError::tokenization("bad"), "tokenization error: bad"},
      {InferenceError::device("metal feature not enabled"), "device error: metal feature not enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/qel/file", ec);
  // The expected text is built from ec.message() because the wording of a system error differs
  // between platforms.
  InferenceError io = InferenceError::from_io(ec);
  EXPECT_EQ(io.code, InferenceError::Code::Io);
  EXPECT_EQ(io.to_string(), "io error: " + ec.message());
}

// Sets just the fields the resolution tests vary and leaves the others at their defaults. A size
// or latency that is not passed stays nullopt, which is different from 0.
ModelSchema schema(std::string id, std::string name, std::vector<ModelCapability> caps, ModelSource source,
                   bool available, std::optional<uint64_t> size = std::nullopt,
                   std::optional<uint64_t> p50 = std::nullopt) {
  ModelSchema s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.capabilities = std::move(caps);
  s.source = std::move(source);
  s.available = available;
  s.cost.size_mb = size;
  s.performance.latency_p50_ms = p50;
  return s;
}

ModelSource mlx() { return {ModelSource::Mlx{"r/x"}}; }
ModelSource local() { return {ModelSource::Local{"r/x"}}; }
ModelSource hosted() { return {ModelSource::RemoteApi{"https://h", "K"}}; }
ModelSource proprietary() { return {ModelSource::Proprietary{"p"}}; }

std::vector<std::string> ids(const std::vector<ModelSchema>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.id);
  return out;
}

// The first entry's name is the second entry's id, so one string can match two models and the test
// shows which match wins. Both speech entries are unavailable, so a named lookup does not depend
// on that flag.
TEST(Resolution, NamedModels) {
  using C = ModelCapability;
  auto reg = UnifiedRegistry::from_schemas(
      "/tmp", {schema("kokoro", "Kokoro-82M-bf16", {C::TextToSpeech}, mlx(), false),
               schema("Kokoro-82M-bf16", "other", {C::TextToSpeech}, hosted(), false),
               schema("gen", "Gen", {C::Generate}, local(), true)});
  auto by_id = resolve_model_for(reg, C::TextToSpeech, "Kokoro-82M-bf16");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(ids(*by_id), std::vector<std::string>{"Kokoro-82M-bf16"}) << "an exact id wins over a name";
  auto by_name = resolve_model_for(reg, C::TextToSpeech, "kokoro-82m-BF16");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(ids(*by_name), std::vector<std::string>{"kokoro"}) << "ids compare exactly, names ignore ASCII case";
  // KOKORO differs in case from the id kokoro and equals none of the names even with case ignored,
  // so nothing matches.
  auto lower = resolve_capability_model(reg, C::TextToSpeech, "KOKORO");
  EXPECT_FALSE(lower) << "names, not ids, ignore case";
  auto named = resolve_model_for(reg, C::TextToSpeech, "kokoro");
  ASSERT_TRUE(named);
  // The model is found although it lacks the capability, so the error is about support, not a
  // missing model. It shows the name, although the request gave the id.
  auto wrong = resolve_model_for(reg, C::SpeechToText, "kokoro");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "inference failed: model Kokoro-82M-bf16 does not support SpeechToText");
  // An empty string still counts as a named model, so it ends in model not found. Passing
  // std::nullopt is what asks for a choice among the registered models.
  auto missing = resolve_model_for(reg, C::SpeechToText, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "model not found: ");
}

TEST(Resolution, SpeechOrder) {
  using C = ModelCapability;
  auto reg = UnifiedRegistry::from_schemas(
      "/tmp", {schema("a-mlx-kokoro6", "Kokoro-82M-6bit", {C::TextToSpeech}, mlx(), true),
               schema("b-mlx-kokoro16", "Kokoro-82M-bf16", {C::TextToSpeech}, mlx(), true),
               schema("c-mlx-qwen", "Qwen3-TTS-12Hz-1.7B-Base-5bit", {C::TextToSpeech}, mlx(), true),
               schema("d-prop", "Voice", {C::TextToSpeech}, proprietary(), false),
               schema("e-mlx-off", "Zed", {C::TextToSpeech}, mlx(), false),
               schema("f-fast", "Fast", {C::TextToSpeech}, hosted(), true, 10, 5)});
  auto r = resolve_model_for(reg, C::TextToSpeech, std::nullopt);
  ASSERT_TRUE(r);
  // The expected order differs from the order of registration. The available hosted model leads,
  // the proprietary one comes second although its flag is false, and the MLX models follow, with
  // the unavailable one last.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"f-fast", "d-prop", "c-mlx-qwen", "b-mlx-kokoro16", "a-mlx-kokoro6",
                                                "e-mlx-off"}));
  auto none = resolve_model_for(reg, C::SpeechToText, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "inference failed: no models registered for capability SpeechToText");
}

// Availability outranks size, so the 1 MB model that is off comes after the 100 MB one that is on.
// A missing size sorts ahead of 100. The hosted model is left out despite being available with
// size 0.
TEST(Resolution, CapabilityModelsAreLocalAvailableFirstThenSmall) {
  using C = ModelCapability;
  auto reg = UnifiedRegistry::from_schemas(
      "/tmp", {schema("a-off-1mb", "A", {C::ImageGeneration}, mlx(), false, 1),
               schema("b-on-100mb", "B", {C::ImageGeneration}, local(), true, 100),
               schema("c-on-nosize", "C", {C::ImageGeneration}, mlx(), true),
               schema("d-hosted", "D", {C::ImageGeneration}, hosted(), true, 0),
               schema("e-video-hosted", "E", {C::VideoGeneration}, hosted(), true)});
  auto r = resolve_capability_model(reg, C::ImageGeneration, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"c-on-nosize", "b-on-100mb", "a-off-1mb"}));
  auto v = resolve_capability_model(reg, C::VideoGeneration, std::nullopt);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "inference failed: no models registered for capability VideoGeneration");
  EXPECT_TRUE(resolve_capability_model(reg, C::VideoGeneration, "e-video-hosted")) << "named: any source";
}

// Each part counts as its length divided by four, rounded down but at least 1, and the parts are
// added: 7 characters give 1, 8 give 2, and 40 plus 20 give 10 + 5 = 15. A context or tool list
// that is present but empty still adds 1, so 8 characters with either give 2 + 1 = 3.
TEST(Estimates, PromptTokens) {
  struct Case {
    std::string prompt;
    std::optional<std::string> context;
    std::optional<json::Array> tools;
    uint64_t expected;
  };
  const std::vector<Case> cases{
      {"", std::nullopt, std::nullopt, 1},
      {"1234567", std::nullopt, std::nullopt, 1},
      {"12345678", std::nullopt, std::nullopt, 2},
      {"12345678", "", std::nullopt, 3},
      {"12345678", std::nullopt, json::Array{}, 3},
      {std::string(40, 'x'), std::string(20, 'c'), std::nullopt, 15},
  };
  for (const auto& c : cases) {
    GenerateRequest r;
    r.prompt = c.prompt;
    r.context = c.context;
    r.tools = c.tools;
    EXPECT_EQ(estimate_prompt_tokens(r), c.expected) << c.prompt;
  }
  auto reg = UnifiedRegistry::from_schemas("/tmp", {schema("m1", "Small", {ModelCapability::Generate}, local(), true)});
  const_cast<ModelSchema*>(reg.get("m1"))->context_length = 100;
  GenerateRequest r;
  r.prompt = std::string(200, 'x');  // 50 tokens
  // 50 prompt tokens plus 50 for the answer fill the context of 100 exactly, and that still fits;
  // with 51 the sum is 101 and does not.
  r.params.max_tokens = 50;
  auto e = estimate_prompt_tokens(r, reg, std::string("small"));
  EXPECT_EQ(e.tokens, 50u);
  EXPECT_EQ(e.context_length, 100u);
  EXPECT_TRUE(e.fits);
  r.params.max_tokens = 51;
  EXPECT_FALSE(estimate_prompt_tokens(r, reg, std::string("m1")).fits);
  // Without a model there is no context length to exceed, so the same request of 101 tokens fits.
  EXPECT_TRUE(estimate_prompt_tokens(r, reg, std::nullopt).fits);
}

TEST(Estimates, HasImages) {
  GenerateRequest r;
  EXPECT_FALSE(request_has_images(r));
  r.images = std::vector<ContentBlock>{};
  EXPECT_FALSE(request_has_images(r));
  // r.images is still empty here, so the answer comes from the message: a multimodal user message
  // counts even when its one block is text.
  r.messages = std::vector<Message>{Message{Message::UserMultimodal{{ContentBlock{ContentBlock::Text{"t"}}}}}};
  EXPECT_TRUE(request_has_images(r));
  GenerateRequest s;
  s.images = std::vector<ContentBlock>{ContentBlock{ContentBlock::ImageUrl{"http://x", "auto"}}};
  EXPECT_TRUE(request_has_images(s));
}

}  // namespace
}  // namespace qel::inference
