// Speech methods of QelRuntime: preparing the managed speech runtime,
// transcription and synthesis, on the runtime object's engine (built on first
// use, with the interpreter lock held). Each releases the interpreter lock for
// its whole wait, an installation included; a failure raises RuntimeError with
// the error's display text.
#include <memory>
#include <string>

#include "args.hpp"
#include "block_on.hpp"
#include "methods.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/engine/model_engine.hpp"
#include "qel/inference/speech/speech.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace entries {

constexpr const char* kClass = "QelRuntime";
const Signature kPrepareSpeechRuntime(kClass, "prepare_speech_runtime", "($self)",
                                      "Prepare the managed speech runtime and return its root path.");
const Signature kTranscribe(kClass, "transcribe",
                            "($self, audio_path, model=None, language=None, prompt=None, timestamps=None)",
                            "Transcribe a local audio file.");
const Signature kSynthesize(kClass, "synthesize",
                            "($self, text, model=None, voice=None, language=None, speed=None, output_path=None, "
                            "format=None, reference_audio_path=None, reference_text=None, voice_instruction=None)",
                            "Synthesize speech to a local output file.\n"
                            "\n"
                            "`reference_audio_path` / `reference_text` / `voice_instruction`\n"
                            "are Qwen3-TTS-specific advanced controls; non-Qwen3-TTS backends\n"
                            "ignore them.");

}  // namespace entries

namespace methods {

namespace {

using Engine = std::shared_ptr<inference::ModelEngine>;

// The coroutines take the engine by value: it stays alive for the whole wait.
rt::awaitable<std::expected<std::string, inference::InferenceError>> prepare(Engine e) {
  auto root = co_await e->speech().prepare_speech_runtime();
  if (!root) co_return std::unexpected(std::move(root).error());
  co_return inference::display_path(*root);
}

rt::awaitable<std::expected<std::string, inference::InferenceError>> transcribe_json(
    Engine e, inference::TranscribeRequest req) {
  auto r = co_await e->speech().transcribe(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return inference::to_json_text(*r);
}

rt::awaitable<std::expected<std::string, inference::InferenceError>> synthesize_json(
    Engine e, inference::SynthesizeRequest req) {
  auto r = co_await e->speech().synthesize(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return inference::to_json_text(*r);
}

PyResult<Ref> text_or_raise(std::expected<std::string, inference::InferenceError> r) {
  if (!r) return std::unexpected(PyError::runtime_error(r.error().to_string()));
  return to_py_str(*r);
}

}  // namespace

PyResult<Ref> prepare_speech_runtime(PyObject* self) {
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  return text_or_raise(block_on_without_gil(prepare(*engine)));
}

PyResult<Ref> transcribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<Text>, Opt<Text>, Opt<Text>, Opt<Bool>>(entries::kTranscribe, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto& [audio_path, model, language, prompt, timestamps] = *a;
  inference::TranscribeRequest req{std::move(audio_path), std::move(model), std::move(language), std::move(prompt),
                                   timestamps.value_or(false)};
  return text_or_raise(block_on_without_gil(transcribe_json(*engine, std::move(req))));
}

PyResult<Ref> synthesize(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<Text>, Opt<Text>, Opt<Text>, Opt<F64>, Opt<Text>, Opt<Text>, Opt<Text>, Opt<Text>,
                     Opt<Text>>(entries::kSynthesize, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto& [text, model, voice, language, speed, output_path, format, ref_audio, ref_text, instruction] = *a;
  inference::SynthesizeRequest req;
  req.text = std::move(text);
  req.model = std::move(model);
  req.voice = std::move(voice);
  req.language = std::move(language);
  if (speed) req.speed = static_cast<float>(*speed);
  req.output_path = std::move(output_path);
  req.format = format.value_or("wav");
  req.reference_audio_path = std::move(ref_audio);
  req.reference_text = std::move(ref_text);
  req.voice_instruction = std::move(instruction);
  return text_or_raise(block_on_without_gil(synthesize_json(*engine, std::move(req))));
}

}  // namespace methods

}  // namespace qel::ffi
