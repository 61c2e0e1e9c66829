// Text-to-speech: the candidate loop, the advanced-controls rule, the local
// backend with its Kokoro fallback, the ElevenLabs backend and the output file.

#include "qel/base/gcc12_warnings.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "qel/base/file_replace.hpp"
#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/remote/remote.hpp"
#include "qel/inference/speech/speech.hpp"
#include "speech/speech_files.hpp"
#include "speech/speech_http.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

// Turns text into an audio file. synthesize walks the models that resolve_ offers and hands each
// to the local MLX runtime or to the ElevenLabs service until one succeeds. Where a model cannot
// take the Qwen3-TTS controls, both backends follow one rule: a strict request fails, any other
// goes on without them after a warning. Local audio is read back from the file the runtime
// produced, remote audio is the response body. Either way the destination is chosen first, then
// its parent folder is created, then the bytes are written.
constexpr const char* kTarget = "qel_inference";
// Compared with the whole repo id in synthesize_local: the bf16 retry applies to this one repo,
// not to other Kokoro builds.
constexpr const char* kKokoro6bit = "mlx-community/Kokoro-82M-6bit";
constexpr const char* kKokoroBf16Repo = "mlx-community/Kokoro-82M-bf16";
// Reported as the model name when the retry produced the audio, so the result names the model that
// really spoke.
constexpr const char* kKokoroBf16Name = "Kokoro-82M-bf16";
// A stock voice of the service, used when a request names none.
constexpr const char* kDefaultElevenLabsVoice = "21m00Tcm4TlvDq8ikWAM";

// Gives back the unexpected wrapper rather than a full expected, so one helper serves both
// co_return and the assignment to r in the candidate loop.
std::unexpected<InferenceError> failed(std::string t) {
  return std::unexpected(InferenceError::inference_failed(std::move(t)));
}

// Must accept the same repos as the "qwen3-tts" test in tts_arguments: a repo accepted here but
// not there would lose its controls without a warning.
bool is_qwen3_tts(const std::string& repo) { return text::to_ascii_lower(repo).find("qwen3-tts") != std::string::npos; }

}  // namespace

// Presence counts, not content: a field that holds an empty string is still listed. An empty
// result means the request needs no special model.
std::vector<std::string> advanced_controls_set(const SynthesizeRequest& req) {
  std::vector<std::string> out;
  if (req.reference_audio_path) out.emplace_back("reference_audio_path");
  if (req.reference_text) out.emplace_back("reference_text");
  if (req.voice_instruction) out.emplace_back("voice_instruction");
  return out;
}

// Renders the names as a bracketed, quoted list: reference_text and voice_instruction give
// ["reference_text", "voice_instruction"], and no names give []. Names are not escaped, which
// suits the fixed field names passed here.
std::string controls_list_text(const std::vector<std::string>& controls) {
  std::string out = "[";
  for (size_t i = 0; i < controls.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + controls[i] + "\"";
  }
  return out + "]";
}

// The retry is on unless it is switched off explicitly. " OFF " is trimmed and lowered to "off"
// and disables it, while an unset variable, invalid UTF-8, an empty value or a word such as "no"
// leaves it on.
bool kokoro_fallback_enabled() {
  const char* v = std::getenv("QEL_SPEECH_KOKORO_FALLBACK");
  if (v == nullptr || !text::is_valid_utf8(v)) return true;
  const std::string s = text::to_ascii_lower(text::trim(v));
  return !(s == "false" || s == "off" || s == "0");
}

std::string audio_media_type(std::string_view format) {
  const std::string f = text::to_ascii_lower(format);
  if (f == "mp3") return "audio/mpeg";
  if (f == "pcm") return "audio/L16";
  if (f == "flac") return "audio/flac";
  if (f == "m4a") return "audio/mp4";
  return "audio/wav";
}

// The value goes into the output_format query parameter. Case is ignored, so "MP3" asks for
// mp3_44100_128.
std::string elevenlabs_output_format(std::string_view format) {
  const std::string f = text::to_ascii_lower(format);
  if (f == "mp3") return "mp3_44100_128";
  if (f == "pcm") return "pcm_16000";
  return "wav_44100";
}

// Only computes a path; callers run ensure_parent_dir before they write. A path from the request
// is used as it stands, without adjusting its extension. Otherwise format becomes the extension:
// "mp3" gives speech.mp3 inside a fresh run name.
std::expected<fs::path, InferenceError> speech_output_path(const std::optional<std::string>& output_path,
                                                           const std::string& format) {
  if (output_path) return fs::path(*output_path);
  auto dir = temp_run_name("audio-out");
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / ("speech." + format);
}

std::expected<void, InferenceError> ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "a.wav" has an empty parent and lands in the current folder, so there
  // is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  // A folder that already exists is not an error for create_directories, so repeated calls on one
  // path succeed.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(InferenceError::io(os_error_text(ec.value())));
  return {};
}

