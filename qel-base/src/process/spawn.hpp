#pragma once
// Starting a child process (the part of process.hpp that touches fork/exec).
#include <sys/types.h>

#include <expected>
#include <utility>
#include <vector>

#include "qel/base/process.hpp"

namespace qel::rt::detail {

// A started child and this process's ends of its pipes (-1 where none);
// every descriptor here is close-on-exec and non-blocking.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<std::pair<int, int>> extra_fds;  // (child's number, our descriptor)
};

// Creates the child as `cmd` describes. On failure nothing is left behind: no
// descriptor stays open, and a child that could not run its program is reaped.
std::expected<Spawned, ProcessError> spawn_process(const Command& cmd);

}  // namespace qel::rt::detail
