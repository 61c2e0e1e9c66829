#pragma once
// Replacing the whole content of a file without changing who may write it.
//
// The new content is written to a temporary file in the target's folder,
// flushed and renamed over the target (or to its name, for a file that does
// not exist yet), so that nobody ever sees it truncated or half written:
// where that is safe. Otherwise the file is written in place, as a plain
// write would do, except that a failed write leaves what was there:
//   - the path is opened for writing first, following symbolic links, so what
//     such an open refuses is refused here with its error (a file without
//     write permission: EACCES; a symbolic-link loop: ELOOP; a missing
//     folder: ENOENT; a folder: EISDIR), and a missing file is created
//     (0666 before the file-creation mask) by the rename; the open never
//     waits, and a named pipe (which would wait for a reader), a socket and
//     a block device are refused;
//   - a character device (/dev/null), a file with other hard links, one whose
//     owner or group the replacement could not keep, a dangling symbolic
//     link, and one in a folder where no temporary file can be made or
//     renamed (a read-only folder, a sticky folder of another owner) are
//     written in place;
//   - the replacement keeps the file's permission bits, owner and group.
// A write in place is not atomic. The in-place writes of one file wait for
// each other (a write lock on the file, held from before the write reads what
// it keeps until its end; at most 10 s, then FileFault::lock_busy (ETIMEDOUT)
// with the text "another writer held the lock for the whole 10000 ms this call
// waited; try again"). The space for the new content is allocated before the
// first byte changes, the new content is written over the old from the start
// (and flushed, with `sync`) and the file is cut to its length last; a write
// that fails before the cut (a full disk, an I/O error, a failed flush) writes
// back the old bytes it overwrote, kept in memory for this (no more than the
// new content's length; unless the writer may not read the file), and cuts the
// file to its old length; a flush that fails after the cut leaves the new
// content. A writer killed before its first byte leaves the file as it was;
// killed after it, the file (and every hard link of it) holds the new
// content's beginning and whatever of the old content lies beyond it.
// The temporary file is ".{name}.tmp-locked-{id}" (where that is too long for
// the file system, one with only as much of the name as makes it no longer
// than the target's), and its writer holds an exclusive flock on it until the
// rename. A writer killed before the rename leaves it behind; a later write in
// the folder removes the temporaries that nobody holds (a process sweeps a folder at its first write there and at
// most every ten minutes after, so a write costs the same in a full folder),
// and never one that a live writer holds, whichever process or container
// (pid namespace) that writer runs in, nor one of another user (unless the file it was made
// for, beside it, is that user's: a writer that keeps another user's file as
// theirs hands its temporary to that user). An empty one
// (its writer was killed before the first byte) stays for an hour, as it may
// be a writer's that has not locked it yet. A child forked during a write
// keeps none of its locks, and does not keep the temporary or the written
// file open: a fork waits for a write's open or close of one of them (for
// an open, two seconds at most: only a child forked while an open has
// waited longer, as on a stuck network file system, keeps an unused copy,
// without the locks, until its exec or end).
// A symbolic link stays a link: the file it finally names is the one written.
// Blocks the calling thread; safe to call from any thread.
//
// Files that the system itself rewrites often (statistics after every call,
// the model list) take options: a missing file gets a mode of their own,
// and the rewrite may skip the flush to disk and
// leave the replaced file to be freed off the writer's thread. Writers in
// several processes that read and rewrite such a file as one step hold a
// qel::FileLock (file_lock.hpp) around it.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/user_file.hpp"

namespace qel {

struct ReplaceOptions {
  // Flush the new content to disk before the rename, so that a crash of the
  // system leaves the old content or the new. Without it readers still see
  // one or the other whole, but a crash may lose the last rewrite. A write in
  // place is flushed before it returns only with this set (a crash during it
  // may leave a mix either way); without it, it is not flushed at all.
  bool sync = true;
  // A missing file is created with exactly this mode. Without it a missing
  // file has 0666 before the file-creation mask, as any new file.
  std::optional<mode_t> new_file_mode;
  // The replaced file is freed when its last descriptor closes, and freeing
  // may wait for the disk (a file system that discards freed blocks does it
  // synchronously). With this, the writer's descriptor of it stays open
  // across the rename and is closed by one of a few closing threads, which
  // moves that wait off the writer. Each process has its own closing threads:
  // a child made by fork() closes its copies of what still waits for the
  // parent's, and where no thread can be started the writer closes its own.
  bool close_replaced_later = false;
};

// The error names `path` and carries the errno value of the failed call; a
// target that is not a file to write (a named pipe, a socket, a block
// device) is refused at once with FileFault::not_regular (EINVAL) rather than
// waited on, as open_for_writing (user_file.hpp) refuses it; a path that
// check_not_temporary_name (below) refuses is refused with its error.
std::expected<void, FileError> replace_file_content(const std::string& path, std::string_view content,
                                                    const ReplaceOptions& options = {});

// Writes a new file whole: the content goes to a temporary file as above,
// flushed to disk, and is moved to `path` only when nothing has that name
// (EEXIST otherwise, and what is there is left as it is). The new file has
// 0666 before the file-creation mask. Every failure is FileFault::os with
// the errno value of the failed call, but for check_not_temporary_name's.
std::expected<void, FileError> create_file_content(const std::string& path, std::string_view content);

// The names that a sweep takes for a killed writer's temporary, {id} being
// 12 lowercase hex digits and {x} the name of the file it was made for.
enum class TemporaryKind {
  none,               // no temporary's name
  locked,             // ".{x}.tmp-locked-{id}": removed once its writer's lock is gone
  earlier,            // an earlier writer's ".{x}.tmp-{pid}-{id}" or ".{x}.tmp-{id}": removed a day old
                      // by a write of {x}
  earlier_task_file,  // the task store's earlier "{x}.json.tmp-{id}": removed a day old by the task
                      // store, in its own folder
};
// Only the task store removes the last kind, and only in its own folder, yet
// a writer refuses it in every folder: one written into the task folder would
// go, and a writer cannot tell which folder that is (it follows HOME, which
// the process that writes need not share with the one that sweeps).

struct TemporaryName {
  TemporaryKind kind = TemporaryKind::none;
  std::string_view target;  // {x}, within the name classified
};

TemporaryName classify_temporary(std::string_view name);

// A file of such a name would be removed by a later write in its folder, so
// every writer that makes or writes a file at a path it is given checks the
// path first and writes nothing when refused: the path's last name, or the
// name of the file its symbolic links lead to (the one a dangling link would
// make), is of a temporary's form. The error is FileFault::temporary_name
// (EINVAL) with the text "the name has the form of this system's temporary
// files, which a later write in the same folder removes; choose another
// name", or, for a name reached through links, "it leads to '{name}', a name
// of the form of this system's temporary files, ...".
std::expected<void, FileError> check_not_temporary_name(const std::string& path);

// For tests: the next write in each folder sweeps it again, as the first
// write of a new process would.
void forget_swept_folders();

// For tests: while held, the closing threads close nothing, so replaced
// files stay open in this process (as behind a slow disk) until released.
void hold_closing_threads(bool held);

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno value of the failed write.
int write_all(int fd, std::string_view data);

}  // namespace qel
