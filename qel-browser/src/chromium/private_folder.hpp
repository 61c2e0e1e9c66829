#pragma once
// The browser's private folder: one folder of mode 0700 that holds
// everything the browser writes, so that removing it leaves nothing behind.
//
//   <base>/qel-chromium-XXXXXX/
//     owner     "<pid> <start time> <pid namespace>" of the process that made it
//     profile/  the browser's user-data folder
//     tmp/      its TMPDIR (Chromium's org.chromium.Chromium.* folders, sockets)
//     home/     its HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
//               XDG_STATE_HOME (crash databases, dconf, NSS, fonts cache)
//     run/      its XDG_RUNTIME_DIR
//
// <base> is the user's TMPDIR when the browser's socket paths fit under it,
// else /tmp, else XDG_RUNTIME_DIR. The owner line lets a later launch, in any
// process, remove the folders whose owner has ended without removing them
// (killed by SIGKILL, or ended by _exit, so no exit hook ran).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/process.hpp"
#include "qel/base/rt.hpp"

namespace qel::browser::chromium {

// The folders a private folder may be made in, in order of preference,
// without duplicates: the user's TMPDIR (as the standard library reads it),
// /tmp, and XDG_RUNTIME_DIR when it is an absolute path.
std::vector<std::filesystem::path> private_folder_bases();

// True when a private folder made in `base` keeps every socket path the
// browser makes under its tmp/ within the 107 bytes of a socket address.
bool short_enough_for_sockets(const std::filesystem::path& base);

// Makes a new private folder, with its owner line and its subfolders, in the
// first base that is short enough and writable.
std::expected<std::filesystem::path, std::string> make_private_folder();

// The environment a browser gets for the private folder `root`: TMPDIR, HOME,
// the XDG folders.
std::vector<std::pair<std::string, std::string>> private_environment(const std::filesystem::path& root);

// The private folders, in every base, whose owner process has ended: only
// directories (not symlinks) named qel-chromium-XXXXXX, owned by this user,
// whose owner line names a process of this pid namespace that no longer
// runs (a pid now used by another process counts as ended: its start time
// differs). Folders without a readable owner line are left alone.
std::vector<std::filesystem::path> stale_private_folders();
std::vector<std::filesystem::path> stale_private_folders_in(const std::filesystem::path& base);

// Live processes of this user whose command line names a path inside
// `folder`: the browser's own processes, also those that left its process
// group (Chromium's crash handler daemonises).
std::vector<pid_t> processes_using(const std::filesystem::path& folder);

// SIGKILL to every process using `folder` until none is left (at most 5 s).
rt::awaitable<void> end_processes_using(std::filesystem::path folder);
// The same, blocking the calling thread (for exit-time clean-up).
void end_processes_using_now(const std::filesystem::path& folder);

// Removes the folder and everything in it, without following symlinks.
void remove_folder(const std::filesystem::path& folder);

using rt::read_proc_file;

}  // namespace qel::browser::chromium
