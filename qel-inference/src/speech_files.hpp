#pragma once
// File helpers shared by transcription and synthesis.
#include <expected>
#include <filesystem>
#include <string>

#include "qel/inference/error.hpp"

namespace qel::inference::speech_detail {

// Reads a whole regular file. The path is opened without waiting (a FIFO
// with no writer would otherwise block forever) and anything that is not a
// regular file (a folder, a FIFO, a device) is refused with Io.
std::expected<std::string, InferenceError> read_regular_file(const std::filesystem::path& path);

// An existing path that is not a regular file (links followed) cannot be an
// audio file: Io "{path}: not a regular file". A path that does not exist passes.
std::expected<void, InferenceError> refuse_special_file(const std::string& path);

}  // namespace qel::inference::speech_detail
