// The built-in tools "transcribe" and "synthesize" through
// dispatch_inference_tool, on a ready runtime whose entry points are scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/service.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

// Runs both speech tools from JSON parameters to JSON answer, with shell scripts in place of the
// speech commands. Fixture points the runtime folder and TMPDIR into its own TempHome and writes
// the scripts before building the engine. home must stay the first member, because members are
// built in declaration order and both overrides read home.root(). call folds either outcome into
// one string starting with "ok " or "error ", so a test needs a single comparison.
struct Fixture {
  TempHome home;
  ScopedEnv dir{"QEL_SPEECH_RUNTIME_DIR", (home.root() / "rt").string()};
  ScopedEnv tmp{"TMPDIR", (home.root() / "tmp").string()};
  std::shared_ptr<InferenceEngine> engine;

  Fixture() {
    const fs::path bin = home.root() / "rt" / "bin";
    testing::write_text(bin / "python", "");
    // Transcript into "$6.json"; audio into the run folder "$6".
    testing::write_text(bin / "mlx_audio.stt.generate", "#!/bin/sh\nprintf '{\"text\":\"heard\"}' > \"$6.json\"\n");
    // "$6" is the value of the third pair: --model and --text with their values fill $1 to $4, and
    // --output_path is $5.
    testing::write_text(bin / "mlx_audio.tts.generate", "#!/bin/sh\nprintf RIFF > \"$6/out.wav\"\n");
    ::chmod((bin / "mlx_audio.stt.generate").c_str(), 0755);
    ::chmod((bin / "mlx_audio.tts.generate").c_str(), 0755);
    engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()));
  }

  std::string call(std::string_view tool, std::string_view params) {
    auto value = json::parse(params);
    EXPECT_TRUE(value);
    // Two results are nested: the outer one tells whether the coroutine ran, the inner one is the
    // tool's own answer.
    auto out = rt::block_on(dispatch_inference_tool(engine, tool, *value));
    EXPECT_TRUE(out);
    if (!*out) return "error " + out->error().to_string();
    return "ok " + json::to_string(**out);
  }
};

TEST(SpeechTools, TranscribeAndSynthesizeAnswerTheirResultValues) {
  Fixture f;
  const std::string dest = (f.home.root() / "o" / "x.wav").string();
  // Kokoro has no use for "instruct", yet the call succeeds because strict mode is off. The folder
  // "o" does not exist beforehand.
  EXPECT_EQ(f.call("synthesize", R"({"text":"hi","model":"Kokoro-82M-bf16","voice":"af","instruct":"calm",)"
                                 R"("output_path":")" + dest + R"("})"),
            R"(ok {"audio_path":")" + dest +
                R"(","media_type":"audio/wav","model_used":"Kokoro-82M-bf16","voice_used":"af"})");
  EXPECT_EQ(testing::read_text(dest), "RIFF");
  EXPECT_EQ(f.call("transcribe", R"({"audio_path":")" + dest + R"(","model":"Parakeet-TDT-0.6B-v3-MLX"})"),
            R"(ok {"model_used":"Parakeet-TDT-0.6B-v3-MLX","text":"heard"})");
}

TEST(SpeechTools, ParameterAndEngineErrors) {
  Fixture f;
  EXPECT_EQ(f.call("transcribe", R"({"model":"x"})"), "error inference failed: bad params: missing field `audio_path`");
  // An array is read as a sequence of fields, hence the complaint about length instead of type.
  EXPECT_EQ(f.call("synthesize", "[]"),
            "error inference failed: bad params: invalid length 0, expected struct SynthesizeRequest with 11 elements");
  // The strict switch reaches synthesis only through the tool's parameters.
  EXPECT_EQ(f.call("synthesize", R"({"text":"t","model":"Kokoro-82M-bf16","ref_text":"r","strict_capabilities":true})"),
            "error inference failed: model Kokoro-82M-bf16 does not support Qwen3-TTS advanced controls "
            "[\"reference_text\"]; route to a Qwen3-TTS model or set strict_capabilities = false to degrade");
  EXPECT_EQ(f.call("transcribe", R"({"audio_path":"a.wav","model":"Kokoro-82M-bf16"})"),
            "error inference failed: model Kokoro-82M-bf16 does not support SpeechToText");
}

}  // namespace
}  // namespace qel::inference
