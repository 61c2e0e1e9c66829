#pragma once
// Writing and reading the memory file.
#include <expected>
#include <string>
#include <string_view>

namespace qel::ffi {

// Why a memory file was not read or written: the errno value and the
// system's text ("No such file or directory (os error 2)").
struct FileFailure {
  int errnum = 0;
  std::string text;
};

// Writes `text` as the whole content of `path` with qel::replace_file_content:
// a rename where that is safe, otherwise an in-place write, so the file's own
// permissions, owner, links and symbolic links are kept and whatever opening
// it for writing refuses is refused; so is a named pipe or a socket, which
// would wait for a reader (EINVAL, a text naming the path). Blocks: call it
// without the interpreter lock.
std::expected<void, FileFailure> replace_file(const std::string& path, std::string_view text);

// The whole file as bytes. Opened without blocking: a named pipe, a device
// or a socket is refused before anything is read (EINVAL). Blocks: call it
// without the interpreter lock.
std::expected<std::string, FileFailure> read_file(const std::string& path);

}  // namespace qel::ffi
