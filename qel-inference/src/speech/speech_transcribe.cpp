// Speech-to-text: the candidate loop, the local backend (the runtime's
// mlx_audio.stt.generate and the transcript it writes) and the ElevenLabs
// backend (a multipart upload).

#include "qel/base/gcc12_warnings.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "qel/base/http.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/remote/remote.hpp"
#include "qel/inference/speech/speech.hpp"
#include "speech/speech_files.hpp"
#include "speech/speech_http.hpp"

namespace qel::inference {

namespace fs = std::filesystem;
using speech_detail::read_regular_file;
using speech_detail::refuse_special_file;

namespace {

// Turns an audio file into text. transcribe tries the resolved models in order, each through the
// local MLX runtime or the ElevenLabs service, and returns the first success or the last error.
// The local path passes the runtime an output path, then looks for the transcript in the files
// written there and, failing that, in the text the run returned. The remote path uploads the file
// as a multipart form and takes the text from the JSON reply. The endpoint and key lookup and the
// language mapping defined here also serve speech synthesis.
std::unexpected<InferenceError> failed(std::string t) {
  return std::unexpected(InferenceError::inference_failed(std::move(t)));
}

// Joins the texts of the objects in items and skips entries that are not objects or hold no
// string. With sep " " and the fallback on, [{"text":"a"},{"Content":"b"}] gives "a b"; with it
// off, "a". An empty joined text counts as no transcript.
std::optional<std::string> join_texts(const json::Array& items, std::string_view sep, bool content_fallback) {
  std::string out;
  // Tracks whether an item was taken, which out.empty() could not tell: after a first item with
  // empty text, the second still gets its separator.
  bool any = false;
  for (const auto& item : items) {
    const json::Object* o = item.get_object();
    if (o == nullptr) continue;
    const std::string* t = nullptr;
    if (auto it = o->find("text"); it != o->end()) {
      t = it->second.get_string();
    } else if (content_fallback) {
      // Reached only when the "text" key is absent. A "text" that is present but not a string
      // skips the item without looking at "Content".
      if (auto c = o->find("Content"); c != o->end()) t = c->second.get_string();
    }
    if (t == nullptr) continue;
    if (any) out += sep;
    out += *t;
    any = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Reduces a language name or code to one of five codes by whole-word match, ignoring case:
// "Mandarin" gives "zh". The result is never empty, so callers can pass it on as an argument
// directly.
std::string normalize_language(std::string_view language) {
  const std::string l = text::to_ascii_lower(language);
  if (l == "en" || l == "es" || l == "fr" || l == "ja" || l == "zh") return l;
  if (l == "french") return "fr";
  if (l == "spanish") return "es";
  if (l == "chinese" || l == "mandarin") return "zh";
  if (l == "japanese") return "ja";
  return "en";  // en-us, en_us, english, and anything unknown
}

// Fetches what a request to the service needs, reading the key from the environment on each call,
// so a changed variable takes effect without a restart. The provider name is not checked here; the
// candidate loops do that before they choose the backend.
std::expected<std::pair<std::string, std::string>, InferenceError> elevenlabs_endpoint_and_key(const ModelSchema& m) {
  const auto* p = std::get_if<ModelSource::Proprietary>(&m.source.value);
  // Stays null both for a source that is not proprietary and for one with another kind of
  // authentication, so one check covers the two cases.
  const ProprietaryAuth::ApiKeyEnv* auth = p ? std::get_if<ProprietaryAuth::ApiKeyEnv>(&p->auth.value) : nullptr;
  if (auth == nullptr) return failed("model " + m.id + " is not an ElevenLabs proprietary model");
  const char* key = std::getenv(auth->env_var.c_str());
  if (key == nullptr || !text::is_valid_utf8(key)) return failed("missing environment variable " + auth->env_var);
  return std::pair{p->endpoint, std::string(key)};
}

// Accepts an object with "text", an object with a "transcripts" array, or a bare array of
// segments. Empty optional means no usable text, including for input that is not JSON, so that the
// caller can try its next source.
std::optional<std::string> parse_transcript_json(std::string_view document) {
  auto doc = json::parse(document);
  if (!doc) return std::nullopt;
  if (const json::Object* o = doc->get_object()) {
    if (auto it = o->find("text"); it != o->end()) {
      // A string wins even when it is empty: silence is a valid transcript, and "transcripts" is
      // then not consulted. A value of another type falls through to it.
      if (const std::string* s = it->second.get_string()) return *s;
    }
    if (auto it = o->find("transcripts"); it != o->end()) {
      if (const json::Array* a = it->second.get_array()) {
        if (auto joined = join_texts(*a, "\n", false)) return joined;
      }
    }
    return std::nullopt;
  }
  // Segments of one recording are joined with spaces, whole transcripts above with line breaks.
  if (const json::Array* a = doc->get_array()) return join_texts(*a, " ", true);
  return std::nullopt;
}

// Looks at the path with ".json" added, then at the path itself. A missing file, or one without a
// transcript, moves on to the next; a file that exists but cannot be read or is not UTF-8 ends the
// search with an error.
std::expected<std::optional<std::string>, InferenceError> read_transcript_file(const fs::path& output_path) {
  fs::path with_ext = output_path;
  // Appends instead of replacing an extension: "transcript" becomes "transcript.json", and "a.b"
  // would become "a.b.json".
  with_ext += ".json";
  for (const fs::path& p : {with_ext, output_path}) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) continue;  // not there
    auto content = read_regular_file(p);
    if (!content) return std::unexpected(std::move(content).error());
    if (!text::is_valid_utf8(*content)) return std::unexpected(InferenceError::io("stream did not contain valid UTF-8"));
    if (auto t = parse_transcript_json(*content)) return t;
  }
  // Success without a value: nothing went wrong, but no file held a transcript. The local backend
  // then falls back to the run's returned text.
  return std::optional<std::string>{};
}

// Builds the argument list as separate strings, so a prompt or path with spaces stays one
// argument. The json format must stay in step with parse_transcript_json, which reads what the run
// writes.
std::vector<std::string> stt_arguments(const std::string& hf_repo, const TranscribeRequest& req,
                                       const fs::path& output_path) {
  std::vector<std::string> args{"--model", hf_repo, "--audio", req.audio_path, "--output-path",
                                display_path(output_path), "--format", "json"};
  // Without a language no flag is passed, which leaves the choice to the recogniser;
  // normalize_language would otherwise turn an unknown value into "en".
  if (req.language) {
    args.insert(args.end(), {"--language", normalize_language(*req.language)});
  }
  if (req.prompt) args.insert(args.end(), {"--context", *req.prompt});
  if (req.timestamps) args.push_back("--verbose");
  return args;
}

// Owns the request for as long as the backends run, since they take it by reference. The request
// is not changed between candidates, so each model starts from the same input.
rt::awaitable<std::expected<TranscribeResult, InferenceError>> SpeechEngine::transcribe(TranscribeRequest req) {
  auto candidates = resolve_(ModelCapability::SpeechToText, req.model);
  if (!candidates) co_return std::unexpected(std::move(candidates).error());
  std::optional<InferenceError> last;
  for (const ModelSchema& m : *candidates) {
    std::expected<TranscribeResult, InferenceError> r = std::unexpected(InferenceError::inference_failed(""));
    const auto* prop = std::get_if<ModelSource::Proprietary>(&m.source.value);
    if (m.source.kind() == ModelSource::Kind::Mlx) {
      r = co_await transcribe_local(m, req);
    } else if (prop != nullptr && prop->provider == "elevenlabs") {
      r = co_await transcribe_elevenlabs(m, req);
    } else {
      r = failed("speech-to-text not implemented for model source: " + m.id);
    }
    if (r) co_return r;
    last = std::move(r).error();
  }
  co_return std::unexpected(std::move(*last));
}

rt::awaitable<std::expected<TranscribeResult, InferenceError>> SpeechEngine::transcribe_local(
    const ModelSchema& m, const TranscribeRequest& req) {
  auto runtime = co_await runtime_.ensure();
  if (!runtime) co_return std::unexpected(std::move(runtime).error());
  // The recogniser would wait forever on a FIFO with no writer.
  if (auto ok = refuse_special_file(req.audio_path); !ok) co_return std::unexpected(std::move(ok).error());
  auto dir = temp_run_name("stt");
  if (!dir) co_return std::unexpected(std::move(dir).error());
  // A base name without extension, because read_transcript_file tries it both with ".json" and as
  // it is.
  const fs::path output = *dir / "transcript";
  const auto& repo = std::get<ModelSource::Mlx>(m.source.value).hf_repo;
  auto ran = co_await run_speech_entry(*runtime, "stt.generate", stt_arguments(repo, req, output), {});
  if (!ran) co_return std::unexpected(std::move(ran).error());
  auto from_file = read_transcript_file(output);
  if (!from_file) co_return std::unexpected(std::move(from_file).error());
  std::optional<std::string> text = std::move(*from_file);
  // The file has priority; the run's first text is parsed only when no file held a transcript.
  if (!text) text = parse_transcript_json(ran->first);
  if (!text) co_return failed("mlx-audio transcription returned no text: " + ran->second);
  // Reports the language exactly as requested, not the normalized code and not a detected
  // language.
  co_return TranscribeResult{std::move(*text), m.name, req.language, {}};
}

rt::awaitable<std::expected<TranscribeResult, InferenceError>> SpeechEngine::transcribe_elevenlabs(
    const ModelSchema& m, const TranscribeRequest& req) {
  auto ek = elevenlabs_endpoint_and_key(m);
  if (!ek) co_return std::unexpected(std::move(ek).error());
  auto& [endpoint, key] = *ek;
  if (!header_value_safe(key)) co_return failed(speech_detail::unsafe_key_text(m));

  fs::path audio(req.audio_path);
  // The name sent with the upload. "/tmp/a.mp3" gives "a.mp3", while a path ending in a slash, a
  // final "..", or a name that is not UTF-8 keeps this default.
  std::string file_name = "audio.wav";
  if (audio.has_filename()) {
    std::string last = audio.filename().native();
    if (last != ".." && last != "." && text::is_valid_utf8(last)) file_name = last;
  }
  // The lambda holds its own copy of the path. As the result is nested, the first check below
  // covers the task and the second the read itself.
  auto read = rt::run_blocking([path = req.audio_path] { return read_regular_file(path); });
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(InferenceError::io("background task failed"));
  if (!*bytes) co_return std::unexpected(std::move(*bytes).error());

  std::vector<speech_detail::FormPart> parts;
  parts.push_back({"model_id", m.name, std::nullopt});
  // Moves the audio into the form, so a large file is not held twice; bytes must not be read
  // afterwards.
  parts.push_back({"file", std::move(**bytes), file_name});
  if (req.language) parts.push_back({"language_code", *req.language, std::nullopt});

  http::Request hr;
  hr.method = "POST";
  hr.url = speech_detail::trim_trailing_slashes(endpoint) + "/v1/speech-to-text";
  hr.headers.push_back({"xi-api-key", key});
  speech_detail::set_multipart_body(hr, parts);
  const RemoteLimits limits = RemoteLimits::from_env();
  speech_detail::apply_limits(hr, limits, limits.max_body_bytes);
  auto sending = client_.send(std::move(hr));
  // As in synthesis, the head and the body are timed separately, and the outer layer of each
  // result means a timeout, the inner one a transport error.
  auto sent = co_await rt::with_timeout(std::move(sending), limits.head);
  if (!sent) co_return failed("ElevenLabs STT request timed out after " + speech_detail::seconds_text(limits.head) +
                              " (QEL_HTTP_HEAD_TIMEOUT_MS)");
  auto resp = std::move(*sent);
  if (!resp) co_return failed("ElevenLabs STT request failed: " + resp.error().to_string());
  auto reading = resp->text();
  auto got = co_await rt::with_timeout(std::move(reading), limits.body);
  if (!got) co_return failed("ElevenLabs STT body read timed out after " + speech_detail::seconds_text(limits.body) +
                              " (QEL_HTTP_BODY_TIMEOUT_MS)");
  auto raw = std::move(*got);
  if (!raw) co_return failed("read ElevenLabs STT body: " + body_read_error_text(raw.error()));
  // Decoded before the status check, because the error message quotes the body as well.
  const std::string body = speech_detail::decode_body(resp->head(), *raw);
  const long status = resp->head().status;
  if (status < 200 || status > 299) co_return failed("ElevenLabs STT returned " + status_text(status) + ": " + body);
  auto doc = json::parse(body);
  if (!doc) co_return failed("parse ElevenLabs STT response: " + doc.error().to_string());
  const std::string* t = (*doc)["text"].get_string();
  // Only a missing or non-string "text" is an error; an empty string is returned as an empty
  // transcript.
  if (t == nullptr) co_return failed("ElevenLabs STT response missing text");
  std::optional<std::string> lang;
  // Optional in the reply. The result carries the language the service reported, not the requested
  // one, and stays empty when none is given.
  if (const std::string* l = (*doc)["language_code"].get_string()) lang = *l;
  co_return TranscribeResult{*t, m.name, std::move(lang), {}};
}

}  // namespace qel::inference
