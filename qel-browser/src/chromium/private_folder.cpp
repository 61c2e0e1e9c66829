// The browser's private folder: where it is made, what its owner line says,
// and the removal of folders whose owner has ended.
#include "chromium/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/user_file.hpp"

namespace qel::browser::chromium {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "qel-chromium-";
constexpr std::size_t kSuffixLength = 6;  // mkdtemp's XXXXXX

// A socket address holds at most 107 bytes of path. The longest socket path
// Chromium makes under its TMPDIR is its singleton socket,
// "/.org.chromium.Chromium.XXXXXX/SingletonSocket" (46 bytes); 50 leaves room
// for other brandings of the same browser.
constexpr std::size_t kSocketPathMax = 107;
constexpr std::size_t kLongestSocketUnderTmp = 50;

const char* const kSubfolders[] = {"profile", "tmp", "home", "run"};

// The executable Chromium (and Chrome) start as their crash handler.
constexpr std::string_view kCrashHandler = "chrome_crashpad_handler";

// The start time of a process (field 22 of /proc/<pid>/stat, in clock ticks
// since boot), or empty when the process does not run (a zombie counts as
// ended: it can no longer use anything).
std::string start_time_of(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> field)) return {};
    if (i == 0 && (field == "Z" || field == "X")) return {};
  }
  return field;
}

// The pid namespace this process sees, e.g. "pid:[4026531836]"; "-" when it
// cannot be read. Pids of another namespace cannot be checked from here.
std::string pid_namespace() {
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  if (n <= 0) return "-";
  return std::string(buf, static_cast<std::size_t>(n));
}

