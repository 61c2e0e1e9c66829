#pragma once
// The files the engine keeps for itself: the model list (models.json), the
// statistics files of the models folder (outcome_profiles.json,
// key_pool_stats.json), and the hub cache's references.
//
// Each is rewritten whole by qel::replace_file_content, so it keeps its mode,
// owner and symbolic links; a new one in the user's home is made with mode
// 0600, in folders the engine makes with mode 0700. Writers in several
// processes (and several engines of one process) read and rewrite a file
// under the lock "<file>.lock" (qel::FileLock). Every error names the path it
// concerns.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qel/base/file_lock.hpp"
#include "qel/base/rt.hpp"

namespace qel::inference {

// "'<path>': <the system's text>", e.g. "'/h/.qel/models.json': Is a
// directory (os error 21)".
std::string path_error(const std::filesystem::path& path, int errnum);

// Creates `dir` and every missing folder above it, each with mode 0700 (the
// file-creation mask may only take more away). Folders that exist are left
// as they are.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& dir);

// The whole content of a regular file (qel::read_regular_file: anything else
// in its place is refused without blocking).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Waits as long as it takes for the lock at `lock_path` (a lock file itself,
// not the file it guards); blocks the calling thread.
std::expected<FileLock, std::string> wait_for_lock(const std::filesystem::path& lock_path);

// The name of the download lock of the model name `name` in the lock folder:
// "<name>.lock" while that fits a file name's 255 bytes (processes of the
// same build share these with this one), else ".<prefix>-<sha256>.lock", with
// as much of the name as fits (cut on a character boundary) and the SHA-256
// of the whole name in hex, so two long names never share a lock. The leading
// "." keeps these apart from every plain one: no model name starts with ".".
std::string download_lock_name(std::string_view name);

// Waits for the lock download_lock_name(name) in the lock folder ".locks" of `folder`
// (made when missing, mode 0700): as long as it takes, or at most `wait`,
// after which a lock still held is an error naming it and the time waited
// (`on_wait` is then called first, once, when another holds the lock). A
// wait that is the last part of a call's longer one counts from
// `waiting_since`, when the call began to wait: it ends `wait` after that,
// and the error tells the whole time the call waited. The
// lock folder is opened without following a link: a link or a file in its
// place is refused with an error saying so, and the lock files never land
// anywhere else. A lock file may be removed (remove_download_lock_file): the
// lock returned is always on the file at the path, taken afresh when the one
// first opened was removed meanwhile. A wait with a limit tries again after
// short sleeps (at most 20 ms apart), showing meanwhile that it waits.
std::expected<FileLock, std::string> wait_for_lock_in_lock_folder(
    const std::filesystem::path& folder, const std::string& name,
    std::optional<std::chrono::milliseconds> wait = std::nullopt, const std::function<void()>& on_wait = {},
    std::optional<std::chrono::steady_clock::time_point> waiting_since = std::nullopt);

// Removes the lock file of `name` from the lock folder of `folder`, by a
// holder of that lock (wait_for_lock_in_lock_folder), so the lock files of
// names no model has any more do not pile up; left in place while another
// waits for it. Whoever opened it before takes the lock again on the file
// made anew at the path.
void remove_download_lock_file(const std::filesystem::path& folder, const std::string& name) noexcept;

// Removes the lock files in the lock folder of `folder` other than `kept`
// (the lock file names of the models listed now) that no one holds or waits
// for at this moment: those of names that a killed call left behind, which
// no call removes otherwise. Taken as remove_download_lock_file would, so a
// process that opened one meanwhile takes its lock again on a new file.
void remove_unused_lock_files(const std::filesystem::path& folder, const std::set<std::string>& kept) noexcept;

// Whether a model name is the name of something the runtime keeps in the
// models folder itself, so that a model folder of that name would be one of
// them: the statistics files (outcome_profiles.json, key_pool_stats.json)
// with their locks and set-aside copies, benchmark_priors.json, models.json
// (kept there when the models folder has no parent), and every hidden name
// (the download locks' folder ".locks", temporary files). ASCII case is
// ignored, as a case-blind file system would.
bool is_runtime_file_name(std::string_view name) noexcept;

// Whether a model name can be its folder's name in the models folder: one
// path part that stays inside (not empty, ".", "..", no "/", "\\" or control
// character) and none of the runtime's own files. A pull refuses any other
// name, so a rename moves no files to one.
bool is_model_folder_name(std::string_view name) noexcept;

// The lock for a read and rewrite of `path`, waited for at most `wait`
// without blocking the thread: a busy lock is tried again after short sleeps
// on the runtime's timers, so a cancellation (Ctrl-C) ends the wait at once.
// Nothing when another holder kept it for the whole wait.
rt::awaitable<std::expected<std::optional<FileLock>, std::string>> lock_for_rewrite(const std::filesystem::path& path,
                                                                                     std::chrono::milliseconds wait);

// The same, blocking the calling thread for at most `wait` and waiting in
// turn with the other writers (FileLock::acquire), so that one rewriting in
// a loop cannot keep the lock from it; a lock still busy then is an error
// that says how long this call waited. Counted from `waiting_since`, when
// given, as wait_for_lock_in_lock_folder does.
std::expected<FileLock, std::string> lock_for_rewrite_now(
    const std::filesystem::path& path, std::chrono::milliseconds wait,
    std::optional<std::chrono::steady_clock::time_point> waiting_since = std::nullopt);

// Rewrites a statistics file: a rename (readers see the old text or the new
// one whole) without a flush to disk, as it is rewritten after every call,
// the replaced file freed on the closing threads.
std::expected<void, std::string> write_stats_file(const std::filesystem::path& path, std::string_view text);

// Rewrites a file of a shared cache under its lock, flushed to disk first;
// a new one has mode 0644, as the cache's other files.
std::expected<void, std::string> write_cache_file(const std::filesystem::path& path, std::string_view text);

// Renames a file that cannot be read to "<name>.unreadable-<seconds since
// the epoch>" beside it (".<n>" added while that name is taken), so that a
// rewrite does not destroy it. The new path.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path);

}  // namespace qel::inference