std::expected<void, InferenceError> write_output_file(const fs::path& dest, std::string_view bytes) {
  // Comes first so that a destination of a refused kind never reaches the replacement step.
  if (auto ok = speech_detail::refuse_unwritable_kind(dest); !ok) return ok;
  if (auto r = replace_file_content(dest.native(), bytes); !r) {
    return std::unexpected(InferenceError::io(r.error().os_text_or_message()));
  }
  return {};
}

// Copies rather than moves: the whole produced file is read into memory and written to the
// destination, and the original stays in its run folder. The source is read before the destination
// is touched, so an unreadable source leaves an existing output file as it was.
std::expected<fs::path, InferenceError> store_speech_output(const fs::path& produced,
                                                            const std::optional<std::string>& output_path,
                                                            const std::string& format) {
  auto dest = speech_output_path(output_path, format);
  if (!dest) return dest;
  if (auto r = ensure_parent_dir(*dest); !r) return std::unexpected(std::move(r).error());
  auto bytes = speech_detail::read_regular_file(produced);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (auto r = write_output_file(*dest, *bytes); !r) return std::unexpected(std::move(r).error());
  return dest;
}

// Takes the request by value so that it lives in this coroutine's frame; the backends hold
// references to it, and to the models in candidates, across their suspensions.
rt::awaitable<std::expected<SynthesizeResult, InferenceError>> SpeechEngine::synthesize(SynthesizeRequest req) {
  auto candidates = resolve_(ModelCapability::TextToSpeech, req.model);
  if (!candidates) co_return std::unexpected(std::move(candidates).error());
  std::optional<InferenceError> last;
  for (const ModelSchema& m : *candidates) {
    // A placeholder, since r needs some value at declaration; each branch below overwrites it
    // before it is read.
    std::expected<SynthesizeResult, InferenceError> r = std::unexpected(InferenceError::inference_failed(""));
    const auto* prop = std::get_if<ModelSource::Proprietary>(&m.source.value);
    if (m.source.kind() == ModelSource::Kind::Mlx) {
      r = co_await synthesize_local(m, req);
    } else if (prop != nullptr && prop->provider == "elevenlabs") {
      r = co_await synthesize_elevenlabs(m, req);
    } else {
      // An unsupported source counts as a failed candidate and does not end the loop, so a later
      // model can still serve the request.
      r = failed("text-to-speech not implemented for model source: " + m.id);
    }
    if (r) co_return r;
    // Only the latest error is kept: if two candidates fail, the caller sees the second one's
    // message.
    last = std::move(r).error();
  }
  co_return std::unexpected(std::move(*last));
}

rt::awaitable<std::expected<SynthesizeResult, InferenceError>> SpeechEngine::synthesize_local(
    const ModelSchema& m, const SynthesizeRequest& given) {
  // Relies on the caller's kind check: std::get throws when the source is not an Mlx one.
  const std::string& repo = std::get<ModelSource::Mlx>(m.source.value).hf_repo;
  // A private copy, because the controls may be cleared below. The caller's request must keep them
  // for the next candidate, which may be a Qwen3-TTS model that can use them.
  SynthesizeRequest req = given;
  if (auto controls = advanced_controls_set(req); !controls.empty() && !is_qwen3_tts(repo)) {
    // Fails this candidate only; the loop in synthesize still goes on to the next model.
    if (req.strict_capabilities) {
      co_return failed("model " + m.name + " does not support Qwen3-TTS advanced controls " +
                       controls_list_text(controls) +
                       "; route to a Qwen3-TTS model or set strict_capabilities = false to degrade");
    }
    QEL_WARN(kTarget,
             "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend — ignored (set strict_capabilities=true to "
             "error instead)",
             {"model", m.name}, {"fields", controls_list_text(controls)});
    req.reference_audio_path.reset();
    req.reference_text.reset();
    req.voice_instruction.reset();
  }
  auto runtime = co_await runtime_.ensure();
  if (!runtime) co_return std::unexpected(std::move(runtime).error());
  auto produced = co_await run_mlx_tts(*runtime, repo, m.name, req);
  // A failed first run is retried once with the bf16 build, on the same runtime and with the same
  // request. Other repos, or a disabled fallback, go straight to the error return below.
  if (!produced && repo == kKokoro6bit && kokoro_fallback_enabled()) {
    auto second = co_await run_mlx_tts(*runtime, kKokoroBf16Repo, kKokoroBf16Name, req);
    if (!second) {
      // Carries both messages, since the first failure is the reason the fallback ran and would
      // otherwise be lost.
      co_return failed(produced.error().to_string() + "; fallback " + kKokoroBf16Name +
                       " also failed: " + second.error().to_string());
    }
    // Replaces the path and the model name together, so everything after this point describes the
    // second run.
    produced = std::move(second);
  }
  if (!produced) co_return std::unexpected(std::move(produced).error());
  auto dest = store_speech_output(produced->first, req.output_path, req.format);
  if (!dest) co_return std::unexpected(std::move(dest).error());
  // The voice is reported as requested and stays empty when none was named; the default picked by
  // the runtime is not known here.
  co_return SynthesizeResult{display_path(*dest), audio_media_type(req.format), std::move(produced->second),
                             req.voice};
}

