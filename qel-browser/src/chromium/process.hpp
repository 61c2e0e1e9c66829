#pragma once
// A running Chromium: the child process, its private profile folder and the
// DevTools connection over its pipes.
//
// The browser is reachable only through the pipes this process holds (no
// debugging port), and its profile (cookies, storage) lives in a folder of
// mode 0700 that is removed when the browser has ended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.hpp"
#include "qel/base/process.hpp"
#include "qel/base/rt.hpp"

namespace qel::browser::chromium {

struct LaunchOptions {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  // The browser program; found on PATH (chromium, chromium-browser,
  // google-chrome, google-chrome-stable) when not given.
  std::optional<std::string> executable;
  std::chrono::seconds launch_timeout{20};
};

// Why a launch failed, split as the session reports it.
struct LaunchError {
  enum class Stage { config, launch } stage;
  std::string message;
};

// The first browser program found on PATH, or nullopt.
std::optional<std::string> find_executable();

// The command-line arguments a browser gets (profile folder given).
std::vector<std::string> browser_arguments(const LaunchOptions& options, const std::filesystem::path& profile,
                                           bool as_root);

class Process {
 public:
  // Starts the browser and waits until it answers over the pipe.
  static rt::awaitable<std::expected<std::unique_ptr<Process>, LaunchError>> launch(LaunchOptions options);

  // Ends the browser if shutdown() has not: SIGKILL to its process group now;
  // the profile folder is removed once the browser has been reaped.
  ~Process();

  const std::shared_ptr<cdp::Connection>& connection() const { return conn_; }
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& profile() const { return profile_; }

  // Ends the browser politely, then by force: asks it to close (Browser.close)
  // and waits up to `grace`; then SIGTERM to its process group and up to
  // `grace` more; then SIGKILL. Reaps it and removes the profile folder.
  // Never fails; idempotent.
  rt::awaitable<void> shutdown(rt::Duration grace = std::chrono::seconds(3));

 private:
  Process(rt::Child child, std::filesystem::path profile, std::shared_ptr<cdp::Connection> conn)
      : child_(std::move(child)), profile_(std::move(profile)), conn_(std::move(conn)) {}
  rt::Child child_;
  std::filesystem::path profile_;
  std::shared_ptr<cdp::Connection> conn_;
  bool ended_ = false;
};

}  // namespace qel::browser::chromium
