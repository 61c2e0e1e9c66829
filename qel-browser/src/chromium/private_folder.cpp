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
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/os_error.hpp"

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

// Whether the folder `name` in the open directory `dir` is a private folder of
// this user whose owner has ended. Opened without following symlinks at
// either level, so a link planted in a shared /tmp is never taken for one.
bool owner_has_ended(int dir, const char* name, const std::string& our_namespace) {
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  int folder = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  int fd = ::openat(folder, "owner", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(folder);
  if (fd < 0) return false;  // no owner line (yet): not ours to judge
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::istringstream line(std::string(buf, static_cast<std::size_t>(n)));
  long pid = 0;
  std::string start, ns, extra;
  if (!(line >> pid >> start >> ns) || (line >> extra) || pid <= 0 || start.empty()) return false;
  if (ns != our_namespace || ns == "-") return false;
  return start_time_of(static_cast<pid_t>(pid)) != start;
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

std::vector<pid_t> processes_using(const fs::path& folder) {
  std::vector<pid_t> out;
  const std::string needle = folder.string() + "/";
  const pid_t me = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == me) continue;
    if (read_proc_file(it->path() / "cmdline").find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

rt::awaitable<void> end_processes_using(fs::path folder) {
  for (int i = 0; i < 500; ++i) {
    auto left = processes_using(folder);
    if (left.empty()) co_return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
}

void end_processes_using_now(const fs::path& folder) {
  for (int i = 0; i < 500; ++i) {
    auto left = processes_using(folder);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    ::usleep(10000);
  }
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
