#pragma once
// Speech-to-text and text-to-speech of the inference engine. Each operation
// asks the resolver for the candidate models of its capability and tries them
// one after another: a model with an mlx source runs through the managed
// speech runtime (speech_runtime.hpp) as a child process, one with a
// proprietary source of provider "elevenlabs" goes to that service over HTTP.
// The first success is returned; otherwise the last candidate's error.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/requests.hpp"
#include "qel/inference/speech/speech_runtime.hpp"

namespace qel::http {
class Client;
}

namespace qel::inference {

struct WordTimestamp {
  float start = 0;
  float end = 0;
  std::string text;
  friend bool operator==(const WordTimestamp&, const WordTimestamp&) = default;
};

// JSON: "text", then "model_used" and "language" when present, then "words"
// when not empty, in that order.
struct TranscribeResult {
  std::string text;
  std::optional<std::string> model_used;
  std::optional<std::string> language;
  std::vector<WordTimestamp> words;
  friend bool operator==(const TranscribeResult&, const TranscribeResult&) = default;
};

// JSON: "audio_path", "media_type", then "model_used" and "voice_used" when present.
struct SynthesizeResult {
  std::string audio_path;
  std::string media_type;
  std::optional<std::string> model_used;
  std::optional<std::string> voice_used;
  friend bool operator==(const SynthesizeResult&, const SynthesizeResult&) = default;
};

std::string to_json_text(const TranscribeResult& r);
std::string to_json_text(const SynthesizeResult& r);
json::Value to_json_value(const TranscribeResult& r);
json::Value to_json_value(const SynthesizeResult& r);

// The candidate models of a capability, in order of preference, or the
// resolution's error (a named model gives a list of one).
using SpeechResolver = std::function<std::expected<std::vector<ModelSchema>, InferenceError>(
    ModelCapability, const std::optional<std::string>&)>;

class SpeechEngine {
 public:
  SpeechEngine(SpeechResolver resolve, http::Client& client);

  // The managed runtime, installed first when needed (serialised per engine).
  rt::awaitable<std::expected<SpeechRuntime, InferenceError>> ensure_speech_runtime();
  // The runtime folder of ensure_speech_runtime.
  rt::awaitable<std::expected<std::filesystem::path, InferenceError>> prepare_speech_runtime();
  rt::awaitable<std::expected<TranscribeResult, InferenceError>> transcribe(TranscribeRequest req);
  rt::awaitable<std::expected<SynthesizeResult, InferenceError>> synthesize(SynthesizeRequest req);

 private:
  rt::awaitable<std::expected<TranscribeResult, InferenceError>> transcribe_local(const ModelSchema& m,
                                                                                  const TranscribeRequest& req);
  rt::awaitable<std::expected<TranscribeResult, InferenceError>> transcribe_elevenlabs(const ModelSchema& m,
                                                                                       const TranscribeRequest& req);
  rt::awaitable<std::expected<SynthesizeResult, InferenceError>> synthesize_local(const ModelSchema& m,
                                                                                  const SynthesizeRequest& req);
  rt::awaitable<std::expected<SynthesizeResult, InferenceError>> synthesize_elevenlabs(const ModelSchema& m,
                                                                                       const SynthesizeRequest& req);

  SpeechResolver resolve_;
  http::Client& client_;
  SpeechRuntimeSlot runtime_;
};

// ---------------------------------------------------------------------------
// The parts, exposed for tests and for each other.

// "en", "es", "fr", "ja" or "zh" (anything unknown, the empty text included: "en").
std::string normalize_language(std::string_view language);
// Kokoro's one-letter language code; an absent language counts as "en".
std::string kokoro_lang_code(const std::optional<std::string>& language);

// (endpoint, key) of a proprietary model with api_key_env auth; the key is the
// variable's whole value, unchanged (an empty value is accepted).
std::expected<std::pair<std::string, std::string>, InferenceError> elevenlabs_endpoint_and_key(const ModelSchema& m);

// The transcript held by a document: "text", else "transcripts"[].text joined
// by newlines, else a top-level array's "text" (or "Content") joined by blanks.
std::optional<std::string> parse_transcript_json(std::string_view document);
// The transcript in `output_path`.json, else in `output_path` itself; a file
// that exists but cannot be read as UTF-8 text (a folder, a FIFO, a device) is Io.
std::expected<std::optional<std::string>, InferenceError> read_transcript_file(const std::filesystem::path& output_path);

// The argument list of one transcription run.
std::vector<std::string> stt_arguments(const std::string& hf_repo, const TranscribeRequest& req,
                                       const std::filesystem::path& output_path);
// The argument list and environment additions of one text-to-speech run.
std::vector<std::string> tts_arguments(const std::string& hf_repo, const SynthesizeRequest& req,
                                       const std::filesystem::path& run_dir);
EnvAdditions tts_environment(const std::string& hf_repo);

// One text-to-speech run in a fresh run folder: (audio file written, model name).
rt::awaitable<std::expected<std::pair<std::filesystem::path, std::string>, InferenceError>> run_mlx_tts(
    const SpeechRuntime& runtime, std::string hf_repo, std::string model_name, const SynthesizeRequest& req);
// The first audio file (wav, mp3, pcm, m4a, flac; case-sensitive) below `dir`, in path order.
std::expected<std::optional<std::filesystem::path>, InferenceError> find_audio_file(const std::filesystem::path& dir);

// The names of the advanced controls the request sets, in order.
std::vector<std::string> advanced_controls_set(const SynthesizeRequest& req);
// ["reference_text", "voice_instruction"]
std::string controls_list_text(const std::vector<std::string>& controls);
bool kokoro_fallback_enabled();
std::string audio_media_type(std::string_view format);
std::string elevenlabs_output_format(std::string_view format);

// The destination of an audio file: output_path as given, else speech.{format}
// in a fresh "audio-out" run folder.
std::expected<std::filesystem::path, InferenceError> speech_output_path(const std::optional<std::string>& output_path,
                                                                        const std::string& format);
std::expected<void, InferenceError> ensure_parent_dir(const std::filesystem::path& path);
// Writes `bytes` to `dest` through a temporary file in the same folder renamed
// over it: a failure leaves any previous file as it was.
std::expected<void, InferenceError> write_output_file(const std::filesystem::path& dest, std::string_view bytes);
// Copies a produced audio file to speech_output_path(output_path, format).
std::expected<std::filesystem::path, InferenceError> store_speech_output(const std::filesystem::path& produced,
                                                                         const std::optional<std::string>& output_path,
                                                                         const std::string& format);

// A key value goes into a request header as it is, so one holding CR, LF or NUL
// (which would end the header or the request) is refused before sending.
bool header_value_safe(std::string_view value);

}  // namespace qel::inference
