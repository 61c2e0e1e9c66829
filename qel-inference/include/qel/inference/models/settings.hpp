#pragma once
// Settings read from the environment by more than one subsystem, kept here at
// the lowest of them: positive whole numbers (the hub client's and the remote
// requests' limits), the QEL_SPEECH_ settings, and the folder of the managed
// speech runtime, which the registry probes for speech models and the speech
// runtime installs into. Each is read again every time it is asked for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::inference {

// A positive whole number from the environment variable, or nullopt.
std::optional<std::uint64_t> positive_env_number(const char* name);

// A QEL_SPEECH_ setting: set only when its value is valid UTF-8 whose trimmed
// form is not empty; the value is then used verbatim.
std::optional<std::string> speech_setting(const char* name);

// QEL_SPEECH_RUNTIME_DIR, else $HOME/.qel/speech-runtime ("." for an unset or
// non-UTF-8 HOME).
std::filesystem::path speech_runtime_dir();

}  // namespace qel::inference
