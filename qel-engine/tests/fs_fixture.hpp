#pragma once
// Real file trees in temporary folders for the file-tool tests, and a way to
// run a piece of a test as an unprivileged user (the tests run as root, which
// no permission bit stops).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../../qel-base/tests/test_wait.hpp"

namespace qel::engine::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  explicit TempTree(const std::string& name) {
    root_ = fs::path(::testing::TempDir()) /
            ("qel_engine_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
  }
  ~TempTree() {
    std::error_code ec;
    // Locked folders must be opened up again before they can be removed.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  // Writes a file (creating its folders) and returns its path.
  std::string file(const std::string& rel, const std::string& content) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path root_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `body` in a child process as the user and group "nobody" (65534) and
// returns the text it produced; "<child failed>" when it could not run.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid < 0) return "<child failed>";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "<child failed>";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) out = body();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  auto out = qel::testing::read_child_output(fds[0]);
  ::close(fds[0]);
  if (!out.complete) ::kill(pid, SIGKILL);
  if (!qel::testing::wait_child(pid) || !out.complete) return "<child did not finish>";
  return out.text;
}

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

}  // namespace qel::engine::testing
