// The managed speech runtime: its package settings, the probes, its
// installation with `uv`, and temporary run folders (speech_runtime.hpp).
#include "qel/base/gcc12_warnings.hpp"

#include "qel/inference/speech/speech_runtime.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "qel/base/os_error.hpp"
#include "qel/base/text.hpp"
#include "speech/speech_child.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

// Exact versions, so a later installation asks for the same packages. Settings can replace the
// mlx-audio and spaCy model specs, but not the misaki one.
constexpr const char* kDefaultMlxAudio = "mlx-audio==0.4.2";
constexpr const char* kMisaki = "misaki[en]==0.9.4";
constexpr const char* kDefaultSpacyModel =
    "en-core-web-sm @ https://github.com/explosion/spacy-models/releases/download/en_core_web_sm-3.8.0/"
    "en_core_web_sm-3.8.0-py3-none-any.whl";

// True for whatever stat can reach, a folder included; a link to a missing target counts as
// absent.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Returning std::unexpected lets functions with different value types end with the same call.
std::unexpected<InferenceError> failed(std::string t) {
  return std::unexpected(InferenceError::inference_failed(std::move(t)));
}

std::unexpected<InferenceError> io_failed(int err) { return std::unexpected(InferenceError::io(os_error_text(err))); }

// Creates `p` and its missing parents with the default mode; an existing folder is fine.
int create_dirs(const fs::path& p) {
  // The result is 0 or an errno value, so callers can test it in an if and pass it to io_failed.
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return ec.value() ? ec.value() : EIO;
  if (!fs::is_directory(p, ec)) return ENOTDIR;
  return 0;
}

}  // namespace

// Only derives paths and does not touch the disk; is_ready tells whether anything is there.
SpeechRuntime SpeechRuntime::at(fs::path root) {
  SpeechRuntime r;
  r.python = root / "bin" / "python";
  r.stt = root / "bin" / "mlx_audio.stt.generate";
  r.tts = root / "bin" / "mlx_audio.tts.generate";
  // Moved last, as the three paths above are built from root.
  r.root = std::move(root);
  return r;
}

// All three must exist, so a half-finished installation, such as an environment without the
// mlx_audio scripts, counts as not ready and ensure installs again.
bool SpeechRuntime::is_ready() const { return path_exists(python) && path_exists(stt) && path_exists(tts); }

std::expected<fs::path, InferenceError> SpeechRuntime::entry_point(std::string_view subcommand) const {
  if (subcommand == "stt.generate") return stt;
  if (subcommand == "tts.generate") return tts;
  return failed("unknown speech subcommand: " + std::string(subcommand));
}

bool find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // An empty piece of PATH, as between the colons of "/usr/bin::/bin", means the current folder.
    fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    // Tested after the candidate, so that the piece behind the last colon is still tried.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The setting wins and is returned without a check. Otherwise the newest version found is returned
// as a bare name, which leaves the lookup of its path to uv.
std::expected<std::string, InferenceError> find_speech_python() {
  if (auto p = speech_setting("QEL_SPEECH_PYTHON")) return *p;
  for (const char* name : {"python3.13", "python3.12", "python3.11"}) {
    if (find_on_path(name)) return std::string(name);
  }
  return failed("no supported Python found for managed speech runtime (tried python3.13, python3.12, python3.11)");
}

std::string mlx_audio_spec() { return speech_setting("QEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC").value_or(kDefaultMlxAudio); }

std::string misaki_spec() { return kMisaki; }

std::string spacy_model_spec() {
  return speech_setting("QEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC").value_or(kDefaultSpacyModel);
}

// Creates the folder as well as naming it, since a successful mkdir is the proof that the name was
// free. Nothing here removes the folder again.
std::expected<fs::path, InferenceError> temp_run_name(std::string_view tag) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr ? fs::path(tmp) : fs::path("/tmp");
  // An empty TMPDIR gives an empty base, and the run folder is then created relative to the
  // current folder.
  if (!base.empty()) {
    if (int err = create_dirs(base)) return io_failed(err);
  }
  uint64_t last = 0;
  // A name that exists already may hold anything another user put there:
  // only a folder this call creates itself is handed out.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return failed("clock error: second time provided was later than self");
    uint64_t nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    // The clock can repeat a value or step back between attempts. Going one past the last value
    // makes each attempt try a new name: after 500, another reading of 500 becomes 501.
    if (nanos <= last) nanos = last + 1;
    last = nanos;
    fs::path dir = base / ("qel-inference-" + std::string(tag) + "-" + std::to_string(nanos));
    // Mode 0700 keeps other users out of the run folder.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // Only a taken name is worth another attempt; other errors end the search at once.
    if (errno != EEXIST) return io_failed(errno);
  }
  return io_failed(EEXIST);
}

