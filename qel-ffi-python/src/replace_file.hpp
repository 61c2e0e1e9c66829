#pragma once
// Writing and reading the memory file.
#include <expected>
#include <string>
#include <string_view>

namespace qel::ffi {

// Writes `text` as the whole content of `path` with qel::replace_file_content:
// a rename where that is safe, otherwise an in-place write, so the file's own
// permissions, owner, links and symbolic links are kept and whatever opening
// it for writing refuses is refused. The error is the system's text
// ("... (os error N)").
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text);

// The whole file as bytes; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::string& path);

}  // namespace qel::ffi