rt::awaitable<std::expected<SynthesizeResult, InferenceError>> SpeechEngine::synthesize_elevenlabs(
    const ModelSchema& m, const SynthesizeRequest& req) {
  // Nothing has to be cleared in the lenient case, because the request body built below never
  // reads these fields.
  if (auto controls = advanced_controls_set(req); !controls.empty()) {
    if (req.strict_capabilities) {
      co_return failed("ElevenLabs backend does not support Qwen3-TTS advanced controls " +
                       controls_list_text(controls) + "; route to a Qwen3-TTS model or set strict_capabilities = false");
    }
    QEL_WARN(kTarget, "Qwen3-TTS advanced controls ignored by ElevenLabs backend", {"model", m.name},
             {"fields", controls_list_text(controls)});
  }
  auto ek = elevenlabs_endpoint_and_key(m);
  if (!ek) co_return std::unexpected(std::move(ek).error());
  auto& [endpoint, key] = *ek;
  // The key is sent as a header value, so one that fails this check stops the call before a
  // request is built.
  if (!header_value_safe(key)) co_return failed(speech_detail::unsafe_key_text(m));
  // Kept in a variable because it is used twice: in the URL and in the result, which therefore
  // names the default voice when that was used.
  const std::string voice = req.voice.value_or(kDefaultElevenLabsVoice);

  json::Object body;
  // Sent exactly as the caller wrote it; the local backend instead maps languages to its own
  // codes.
  if (req.language) body["language_code"] = *req.language;
  body["model_id"] = m.name;
  body["text"] = req.text;

  http::Request hr;
  hr.method = "POST";
  // The voice id is one path segment: encoded, it cannot reach another path or add a query.
  hr.url = speech_detail::trim_trailing_slashes(endpoint) + "/v1/text-to-speech/" + http::percent_encode(voice) +
           "?output_format=" + elevenlabs_output_format(req.format);
  hr.headers.push_back({"xi-api-key", key});
  hr.headers.push_back({"Content-Type", "application/json"});
  hr.body = json::to_string(json::Value(std::move(body)));
  const RemoteLimits limits = RemoteLimits::from_env();
  speech_detail::apply_limits(hr, limits, limits.max_audio_bytes);
  auto sending = client_.send(std::move(hr));
  // Two layers of failure come back: an empty sent means the time ran out, while a resp without a
  // value below means the request itself failed. The body has its own limit further down, so a
  // long download does not use up the time for the response head.
  auto sent = co_await rt::with_timeout(std::move(sending), limits.head);
  if (!sent) co_return failed("ElevenLabs TTS request timed out after " + speech_detail::seconds_text(limits.head) +
                              " (QEL_HTTP_HEAD_TIMEOUT_MS)");
  auto resp = std::move(*sent);
  if (!resp) co_return failed("ElevenLabs TTS request failed: " + resp.error().to_string());
  auto reading = resp->text();
  auto read = co_await rt::with_timeout(std::move(reading), limits.body);
  if (!read) co_return failed("ElevenLabs TTS body read timed out after " + speech_detail::seconds_text(limits.body) +
                              " (QEL_HTTP_BODY_TIMEOUT_MS)");
  auto bytes = std::move(*read);
  if (!bytes) co_return failed("read ElevenLabs TTS body: " + body_read_error_text(bytes.error()));
  const long status = resp->head().status;
  // Checked after the body has been read, so that the service's own explanation can go into the
  // error text.
  if (status < 200 || status > 299) {
    co_return failed("ElevenLabs TTS returned " + status_text(status) + ": " + text::to_utf8_lossy(*bytes));
  }
  // The destination is prepared only after a good response, so a failed request creates no folder.
  auto dest = speech_output_path(req.output_path, req.format);
  if (!dest) co_return std::unexpected(std::move(dest).error());
  if (auto r = ensure_parent_dir(*dest); !r) co_return std::unexpected(std::move(r).error());
  // The lambda owns its path and the moved bytes, so it does not depend on this frame while it
  // runs. bytes is empty of use from here on.
  auto write = rt::run_blocking([d = *dest, b = std::move(*bytes)] { return write_output_file(d, b); });
  auto written = co_await std::move(write);
  // The outer layer tells whether the task ran at all, the inner one whether the write succeeded;
  // both must be checked before success is reported.
  if (!written) co_return std::unexpected(InferenceError::io("background task failed"));
  if (!*written) co_return std::unexpected(std::move(*written).error());
  co_return SynthesizeResult{display_path(*dest), audio_media_type(req.format), m.name, voice};
}

}  // namespace qel::inference
