// The local backends against entry points that are shell scripts in a ready
// runtime folder: how the child's exit, output and files become results and
// errors.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/base/http.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/speech/speech.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

// The scripts act on QEL_TEST_MODE; the transcript goes to "$6.json" (the
// output path is the sixth argument), the audio into "$6/" (the run folder).
constexpr const char* kStt = R"(#!/bin/sh
case "$QEL_TEST_MODE" in
  file) printf '{"text":"from the file"}' > "$6.json" ;;
  stdout) printf '[{"text":"from"},{"Content":"stdout"}]' ;;
  nothing) printf 'no json'; printf 'bad \377 bytes' >&2 ;;
  signal) kill -9 $$ ;;
  fail) printf 'boom\n' >&2; exit 3 ;;
esac
)";
// Each audio file has its own content, so the copied bytes tell which one was picked. In "none"
// mode the script still exits with 0, which makes the missing file the only sign of failure.
constexpr const char* kTts = R"(#!/bin/sh
case "$QEL_TEST_MODE" in
  audio) mkdir -p "$6/sub"; printf 'RIFFb' > "$6/b.wav"; printf 'RIFFa' > "$6/sub/a.wav"; printf x > "$6/A.WAV" ;;
  none) printf 'nothing written' >&2 ;;
esac
)";

// The entry points are started as programs, so they need the execute bit besides their #! line.
void write_script(const fs::path& p, const char* text) {
  testing::write_text(p, text);
  ::chmod(p.c_str(), 0755);
}

ModelSchema mlx_model(std::string name, std::string repo) {
  ModelSchema m;
  m.id = "mlx/" + name;
  m.name = std::move(name);
  m.source = ModelSource{ModelSource::Mlx{std::move(repo)}};
  return m;
}

// A runtime folder that is already complete, so calls go straight to the scripts. The members
// depend on their order: home gives the root, rt the paths, and the variables point the engine at
// them. PATH is left alone, because the tts script needs mkdir.
struct LocalRuntime {
  TempHome home;
  SpeechRuntime rt = SpeechRuntime::at(home.root() / "rt");
  ScopedEnv dir{"QEL_SPEECH_RUNTIME_DIR", rt.root.string()};
  ScopedEnv tmp{"TMPDIR", (home.root() / "tmp").string()};
  LocalRuntime() {
    // An empty file will do, since the scripts run under /bin/sh and do not call this interpreter.
    testing::write_text(rt.python, "");
    write_script(rt.stt, kStt);
    write_script(rt.tts, kTts);
  }
};

// There is a single candidate, so its error is the one the call returns.
SpeechEngine engine_with(ModelSchema m) {
  return SpeechEngine([m](ModelCapability, const std::optional<std::string>&)
                          -> std::expected<std::vector<ModelSchema>, InferenceError> { return std::vector{m}; },
                      http::Client::shared());
}

template <class T>
std::expected<T, InferenceError> run(rt::awaitable<std::expected<T, InferenceError>> work) {
  auto r = rt::testing::block_on_within(std::move(work));
  if (!r) return std::unexpected(InferenceError::inference_failed("runtime: " + r.error().to_string()));
  return std::move(*r);
}

