#pragma once
// Opening a user's model or tokenizer file for reading. The open does not
// block (a FIFO in the file's place would otherwise wait for a writer for
// ever, holding whatever lock the caller holds), and anything but a regular
// file is refused before a byte is read.
#include <expected>
#include <filesystem>
#include <string>

namespace qel::inference::backend {

// A descriptor open for reading on the regular file at path (the caller
// closes it). Error: the operating system's text, or "not a regular file".
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

}  // namespace qel::inference::backend
