#pragma once
// Starts a Python test server (a script that prints its port on its first
// line of output) as a child process, and stops it on destruction.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_wait.hpp"

namespace qel::testing {

class PyServer {
 public:
  // script: path of the Python file; args: its further arguments.
  PyServer(const std::string& script, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      std::string py = "python3";
      argv.push_back(py.data());
      std::string s = script;
      argv.push_back(s.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(fds[1]);
    // A server that never says its port fails the test instead of holding it.
    const auto line = read_child_line(fds[0]);
    close(fds[0]);
    if (!line) {
      stop();
      throw std::runtime_error("test server did not start: " + script);
    }
    port_ = std::atoi(line->c_str());
  }
  ~PyServer() { stop(); }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)wait_child(pid_);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// The source tree's root (CTest sets QEL_SOURCE_DIR).
inline std::string source_dir() {
  const char* d = std::getenv("QEL_SOURCE_DIR");
  return d ? d : ".";
}

}  // namespace qel::testing
