#include "qel/scheduler/task_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "qel/base/file_lock.hpp"
#include "qel/base/file_replace.hpp"
#include "qel/base/id.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/base/user_file.hpp"

namespace qel::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_scheduler::dream";

// A task file is a few hundred bytes; one beyond this is not a task.
constexpr std::size_t kMaxTaskFileBytes = 16u << 20;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Earlier versions of this store wrote "<id>.json.tmp-<12 hex digits>" and
// held no lock on it, so one whose writer was killed stayed for ever. None
// is a day in the making: those older are removed, when they are this
// user's (another user's file of such a name is not this writer's to take).
void remove_earlier_temporaries(const std::string& dir) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (classify_temporary(name).kind != TemporaryKind::earlier_task_file) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (std::time(nullptr) - st.st_mtime > kDay) ::unlink(it->path().c_str());
  }
}

void sync_dir(const std::string& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

std::expected<std::string, std::string> tasks_dir() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0' && text::is_valid_utf8(h)) {
    home = h;
  } else {
    const uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::unexpected("cannot find the home folder: HOME is not set and the password database has "
                             "no home folder for user id " + std::to_string(uid));
    }
    home = found->pw_dir;
  }
  return (fs::path(home) / ".qel" / "tasks").string();
}

Task make_dream_task() {
  return with_trigger(new_task(kDreamTaskName, "memory.consolidate"), TaskTrigger::interval, "1h");
}

std::vector<Task> TaskStore::load_tasks() const {
  std::vector<Task> tasks;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return tasks;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string file = p.filename().string();
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || file.compare(dot + 1, std::string::npos, "json") != 0) continue;
    // Only a regular file is read: a named pipe or a device under a task's
    // name is passed over without waiting on it, as is a file too large to
    // be a task. A file that does not read as a task is left out, and said
    // so: the user's broken task should not vanish without a word.
    auto read = read_regular_file(p.string(), kMaxTaskFileBytes);
    if (!read) {
      QEL_WARN(kTarget, "skipped a task file that cannot be read", {"path", p.string()},
               {"error", read.error().text});
      continue;
    }
    const std::string text = std::move(*read);
    if (!text::is_valid_utf8(text)) {
      QEL_WARN(kTarget, "skipped a task file that is not UTF-8", {"path", p.string()});
      continue;
    }
    auto task = parse_task(text);
    if (!task) {
      QEL_WARN(kTarget, "skipped a task file that does not read as a task", {"path", p.string()},
               {"error", task.error().to_string()});
      continue;
    }
    tasks.push_back(std::move(*task));
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  return tasks;
}

std::expected<std::string, std::string> TaskStore::save_task(const Task& task) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return std::unexpected("cannot create the task folder " + dir_ + ": " + ec.message());
  // The id names the file: it must stay one plain name inside the folder.
  if (task.id.empty() || task.id.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      task.id.starts_with('.')) {
    return std::unexpected("invalid task id \"" + task.id + "\": it names the task's file in " + dir_);
  }
  const std::string path = (fs::path(dir_) / (task.id + ".json")).string();
  const std::string text = json::to_string_pretty(task);

  // Written whole to a temporary file beside the target, synced, and moved to
  // its name only when nothing has it. The temporary is locked while its
  // writer lives: one that a killed writer left goes with a later write.
  if (auto made = create_file_content(path, text); !made) {
    const int err = made.error().errnum;
    return std::unexpected("cannot write " + path + ": " + (err == EEXIST ? "task file already exists" : errno_text(err)));
  }
  sync_dir(dir_);
  return path;
}

bool TaskStore::ensure_dream_task() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    QEL_WARN(kTarget, "failed to create dream task: cannot create the task folder " + dir_ + ": " + ec.message());
    return false;
  }
  const std::string lock_path = (fs::path(dir_) / ".lock").string();
  if (struct stat st {}; ::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    QEL_WARN(kTarget, "failed to create dream task: cannot open " + lock_path + ": not a regular file (" +
                         std::string(file_kind_name(st.st_mode)) + ")");
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  auto lock = FileLock::acquire(lock_path, start + lock_wait_);
  if (!lock) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    QEL_WARN(kTarget, "failed to create dream task: " + (lock.error() == ETIMEDOUT
                                                             ? lock_busy_text(lock_path, waited)
                                                             : "cannot lock " + lock_path + ": " + errno_text(lock.error())));
    return false;
  }
  remove_earlier_temporaries(dir_);
  for (const Task& t : load_tasks()) {
    if (t.name == kDreamTaskName) return false;
  }
  auto saved = save_task(make_dream_task());
  if (!saved) {
    QEL_WARN(kTarget, "failed to create dream task: " + saved.error());
    return false;
  }
  QEL_INFO(kTarget, "created dream task (1h interval)", {"path", json::quote(*saved)});
  return true;
}

}  // namespace qel::scheduler
