#pragma once
// Settings read from the environment by more than one subsystem, kept here at
// the lowest of them: the QEL_SPEECH_ settings, and the folder of the managed
// speech runtime, which the registry probes for speech models and the speech
// runtime installs into. Each is read again every time it is asked for.
// Numeric settings are read by qel::env::number (qel/base/env.hpp).
#include <filesystem>
#include <optional>
#include <string>

namespace qel::inference {

// A QEL_SPEECH_ setting: set only when its value is valid UTF-8 whose trimmed
// form is not empty; the value is then used verbatim.
std::optional<std::string> speech_setting(const char* name);

// QEL_SPEECH_RUNTIME_DIR, else $HOME/.qel/speech-runtime ("." for an unset or
// non-UTF-8 HOME).
std::filesystem::path speech_runtime_dir();

}  // namespace qel::inference
