#pragma once
// The browser's private folder: one folder of mode 0700 that holds
// everything the browser writes, so that removing it leaves nothing behind.
//
//   <base>/qel-chromium-XXXXXX/
//     owner     "<pid> <start time> <pid namespace>" of the process that made it
//     browser   "<process group> <start time>" of the browser started in it
//     profile/  the browser's user-data folder
//     tmp/      its TMPDIR (Chromium's org.chromium.Chromium.* folders, sockets)
//     home/     its HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
//               XDG_STATE_HOME (crash databases, dconf, NSS, fonts cache)
//     run/      its XDG_RUNTIME_DIR
//
// <base> is the user's TMPDIR when the browser's socket paths fit under it,
// else /tmp, else XDG_RUNTIME_DIR. The owner line lets a later launch, in any
// process, remove the folders whose owner has ended without removing them
// (killed by SIGKILL, or ended by _exit, so no exit hook ran). Both lines are
// single spaces between the fields and one final newline.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// differs). Folders without an owner line as this system writes it (a
// regular file, not a link; see parse_owner_line) are left alone.
std::vector<std::filesystem::path> stale_private_folders();
std::vector<std::filesystem::path> stale_private_folders_in(const std::filesystem::path& base);

// An owner line: "<pid> <start time> <pid namespace>\n" exactly as written,
// the pid a positive pid_t and the start time a plain decimal number (no
// sign, no leading zero), the fields parted by one space each. Anything else
// (tabs, a field per line, a pid out of range) is no owner line.
struct OwnerLine {
  pid_t pid = 0;
  std::string start_time;
  std::string pid_namespace;
};
std::optional<OwnerLine> parse_owner_line(std::string_view text);

// A browser line: "<process group> <start time of its leader>\n", by the same
// rules.
struct BrowserLine {
  pid_t pgid = 0;
  std::string start_time;
};
std::optional<BrowserLine> parse_browser_line(std::string_view text);

// Writes the browser line of the private folder `root` for the browser that
// leads process group `pgid` (nothing when it has already ended). Without
// it, a later sweep ends the folder's crash handlers only.
void write_browser_line(const std::filesystem::path& root, pid_t pgid);

// The live (not zombie) processes of process group `pgid`.
std::vector<pid_t> live_group_members(pid_t pgid);

// What ending a browser ends besides its process group: the crash handlers
// it started, which leave the group (they daemonise). One is recognised by
// what it is: a process of this user whose executable is Chromium's crash
// handler and one of whose own options names a path inside `folder`
// (--database=<folder>/home/...). A process that merely names the folder in
// its command line is never one.
bool is_crash_handler_of(pid_t pid, const std::filesystem::path& folder);
std::vector<pid_t> crash_handlers_of(const std::filesystem::path& folder);

// SIGKILL to the crash handlers of `folder` until none is left (at most 5 s).
rt::awaitable<void> end_crash_handlers_of(std::filesystem::path folder);
// The same, blocking the calling thread (for exit-time clean-up).
void end_crash_handlers_of_now(const std::filesystem::path& folder);

// The processes of the browser of a stale folder that still live: members of
// the process group its browser line names that carry the folder's own
// --user-data-dir argument (a group id may have been reused since; the
// browser's helpers, which rewrite their command line into one text, carry it
// as a word of that text), and nothing when the folder has no browser line.
std::vector<pid_t> stale_browser_processes(const std::filesystem::path& folder);

// Ends what is left of the browser of a stale folder: its processes, then
// its crash handlers (each at most 5 s).
rt::awaitable<void> end_stale_browser(std::filesystem::path folder);

// Removes the folder and everything in it, without following symlinks.
void remove_folder(const std::filesystem::path& folder);

using rt::read_proc_file;

}  // namespace qel::browser::chromium
