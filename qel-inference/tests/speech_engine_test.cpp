// SpeechEngine's candidate loops with scripted candidate lists: the backend
// chosen per source, the advanced-controls rule, errors passed on, and the
// ElevenLabs upload against a server on 127.0.0.1.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "loopback_server.hpp"
#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/speech/speech.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

ModelSchema mlx_model(std::string name, std::string repo) {
  ModelSchema m;
  // The id is built first because the next line moves the name away.
  m.id = "mlx/" + name;
  m.name = std::move(name);
  m.source = ModelSource{ModelSource::Mlx{std::move(repo)}};
  return m;
}

// The auth holds the name of an environment variable and not the key itself, so a test decides
// through ScopedEnv whether a key is there.
ModelSchema eleven_model(std::string name, std::string endpoint, std::string env_var) {
  ModelSchema m;
  m.id = "eleven/" + name;
  m.name = std::move(name);
  m.source = ModelSource{ModelSource::Proprietary{"elevenlabs", std::move(endpoint),
                                                  ProprietaryAuth{ProprietaryAuth::ApiKeyEnv{std::move(env_var)}}}};
  return m;
}

// The resolver ignores the capability and the model asked for and returns the given list in its
// order. The tests can thus decide which candidate is tried first and which one last.
SpeechEngine engine_with(std::vector<ModelSchema> candidates) {
  return SpeechEngine(
      [candidates](ModelCapability, const std::optional<std::string>&)
          -> std::expected<std::vector<ModelSchema>, InferenceError> { return candidates; },
      http::Client::shared());
}

// Folds two layers of failure into one: if the wait itself fails, the error becomes an
// InferenceError that starts with "runtime: ", so it cannot pass for one of the messages the tests
// expect.
template <class T>
std::expected<T, InferenceError> run(rt::awaitable<std::expected<T, InferenceError>> work) {
  auto r = rt::testing::block_on_within(std::move(work));
  if (!r) return std::unexpected(InferenceError::inference_failed("runtime: " + r.error().to_string()));
  return std::move(*r);
}

// No runtime may be installed by these tests: the folder must stay absent.
struct NoRuntime {
  // The home has to come first, as the variables below are built from its root. They are also
  // destroyed before it, in reverse order.
  TempHome home;
  ScopedEnv dir{"QEL_SPEECH_RUNTIME_DIR", (home.root() / "speech-runtime").string()};
  // The search path names a folder inside the fresh home, so programs installed on the host are
  // not found through it.
  ScopedEnv path{"PATH", (home.root() / "empty-path").string()};
  ScopedEnv tmp{"TMPDIR", (home.root() / "tmp").string()};
  bool untouched() const { return !fs::exists(home.root() / "speech-runtime"); }
};

// When all candidates fail, the caller sees the error of the last one, so the first call reports
// the Kokoro model although ElevenLabs was tried before it. The second call leaves ElevenLabs
// alone in the list to bring out its own message, which has a slightly different ending.
TEST(SpeechEngine, StrictAdvancedControlsFailEachCandidateBeforeAnyRun) {
  NoRuntime env;
  // The key is unset on purpose: were it looked up before the controls, the ElevenLabs call below
  // would report the missing variable instead.
  ScopedEnv key("QEL_TEST_KEY_UNSET", std::nullopt);
  auto engine = engine_with({eleven_model("el", "http://127.0.0.1:9", "QEL_TEST_KEY_UNSET"),
                             mlx_model("Kokoro-82M-bf16", "mlx-community/Kokoro-82M-bf16")});
  SynthesizeRequest req{.text = "t", .reference_text = "r", .voice_instruction = "calm", .strict_capabilities = true};
  auto r = run(engine.synthesize(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "inference failed: model Kokoro-82M-bf16 does not support Qwen3-TTS advanced controls "
            "[\"reference_text\", \"voice_instruction\"]; route to a Qwen3-TTS model or set strict_capabilities = "
            "false to degrade");
  auto only_eleven = engine_with({eleven_model("el", "http://127.0.0.1:9", "QEL_TEST_KEY_UNSET")});
  r = run(only_eleven.synthesize(req));
  EXPECT_EQ(r.error().to_string(),
            "inference failed: ElevenLabs backend does not support Qwen3-TTS advanced controls "
            "[\"reference_text\", \"voice_instruction\"]; route to a Qwen3-TTS model or set strict_capabilities = "
            "false");
  EXPECT_TRUE(env.untouched());
}

TEST(SpeechEngine, LenientAdvancedControlsWarnAndGoOn) {
  NoRuntime env;
  ScopedEnv key("QEL_TEST_KEY_UNSET", std::nullopt);
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  auto engine = engine_with({eleven_model("el", "http://127.0.0.1:9", "QEL_TEST_KEY_UNSET")});
  // strict_capabilities is left at its default, so the reference audio is dropped with a warning
  // and does not end the call.
  auto r = run(engine.synthesize(SynthesizeRequest{.text = "t", .reference_audio_path = "a.wav"}));
  ASSERT_FALSE(r);
  // The run went on past the controls to the key lookup.
  EXPECT_EQ(r.error().to_string(), "inference failed: missing environment variable QEL_TEST_KEY_UNSET");
  auto events = sink->events_with_message("Qwen3-TTS advanced controls ignored by ElevenLabs backend");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "qel_inference");
  EXPECT_EQ(events[0].level, log::Level::warn);
}

