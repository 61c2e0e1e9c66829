#pragma once
// The managed speech runtime: a Python virtual environment that the system
// creates with `uv` and whose console entry points (mlx_audio.stt.generate,
// mlx_audio.tts.generate) transcription and synthesis start as child
// processes. This header holds the probes, the package settings, the
// temporary run folders and the two child-process runners; where the folder
// lies (speech_runtime_dir) and how a setting is read (speech_setting) are in
// models/settings.hpp, which the registry's probe of speech models shares.
//
// Settings are read from the environment each time they are needed. A
// QEL_SPEECH_ variable counts as set only when its value is valid UTF-8 whose
// trimmed form is not empty; the value is then used verbatim.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/rt_sync.hpp"
#include "qel/inference/models/settings.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

// The four paths of one runtime folder; a plain value, copied freely.
struct SpeechRuntime {
  std::filesystem::path root;
  std::filesystem::path python;  // root/bin/python
  std::filesystem::path stt;     // root/bin/mlx_audio.stt.generate
  std::filesystem::path tts;     // root/bin/mlx_audio.tts.generate

  static SpeechRuntime at(std::filesystem::path root);
  // python, stt and tts all exist (file status readable, links followed).
  bool is_ready() const;
  // "stt.generate" -> stt, "tts.generate" -> tts (exact); otherwise
  // InferenceFailed "unknown speech subcommand: {}".
  std::expected<std::filesystem::path, InferenceError> entry_point(std::string_view subcommand) const;
  friend bool operator==(const SpeechRuntime&, const SpeechRuntime&) = default;
};

// Whether a regular file (links followed) of that name lies in a PATH folder;
// an empty PATH element is the current folder. Execute permission is not tested.
bool find_on_path(std::string_view name);
// QEL_SPEECH_PYTHON, else the first of python3.13, python3.12, python3.11 on PATH (by name).
std::expected<std::string, InferenceError> find_speech_python();
// The package specifications installed into the runtime. Each is pinned to
// one version; QEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC and
// QEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC replace the first and the last.
std::string mlx_audio_spec();
std::string misaki_spec();
std::string spacy_model_spec();

// Creates a fresh folder "qel-inference-{tag}-{nanoseconds since the epoch}"
// below $TMPDIR (verbatim when the variable exists, else /tmp) and returns its
// path. The folder is made by this call alone, with mode 0700: a name that is
// already taken is never reused (a later count is tried instead), so nobody
// else can have prepared its content.
std::expected<std::filesystem::path, InferenceError> temp_run_name(std::string_view tag);

// A path's text with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// "exit status: N" for a normal exit (signal 0), else "signal: N (SIGNAME)",
// with " (core dumped)" when a core was written.
std::string exit_status_text(int code, int signal, bool core_dumped = false);

// Runs `program` (a bare name is looked up on PATH) with the host's
// environment. Success: exit code 0; the output is dropped. Otherwise
// InferenceFailed "{program}: {os error}" (could not start or wait) or
// "{program} exited with {status}: {stderr}" (stderr whole, untrimmed).
rt::awaitable<std::expected<void, InferenceError>> run_speech_command(std::string program,
                                                                      std::vector<std::string> args);

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Runs the runtime's entry point for `subcommand` with the host's environment
// plus `env` (in order). Success gives (stdout, stderr) decoded as UTF-8 with
// invalid bytes replaced; failures name the entry point path as
// run_speech_command names its program.
rt::awaitable<std::expected<std::pair<std::string, std::string>, InferenceError>> run_speech_entry(
    const SpeechRuntime& runtime, std::string_view subcommand, std::vector<std::string> args, EnvAdditions env);

// The installation steps for `runtime`: create its root, then "uv venv" and
// "uv pip install" of the three packages. Readiness is judged by the caller.
rt::awaitable<std::expected<void, InferenceError>> install_speech_runtime(const SpeechRuntime& runtime);

// The per-engine slot: the last runtime found ready, behind an asynchronous
// mutex that serialises every readiness check and installation through it
// (held across the installation's child processes).
class SpeechRuntimeSlot {
 public:
  // A ready runtime: the cached one while it stays ready, else the folder of
  // speech_runtime_dir, installed first when it is not ready.
  rt::awaitable<std::expected<SpeechRuntime, InferenceError>> ensure();

 private:
  rt::AsyncMutex mu_;
  std::optional<SpeechRuntime> cached_;  // guarded by mu_
};

}  // namespace qel::inference
