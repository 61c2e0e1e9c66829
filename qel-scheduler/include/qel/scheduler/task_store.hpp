#pragma once
// The task store: one pretty-printed JSON file per task, `<id>.json`, in the
// user's task folder (~/.qel/tasks), and the memory-consolidation task
// "qel-dream" that it makes sure exists.
//
// Files are never written in place: a task file is written to a temporary
// file in the folder, synced, and moved to its name only if no file has that
// name (qel::create_file_content), so a reader never sees half a task and a
// new task never replaces another's file; the temporary of a writer killed
// before the move goes with a later write in the folder. The check-and-create
// of the consolidation task holds the lock on the folder's ".lock" file
// (qel::FileLock: never kept by a forked child), so concurrent callers, in one
// process or several, create it once; a caller waits for it at most
// kTaskLockWait. Blocks the calling thread.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "qel/scheduler/task.hpp"

namespace qel::scheduler {

inline constexpr const char* kDreamTaskName = "qel-dream";

// How long ensure_dream_task waits for the folder's lock.
inline constexpr std::chrono::milliseconds kTaskLockWait{10000};

// The task folder: $HOME/.qel/tasks. An unset or empty HOME (or one that is no
// UTF-8 text) is replaced by the home folder of the password database; with
// neither, an error text (never a shared fallback folder).
std::expected<std::string, std::string> tasks_dir();

// The consolidation task: "qel-dream", prompt "memory.consolidate", every hour.
Task make_dream_task();

class TaskStore {
 public:
  explicit TaskStore(std::string dir, std::chrono::milliseconds lock_wait = kTaskLockWait)
      : dir_(std::move(dir)), lock_wait_(lock_wait) {}
  const std::string& dir() const { return dir_; }

  // Every `*.json` file of the folder that reads as a task, earliest
  // created_at first (stable in listing order). What cannot be read is left
  // out; a missing folder is an empty store.
  std::vector<Task> load_tasks() const;

  // Writes a new task file (creating the folder and its parents) and returns
  // its path; fails with the system's error text, and with "task file ...
  // already exists" when a file of that name is there (it is left as it is).
  std::expected<std::string, std::string> save_task(const Task& task) const;

  // Creates and saves the consolidation task unless a stored task is named
  // "qel-dream"; true when it created one. Failures are logged (WARN) and
  // give false; so does a lock that another process held for the whole wait.
  // Temporaries that earlier versions of the store left ("<id>.json.tmp-<hex>",
  // unlocked) are removed once a day old.
  bool ensure_dream_task() const;

 private:
  std::string dir_;
  std::chrono::milliseconds lock_wait_;
};

}  // namespace qel::scheduler
