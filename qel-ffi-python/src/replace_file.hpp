#pragma once
// Writing a whole file so that a failure never destroys what was there.
#include <expected>
#include <string>
#include <string_view>

namespace qel::ffi {

// Writes `text` to `path` through a temporary file in the same folder that is
// flushed to disk and renamed over the target; a link is resolved first, so
// the file it names is replaced and the link stays. A target that exists but
// is not a regular file (a device, a pipe) is written in place, as it cannot
// be replaced. The error is the system's text ("... (os error N)").
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text);

// The whole file as bytes; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::string& path);

}  // namespace qel::ffi