std::string display_path(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

// Code 2 with signal 0 gives "exit status: 2"; signal 9 gives "signal: 9 (SIGKILL)", and the code
// is then ignored.
std::string exit_status_text(int code, int signal, bool core_dumped) {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(signal);
  // Null for a number without a known name, which leaves the number to stand alone.
  if (const char* abbrev = sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

namespace {

bool succeeded(const speech_detail::ChildOutput& o) { return o.signal == 0 && o.code == 0; }

// ChildOutput carries no core dump flag, hence the false.
std::string status_of(const speech_detail::ChildOutput& o) { return exit_status_text(o.code, o.signal, false); }

}  // namespace

rt::awaitable<std::expected<void, InferenceError>> run_speech_command(std::string program,
                                                                      std::vector<std::string> args) {
  // program is copied here, not moved, because the messages below still name it.
  auto done = co_await speech_detail::run_child(program, std::move(args), {});
  if (!done) co_return failed(program + ": " + done.error());
  if (!succeeded(*done)) {
    co_return failed(program + " exited with " + status_of(*done) + ": " +
                     text::to_utf8_lossy(done->err));
  }
  co_return std::expected<void, InferenceError>{};
}

rt::awaitable<std::expected<std::pair<std::string, std::string>, InferenceError>> run_speech_entry(
    const SpeechRuntime& runtime, std::string_view subcommand, std::vector<std::string> args, EnvAdditions env) {
  auto entry = runtime.entry_point(subcommand);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  // The lossy form is for messages only; the child is started from the path's native bytes.
  const std::string shown = display_path(*entry);
  auto done = co_await speech_detail::run_child(entry->native(), std::move(args), std::move(env));
  if (!done) co_return failed(shown + ": " + done.error());
  if (!succeeded(*done)) {
    co_return failed(shown + " exited with " + status_of(*done) + ": " +
                     text::to_utf8_lossy(done->err));
  }
  // On success the pair holds standard output first, then standard error.
  co_return std::pair{text::to_utf8_lossy(done->out), text::to_utf8_lossy(done->err)};
}

// The order matters: the packages go into the environment of runtime.python, which the venv step
// creates. The first failure ends the installation, and what was already written stays on disk.
rt::awaitable<std::expected<void, InferenceError>> install_speech_runtime(const SpeechRuntime& runtime) {
  if (int err = create_dirs(runtime.root)) co_return io_failed(err);
  auto python = find_speech_python();
  if (!python) co_return std::unexpected(std::move(python).error());
  // Argument lists are named first: GCC 12 miscompiles braced lists inside co_await.
  std::vector<std::string> venv_args{"venv", "--python", *python, display_path(runtime.root)};
  auto venv = co_await run_speech_command("uv", std::move(venv_args));
  if (!venv) co_return std::unexpected(std::move(venv).error());
  std::vector<std::string> pip_args{"pip",          "install",     "--python",        display_path(runtime.python),
                                    mlx_audio_spec(), misaki_spec(), spacy_model_spec()};
  co_return co_await run_speech_command("uv", std::move(pip_args));
}

// The lock is held across the check and the whole installation, so a second caller waits and then
// finds the cached runtime instead of installing into the same folder.
rt::awaitable<std::expected<SpeechRuntime, InferenceError>> SpeechRuntimeSlot::ensure() {
  auto guard = co_await mu_.lock();
  // The cached runtime is kept while it stays ready, whatever the settings say now.
  if (cached_ && cached_->is_ready()) co_return *cached_;
  // Readiness is judged from the files alone, so a runtime already installed in this folder is
  // taken over without running uv.
  SpeechRuntime fresh = SpeechRuntime::at(speech_runtime_dir());
  if (!fresh.is_ready()) {
    auto installed = co_await install_speech_runtime(fresh);
    if (!installed) co_return std::unexpected(std::move(installed).error());
  }
  // Asked again because uv can succeed without leaving all the expected files. Only a ready
  // runtime is cached, so after a failure the next call starts over.
  if (fresh.is_ready()) {
    cached_ = fresh;
    co_return fresh;
  }
  co_return failed("managed speech runtime is not ready at " + display_path(fresh.root));
}

}  // namespace qel::inference
