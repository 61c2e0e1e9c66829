// One run of the runtime's mlx_audio.tts.generate: its arguments and
// environment, and the search for the audio file it wrote into its run folder.

#include "qel/base/gcc12_warnings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "qel/base/os_error.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/speech/speech.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

// Runs the runtime's speech generator once and finds the audio it produced. run_mlx_tts picks a
// run folder name, builds arguments and environment from the repo name, waits for the run and then
// searches the folder, since the result is located by looking for audio files and not by a
// reported path. Model families are told apart by a marker in the lowered repo name, and this
// decides which flags and variables are passed.
bool contains(const std::string& repo, std::string_view marker) {
  return text::to_ascii_lower(repo).find(marker) != std::string::npos;
}

// Shortest decimal text that reads back as the same float: "1", "0.8", "1.25".
std::string float_text(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, so the end pointer has to set the length.
  return std::string(buf, r.ptr);
}

// A variable that exists with valid UTF-8 content, the empty text included.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Looks at the last extension only and compares it with case: "take.1.wav" counts, "take.WAV" does
// not.
bool is_audio_extension(const fs::path& p) {
  const std::string ext = p.extension().native();
  return ext == ".wav" || ext == ".mp3" || ext == ".pcm" || ext == ".m4a" || ext == ".flac";
}

// Links are followed; a chain of folders deeper than this ends the walk, so a
// link cycle cannot recurse forever.
constexpr int kMaxDepth = 64;

// Adds matches to out in the order the file system lists them, which is unspecified;
// find_audio_file makes the choice stable. An error in any subfolder stops the whole search.
std::expected<void, InferenceError> collect_audio_files(const fs::path& dir, std::vector<fs::path>& out, int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(InferenceError::io(os_error_text(ec.value())));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(InferenceError::io(os_error_text(ec.value())));
    const fs::path p = it->path();
    bool is_dir = it->is_directory(ec);  // follows links
    if (ec) return std::unexpected(InferenceError::io(os_error_text(ec.value())));
    if (is_dir) {
      // A folder beyond the limit is skipped without an error, so files already found still count.
      if (depth >= kMaxDepth) continue;
      if (auto r = collect_audio_files(p, out, depth + 1); !r) return r;
    } else if (is_audio_extension(p)) {
      out.push_back(p);
    }
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a listing that broke off would pass for a complete one.
  if (ec) return std::unexpected(InferenceError::io(os_error_text(ec.value())));
  return {};
}

}  // namespace

// Maps a language to Kokoro's one-letter codes: "British" gives "b" and "zh-CN" gives "z". No
// language, "en", "en-us" and unknown values all give "a".
std::string kokoro_lang_code(const std::optional<std::string>& language) {
  const std::string l = text::to_ascii_lower(language.value_or("en"));
  if (l == "en-gb" || l == "british" || l == "british english") return "b";
  if (l == "es" || l == "spanish") return "e";
  if (l == "fr" || l == "french") return "f";
  if (l == "ja" || l == "japanese") return "j";
  if (l == "zh" || l == "zh-cn" || l == "chinese" || l == "mandarin") return "z";
  return "a";
}

std::vector<std::string> tts_arguments(const std::string& hf_repo, const SynthesizeRequest& req,
                                       const fs::path& run_dir) {
  std::vector<std::string> args{"--model", hf_repo, "--text", req.text, "--output_path", display_path(run_dir)};
  if (req.voice) args.insert(args.end(), {"--voice", *req.voice});
  if (req.speed) args.insert(args.end(), {"--speed", float_text(*req.speed)});
  // Kokoro models get a language code even when the request names no language; other models get
  // the flag only on request, with codes from normalize_language.
  if (contains(hf_repo, "kokoro")) {
    args.insert(args.end(), {"--lang_code", kokoro_lang_code(req.language)});
  } else if (req.language) {
    args.insert(args.end(), {"--lang_code", normalize_language(*req.language)});
  }
  // For other repos the three controls are left out here, whatever the request holds.
  if (contains(hf_repo, "qwen3-tts")) {
    if (req.reference_audio_path) args.insert(args.end(), {"--ref_audio", *req.reference_audio_path});
    if (req.reference_text) args.insert(args.end(), {"--ref_text", *req.reference_text});
    if (req.voice_instruction) args.insert(args.end(), {"--instruct", *req.voice_instruction});
  }
  return args;
}

// Only Kokoro runs get extra variables. The Kokoro setting beats the general one, and the CPU is
// the default. A variable set to empty text still counts as set, so it overrides rather than
// falling through.
EnvAdditions tts_environment(const std::string& hf_repo) {
  if (!contains(hf_repo, "kokoro")) return {};
  std::string device = "cpu";
  if (auto d = env_text("QEL_SPEECH_KOKORO_DEVICE")) {
    device = *d;
  } else if (auto m = env_text("QEL_SPEECH_MLX_DEVICE")) {
    device = *m;
  }
  // The second variable lets PyTorch run operations that the MPS backend lacks on the CPU instead
  // of failing.
  return {{"MLX_DEVICE", device}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}};
}

// Returns the smallest path, so the same set of files gives the same answer each time: "a/z.wav"
// comes before "b.wav" because "a" sorts before "b.wav". An empty folder is a success without a
// value, which the caller turns into its own error.
std::expected<std::optional<fs::path>, InferenceError> find_audio_file(const fs::path& dir) {
  std::vector<fs::path> found;
  if (auto r = collect_audio_files(dir, found, 0); !r) return std::unexpected(std::move(r).error());
  if (found.empty()) return std::optional<fs::path>{};
  // fs::path compares component by component, each byte-wise.
  return std::optional<fs::path>(*std::min_element(found.begin(), found.end()));
}

// Gives the audio path together with model_name, which is only passed through, so the caller
// learns which of its attempts succeeded. The two strings are taken by value because callers pass
// temporaries made from constants.
rt::awaitable<std::expected<std::pair<fs::path, std::string>, InferenceError>> run_mlx_tts(
    const SpeechRuntime& runtime, std::string hf_repo, std::string model_name, const SynthesizeRequest& req) {
  // A run folder of its own keeps the search below from picking up audio of another run, such as
  // the first attempt before a fallback.
  auto dir = temp_run_name("tts");
  if (!dir) co_return std::unexpected(std::move(dir).error());
  auto ran =
      co_await run_speech_entry(runtime, "tts.generate", tts_arguments(hf_repo, req, *dir), tts_environment(hf_repo));
  if (!ran) co_return std::unexpected(std::move(ran).error());
  auto file = find_audio_file(*dir);
  if (!file) co_return std::unexpected(std::move(file).error());
  // A run can end without an error and still write no audio, so its second text is added to the
  // message to show what happened.
  if (!*file) {
    std::string hint = contains(hf_repo, "kokoro")
                           ? ". Kokoro models may crash on GPU — try QEL_SPEECH_KOKORO_DEVICE=cpu or use the default "
                             "Qwen3-TTS model"
                           : "";
    co_return std::unexpected(
        InferenceError::inference_failed("mlx-audio synthesis produced no audio file: " + ran->second + hint));
  }
  co_return std::pair{std::move(**file), std::move(model_name)};
}

}  // namespace qel::inference
