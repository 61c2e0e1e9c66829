// SpeechEngine: the speech runtime it prepares, and the JSON text of
// transcription and synthesis results.
#include "qel/base/gcc12_warnings.hpp"

#include "qel/inference/speech/speech.hpp"

#include "qel/base/http.hpp"

namespace qel::inference {

SpeechEngine::SpeechEngine(SpeechResolver resolve, http::Client& client)
    : resolve_(std::move(resolve)), client_(client) {}

// The slot holds its lock while it checks and installs, so calls that overlap wait for one
// installation instead of each starting their own.
rt::awaitable<std::expected<SpeechRuntime, InferenceError>> SpeechEngine::ensure_speech_runtime() {
  co_return co_await runtime_.ensure();
}

// Same preparation as ensure_speech_runtime, but only the root folder is handed back; an error
// passes through unchanged.
rt::awaitable<std::expected<std::filesystem::path, InferenceError>> SpeechEngine::prepare_speech_runtime() {
  auto r = co_await runtime_.ensure();
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(r->root);
}

std::string to_json_text(const TranscribeResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("text");
  w.string(r.text);
  // An absent option leaves its key out altogether; null is not written.
  if (r.model_used) {
    w.key("model_used");
    w.string(*r.model_used);
  }
  if (r.language) {
    w.key("language");
    w.string(*r.language);
  }
  // An empty list leaves out the key as well, so a reader must take a missing "words" as no words.
  if (!r.words.empty()) {
    w.key("words");
    w.begin_array();
    for (const auto& word : r.words) {
      w.begin_object();
      w.key("start");
      w.f32(word.start);
      w.key("end");
      w.f32(word.end);
      w.key("text");
      w.string(word.text);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

std::string to_json_text(const SynthesizeResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("audio_path");
  w.string(r.audio_path);
  w.key("media_type");
  w.string(r.media_type);
  if (r.model_used) {
    w.key("model_used");
    w.string(*r.model_used);
  }
  if (r.voice_used) {
    w.key("voice_used");
    w.string(*r.voice_used);
  }
  w.end_object();
  return out;
}

// Built by parsing the text form, so both forms share one definition: a key added to to_json_text
// shows up here too.
json::Value to_json_value(const TranscribeResult& r) { return *json::parse(to_json_text(r)); }
json::Value to_json_value(const SynthesizeResult& r) { return *json::parse(to_json_text(r)); }

}  // namespace qel::inference