// The transcript file and standard output are two sources for the same text. In "stdout" mode no
// file is written, and the segments "from" and "stdout", one under "text" and one under "Content",
// are joined with a space. The audio path need not exist, as the scripts do not open it.
TEST(SpeechLocal, TranscriptFromTheFileThenFromStandardOutput) {
  LocalRuntime local;
  auto engine = engine_with(mlx_model("P", "r/p"));
  {
    // The mode is set in a block of its own, so it ends before the next one begins.
    ScopedEnv mode("QEL_TEST_MODE", "file");
    auto r = run(engine.transcribe(TranscribeRequest{"a.wav", std::nullopt, "German"}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(to_json_text(*r), R"({"text":"from the file","model_used":"P","language":"German"})");
  }
  {
    ScopedEnv mode("QEL_TEST_MODE", "stdout");
    EXPECT_EQ(run(engine.transcribe(TranscribeRequest{"a.wav"}))->text, "from stdout");
  }
  {
    // The child exits with 0 but leaves nothing usable, so the error quotes its standard error.
    // The byte \377 is not valid UTF-8 and appears as the replacement character, EF BF BD.
    ScopedEnv mode("QEL_TEST_MODE", "nothing");
    EXPECT_EQ(run(engine.transcribe(TranscribeRequest{"a.wav"})).error().to_string(),
              "inference failed: mlx-audio transcription returned no text: bad \xEF\xBF\xBD bytes");
  }
}

// An exit code and a signal are worded differently, and both messages start with the path of the
// script. Standard error follows unchanged, with its newline in the first case. The killed child
// wrote nothing, so the second message ends right after the colon.
TEST(SpeechLocal, ChildFailuresNameTheEntryPointAndTheStatus) {
  LocalRuntime local;
  auto engine = engine_with(mlx_model("P", "r/p"));
  {
    ScopedEnv mode("QEL_TEST_MODE", "fail");
    EXPECT_EQ(run(engine.transcribe(TranscribeRequest{"a.wav"})).error().to_string(),
              "inference failed: " + local.rt.stt.string() + " exited with exit status: 3: boom\n");
  }
  {
    ScopedEnv mode("QEL_TEST_MODE", "signal");
    EXPECT_EQ(run(engine.transcribe(TranscribeRequest{"a.wav"})).error().to_string(),
              "inference failed: " + local.rt.stt.string() + " exited with signal: 9 (SIGKILL): ");
  }
}

// Sorting goes by the whole path and not by the file name: "a.wav" would come before "b.wav", but
// "sub/a.wav" comes after it because 's' follows 'b'.
TEST(SpeechLocal, SynthesisCopiesTheFirstAudioFileInPathOrder) {
  LocalRuntime local;
  ScopedEnv mode("QEL_TEST_MODE", "audio");
  auto engine = engine_with(mlx_model("Q", "mlx-community/Qwen3-TTS-x"));
  // The test does not create the folder "out"; the synthesis has to do so before it copies.
  const fs::path dest = local.home.root() / "out" / "speech.flac";
  auto r = run(engine.synthesize(SynthesizeRequest{.text = "t", .voice = "v", .output_path = dest.string(),
                                                   .format = "flac"}));
  ASSERT_TRUE(r) << r.error().to_string();
  // The media type follows the requested format and not the content: the copied bytes are still
  // those of b.wav, though the result says audio/flac.
  EXPECT_EQ(to_json_text(*r), R"({"audio_path":")" + dest.string() +
                                  R"(","media_type":"audio/flac","model_used":"Q","voice_used":"v"})");
  EXPECT_EQ(testing::read_text(dest), "RIFFb");  // b.wav sorts before sub/a.wav; A.WAV is not audio
}

TEST(SpeechLocal, NoAudioFileGivesTheHintOnlyForKokoro) {
  LocalRuntime local;
  ScopedEnv mode("QEL_TEST_MODE", "none");
  // With the fallback set to 0, the Kokoro call ends in the error of its own run, which is what
  // the second check needs.
  ScopedEnv fallback("QEL_SPEECH_KOKORO_FALLBACK", "0");
  EXPECT_EQ(run(engine_with(mlx_model("Q", "x/qwen3-tts")).synthesize(SynthesizeRequest{.text = "t"}))
                .error()
                .to_string(),
            "inference failed: mlx-audio synthesis produced no audio file: nothing written");
  // Same script and same standard error as above; only the repo differs, so the added hint can
  // come from nothing but the model.
  EXPECT_EQ(run(engine_with(mlx_model("K", "mlx-community/Kokoro-82M-6bit")).synthesize(SynthesizeRequest{.text = "t"}))
                .error()
                .to_string(),
            "inference failed: mlx-audio synthesis produced no audio file: nothing written. Kokoro models may crash "
            "on GPU — try QEL_SPEECH_KOKORO_DEVICE=cpu or use the default Qwen3-TTS model");
}

}  // namespace
}  // namespace qel::inference
