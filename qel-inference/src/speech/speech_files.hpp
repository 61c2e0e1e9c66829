#pragma once
// File helpers shared by transcription and synthesis.
#include <expected>
#include <filesystem>
#include <string>

#include "qel/inference/request/error.hpp"

namespace qel::inference::speech_detail {

// Reads a whole regular file (qel::read_regular_file): the path is opened
// without waiting (a FIFO with no writer would otherwise block forever) and
// anything that is not a regular file (a folder, a FIFO, a device) is
// refused with Io.
std::expected<std::string, InferenceError> read_regular_file(const std::filesystem::path& path);

// An existing path that is not a regular file (links followed) cannot be an
// audio file: Io "{path}: not a regular file". A path that does not exist passes.
std::expected<void, InferenceError> refuse_special_file(const std::string& path);

// An output path that names a named pipe, a socket or a block device (links
// followed), whose open for writing could wait for a reader for ever: Io
// "{path}: not a regular file". A missing path, a regular file and a
// character device (/dev/null) pass.
std::expected<void, InferenceError> refuse_unwritable_kind(const std::filesystem::path& path);

}  // namespace qel::inference::speech_detail