bool is_private_folder_name(std::string_view name) {
  if (name.size() != kPrefix.size() + kSuffixLength || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Writes the owner line of a new folder: this process, its start time and its
// pid namespace.
bool write_owner(const fs::path& root) {
  std::string line = std::to_string(::getpid()) + " " + start_time_of(::getpid()) + " " + pid_namespace() + "\n";
  int fd = ::open((root / "owner").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// The longest owner or browser line the writers make is under 64 bytes; a
// file much larger than that is no such line.
constexpr std::size_t kLineMax = 256;

// A decimal number as the writers write it: digits only, no sign, no leading
// zero (but "0" itself), at most `max`.
std::optional<unsigned long long> plain_number(std::string_view text, unsigned long long max) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The fields of `text` split at single spaces, the last one ended by one
// newline, as the writers write them; nothing when the text is laid out in
// any other way (tabs, several spaces, a field per line, no final newline).
std::optional<std::vector<std::string_view>> written_fields(std::string_view text, std::size_t count) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    auto space = text.find(' ');
    std::string_view field = text.substr(0, space);
    if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
      return std::nullopt;
    }
    out.push_back(field);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

std::optional<pid_t> plain_pid(std::string_view text) {
  auto value = plain_number(text, static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()));
  if (!value || *value == 0) return std::nullopt;
  return static_cast<pid_t>(*value);
}

bool plain_start_time(std::string_view text) {
  return plain_number(text, std::numeric_limits<unsigned long long>::max()).has_value();
}

// The content of the file `name` of the private folder open as `folder`, as
// every user path is read: a regular file only (not a named pipe, whose open
// would wait for a writer for ever), opened without blocking and without
// following a link, and no more than kLineMax bytes of it. Empty when it is
// anything else.
std::string read_folder_line(int folder, const char* name, const std::string& display_path) {
  auto file = open_regular_file_at(folder, name, display_path, /*follow_links=*/false);
  if (!file) return {};
  auto text = file->read_all(kLineMax);
  return text ? std::move(*text) : std::string();
}

// Whether the folder `name` in the open directory `dir` is a private folder of
// this user whose owner has ended. Opened without following symlinks at
// either level, so a link planted in a shared /tmp is never taken for one.
bool owner_has_ended(int dir, const char* name, const std::string& our_namespace) {
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  int folder = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (folder < 0) return false;
  std::string text = read_folder_line(folder, "owner", std::string(name) + "/owner");
  ::close(folder);
  // No owner line (yet), or one this system did not write: not ours to judge.
  auto owner = parse_owner_line(text);
  if (!owner || owner->pid_namespace != our_namespace || our_namespace == "-") return false;
  return start_time_of(owner->pid) != owner->start_time;
}

// The arguments of process `pid` after its argv[0].
std::vector<std::string> own_arguments(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Whether the command line `cmdline` (/proc/<pid>/cmdline) holds `arg` as
// an argument of its own. Chromium's helpers rewrite theirs into one text
// whose arguments are parted by spaces, so a space bounds one too.
bool carries_argument(const std::string& cmdline, const std::string& arg) {
  auto bound = [](char c) { return c == '\0' || c == ' '; };
  for (auto at = cmdline.find(arg); at != std::string::npos; at = cmdline.find(arg, at + 1)) {
    const std::size_t end = at + arg.size();
    if ((at == 0 || bound(cmdline[at - 1])) && (end == cmdline.size() || bound(cmdline[end]))) return true;
  }
  return false;
}

// The live processes of this user, but this one.
std::vector<pid_t> our_processes() {
  std::vector<pid_t> out;
  const pid_t me = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    auto pid = plain_pid(name);
    if (!pid || *pid == me) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    out.push_back(*pid);
  }
  return out;
}

// What is ended of a folder: by what `find` answers for it.
using Finder = std::vector<pid_t> (*)(const fs::path& folder);

// SIGKILL to what `find` answers until it answers nothing (at most 5 s). (A
// function pointer rather than a lambda with captures: GCC 12 destroys such a
// lambda twice when it is written inside a co_await.)
rt::awaitable<void> kill_until_none(Finder find, fs::path folder) {
  for (int i = 0; i < 500; ++i) {
    auto left = find(folder);
    if (left.empty()) co_return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
}

void kill_until_none_now(Finder find, const fs::path& folder) {
  for (int i = 0; i < 500; ++i) {
    auto left = find(folder);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    ::usleep(10000);
  }
}

}  // namespace


std::vector<fs::path> private_folder_bases() {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (p.empty() || !p.is_absolute()) return;
    p = p.lexically_normal();
    if (p.native().size() > 1 && p.native().back() == '/') p = p.parent_path();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) add(fs::absolute(tmp, ec));
  add("/tmp");
  if (const char* run = ::getenv("XDG_RUNTIME_DIR")) add(run);
  return out;
}

bool short_enough_for_sockets(const fs::path& base) {
  // <base>/qel-chromium-XXXXXX/tmp/<socket path>
  const std::size_t folder = base.native().size() + 1 + kPrefix.size() + kSuffixLength + std::string_view("/tmp").size();
  return folder + kLongestSocketUnderTmp <= kSocketPathMax;
}

std::expected<fs::path, std::string> make_private_folder() {
  std::string first_error;
  std::vector<std::string> too_long;
  for (const fs::path& base : private_folder_bases()) {
    if (!short_enough_for_sockets(base)) {
      too_long.push_back(base.string());
      continue;
    }
    std::string templ = (base / (std::string(kPrefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      if (first_error.empty()) first_error = base.string() + ": " + last_os_error_text();
      continue;
    }
    fs::path root(templ);
    bool ok = write_owner(root);
    for (const char* sub : kSubfolders) ok = ok && ::mkdir((root / sub).c_str(), 0700) == 0;
    if (!ok) {
      if (first_error.empty()) first_error = base.string() + ": " + last_os_error_text();
      remove_folder(root);
      continue;
    }
    return root;
  }
  if (first_error.empty()) {
    std::string names;
    for (const auto& t : too_long) names += (names.empty() ? "" : ", ") + t;
    first_error = "no temporary folder has a path short enough for the browser's sockets (" + names + ")";
  }
  return std::unexpected("cannot make a profile folder: " + first_error);
}

std::vector<std::pair<std::string, std::string>> private_environment(const fs::path& root) {
  const fs::path home = root / "home";
  return {
      {"TMPDIR", (root / "tmp").string()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
  };
}

std::vector<fs::path> stale_private_folders_in(const fs::path& base) {
  std::vector<fs::path> out;
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return out;
  }
  const std::string ns = pid_namespace();
  while (const dirent* e = ::readdir(d)) {
    if (is_private_folder_name(e->d_name) && owner_has_ended(dir, e->d_name, ns)) out.push_back(base / e->d_name);
  }
  ::closedir(d);
  return out;
}

std::vector<fs::path> stale_private_folders() {
  std::vector<fs::path> out;
  for (const fs::path& base : private_folder_bases()) {
    auto found = stale_private_folders_in(base);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::optional<OwnerLine> parse_owner_line(std::string_view text) {
  auto fields = written_fields(text, 3);
  if (!fields) return std::nullopt;
  auto pid = plain_pid((*fields)[0]);
  if (!pid || !plain_start_time((*fields)[1])) return std::nullopt;
  return OwnerLine{*pid, std::string((*fields)[1]), std::string((*fields)[2])};
}

std::optional<BrowserLine> parse_browser_line(std::string_view text) {
  auto fields = written_fields(text, 2);
  if (!fields) return std::nullopt;
  auto pgid = plain_pid((*fields)[0]);
  if (!pgid || !plain_start_time((*fields)[1])) return std::nullopt;
  return BrowserLine{*pgid, std::string((*fields)[1])};
}

void write_browser_line(const fs::path& root, pid_t pgid) {
  std::string start = start_time_of(pgid);
  if (start.empty()) return;  // already ended: there is no group to find later
  std::string line = std::to_string(pgid) + " " + start + "\n";
  int fd = ::open((root / "browser").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0 || !ok) ::unlink((root / "browser").c_str());
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = plain_pid(it->path().filename().native());
    if (!pid) continue;
    std::string text = read_proc_file(it->path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') out.push_back(*pid);
  }
  return out;
}

bool is_crash_handler_of(pid_t pid, const fs::path& folder) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  std::string_view exe(buf, static_cast<std::size_t>(n));
  // An executable replaced on disk (a browser upgraded while it ran).
  if (exe.ends_with(" (deleted)")) exe.remove_suffix(std::string_view(" (deleted)").size());
  if (fs::path(exe).filename().native() != kCrashHandler) return false;
  const std::string inside = folder.string() + "/";
  for (const std::string& arg : own_arguments(pid)) {
    // --database=<folder>/home/.config/chromium/Crash Reports, and the like.
    auto eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos && std::string_view(arg).substr(eq + 1).starts_with(inside)) {
      return true;
    }
  }
  return false;
}

std::vector<pid_t> crash_handlers_of(const fs::path& folder) {
  std::vector<pid_t> out;
  for (pid_t pid : our_processes()) {
    if (is_crash_handler_of(pid, folder)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> stale_browser_processes(const fs::path& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dir < 0) return {};
  std::string text = read_folder_line(dir, "browser", (folder / "browser").string());
  ::close(dir);
  auto browser = parse_browser_line(text);
  if (!browser) return {};
  const std::string own = "--user-data-dir=" + (folder / "profile").string();
  std::vector<pid_t> out;
  for (pid_t pid : live_group_members(browser->pgid)) {
    struct stat st{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (carries_argument(read_proc_file("/proc/" + std::to_string(pid) + "/cmdline"), own)) out.push_back(pid);
  }
  return out;
}

rt::awaitable<void> end_crash_handlers_of(fs::path folder) {
  co_await kill_until_none(&crash_handlers_of, std::move(folder));
}

void end_crash_handlers_of_now(const fs::path& folder) { kill_until_none_now(&crash_handlers_of, folder); }

rt::awaitable<void> end_stale_browser(fs::path folder) {
  co_await kill_until_none(&stale_browser_processes, folder);
  co_await end_crash_handlers_of(std::move(folder));
}

// remove_all gives up at the first entry that vanishes under it, which
// happens when another end of the same browser (an exit-time clean-up beside a
// background one, or another process removing the same stale folder) removes
// it too: it is tried again until the folder is gone.
void remove_folder(const fs::path& folder) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!fs::exists(fs::symlink_status(folder, ec)) && !ec) return;
  }
}

}  // namespace qel::browser::chromium
