#pragma once
// Replacing the whole content of a file without changing who may write it.
//
// The new content is written to a temporary file in the target's folder,
// flushed and renamed over the target, so that nobody ever sees it truncated
// or half written: where that is safe. Otherwise the file is written in place
// (truncated, then written), as a plain write would do:
//   - the path is opened for writing first, following symbolic links, so what
//     such an open refuses is refused here with its error (a file without
//     write permission: EACCES; a symbolic-link loop: ELOOP; a missing
//     folder: ENOENT; a folder: EISDIR), and a missing file is created
//     (0666 before the file-creation mask);
//   - a file just created, one that is not a regular file, one with other hard
//     links, one whose owner or group the replacement could not keep, and one
//     in a folder where no temporary file can be made or renamed (a read-only
//     folder, a sticky folder of another owner) are written in place;
//   - the replacement keeps the file's permission bits, owner and group.
// A symbolic link stays a link: the file it finally names is the one written.
// Blocks the calling thread; safe to call from any thread.
#include <expected>
#include <string>
#include <string_view>

namespace qel {

// The error is the errno value of the failed call.
std::expected<void, int> replace_file_content(const std::string& path, std::string_view content);

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno value of the failed write.
int write_all(int fd, std::string_view data);

}  // namespace qel
