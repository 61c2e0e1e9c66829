#pragma once
// What the browser tests share: the page server on 127.0.0.1, a coroutine
// runner, and views of /proc.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>

#include "qel/base/process.hpp"
#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/base/rt.hpp"

namespace qel::browser::testing {

using namespace std::chrono_literals;
using qel::rt::read_proc_file;

// Runs the work to its end; work that has not ended after 5 minutes (a
// browser that stopped answering) is stopped and fails the test.
template <class T>
T run(rt::awaitable<T> work) {
  auto r = rt::testing::block_on_within(std::move(work), std::chrono::minutes(5));
  if (!r) throw std::runtime_error("block_on failed: " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline std::string source_dir() {
  const char* d = std::getenv("QEL_SOURCE_DIR");
  return d ? d : ".";
}

// tests/fixture_server.py, started as a child; stopped with the object.
class PageServer {
 public:
  PageServer() {
    rt::Command cmd;
    cmd.program = "python3";
    cmd.args = {source_dir() + "/qel-browser/tests/fixture_server.py"};
    cmd.stdout_mode = rt::Stdio::pipe;
    cmd.kill_on_drop = true;
    auto child = rt::Child::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    auto out = child_->take_stdout();
    std::string line = run([&]() -> rt::awaitable<std::string> {
      std::string got;
      char c;
      while (got.find('\n') == std::string::npos) {
        boost::system::error_code ec;
        std::size_t n = co_await out->async_read_some(boost::asio::buffer(&c, 1),
                                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) break;
        got.append(&c, n);
      }
      co_return got;
    }());
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("page server did not start");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<rt::Child> child_;
  int port_ = 0;
};


// Processes in process group `pgid` that are alive (not zombies).
inline std::vector<pid_t> live_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string text = read_proc_file(e.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    long ppid, pgrp;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Processes whose command line mentions `needle` (a profile folder).
inline std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string text = read_proc_file(e.path() / "cmdline");
    if (text.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Polls `done` every 20 ms for at most 60 s (a guard against hanging, not a
// measure): true once it holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace qel::browser::testing