TEST(SpeechEngine, UnsupportedSourcesAndForeignAuth) {
  NoRuntime env;
  ModelSchema remote;
  remote.id = "openai/whisper:latest";
  remote.source = ModelSource{ModelSource::RemoteApi{"https://example.invalid"}};
  ModelSchema other = eleven_model("x", "http://127.0.0.1:9", "K");
  // With this spelling the model is no longer taken for an ElevenLabs one and ends in the general
  // "not implemented" error.
  std::get<ModelSource::Proprietary>(other.source.value).provider = "ElevenLabs";  // case matters
  other.id = "other/x";
  auto engine = engine_with({other, remote});
  auto t = run(engine.transcribe(TranscribeRequest{"a.wav"}));
  EXPECT_EQ(t.error().to_string(),
            "inference failed: speech-to-text not implemented for model source: openai/whisper:latest");
  // The same two models in the other order: now other/x is last, and so it is the one named in the
  // error.
  auto s = run(engine_with({remote, other}).synthesize(SynthesizeRequest{.text = "t"}));
  EXPECT_EQ(s.error().to_string(), "inference failed: text-to-speech not implemented for model source: other/x");

  ModelSchema bearer = eleven_model("b", "http://127.0.0.1:9", "K");
  // The provider is still "elevenlabs", so that backend is chosen, but it takes only a key from
  // ApiKeyEnv and turns down a bearer token before any request.
  std::get<ModelSource::Proprietary>(bearer.source.value).auth =
      ProprietaryAuth{ProprietaryAuth::BearerTokenEnv{"K"}};
  auto b = run(engine_with({bearer}).transcribe(TranscribeRequest{"a.wav"}));
  EXPECT_EQ(b.error().to_string(), "inference failed: model eleven/b is not an ElevenLabs proprietary model");
  EXPECT_TRUE(env.untouched());
}

// An error from the resolver comes back as it is, without the "inference failed" prefix. The model
// names in the two messages also show that the request's model reaches the resolver in both
// directions of speech.
TEST(SpeechEngine, ResolutionErrorEndsTheCall) {
  SpeechEngine engine(
      [](ModelCapability, const std::optional<std::string>& m) -> std::expected<std::vector<ModelSchema>, InferenceError> {
        return std::unexpected(InferenceError::model_not_found(m.value_or("?")));
      },
      http::Client::shared());
  EXPECT_EQ(run(engine.transcribe(TranscribeRequest{"a.wav", "nope"})).error().to_string(), "model not found: nope");
  EXPECT_EQ(run(engine.synthesize(SynthesizeRequest{.text = "t", .model = "x"})).error().to_string(),
            "model not found: x");
}

TEST(SpeechEngine, UploadNameFallsBackForNonUtf8Names) {
  TempHome home;
  ScopedEnv key("QEL_TEST_XI", "k");
  testing::LoopbackServer server([](const testing::ReceivedRequest&, testing::Connection& c) {
    // Any status in the 200 range has to count as success, and 299 with an odd reason phrase shows
    // that neither 200 nor "OK" is needed. The language code is a number here, so it is left out
    // of the result and the call still succeeds.
    c.respond(299, "Whatever", R"({"text":"ok","language_code":7})");
  });
  // The bytes FF and FE cannot occur in UTF-8. The file is still opened under its real name, while
  // the upload carries the name "audio.wav".
  const fs::path audio = home.root() / "\xff\xfe.wav";
  testing::write_text(audio, "bytes");
  // The slashes at the end of the endpoint must be dropped, or the target checked below would
  // begin with more than one.
  auto engine = engine_with({eleven_model("scribe", server.url() + "//", "QEL_TEST_XI")});
  auto r = run(engine.transcribe(TranscribeRequest{audio.string(), std::nullopt, "fr"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(to_json_text(*r), R"({"text":"ok","model_used":"scribe"})");  // language_code not a string
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/speech-to-text");
  EXPECT_NE(reqs[0].body.find("name=\"file\"; filename=\"audio.wav\"\r\n\r\nbytes\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("name=\"language_code\"\r\n\r\nfr\r\n"), std::string::npos);
  // The parts carry no content type of their own; the header of the request as a whole is not in
  // the body.
  EXPECT_EQ(reqs[0].body.find("Content-Type"), std::string::npos);
}

}  // namespace
}  // namespace qel::inference
