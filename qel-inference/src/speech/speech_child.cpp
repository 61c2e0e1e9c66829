// Running one child process of the speech runtime and collecting its output.
#include "qel/base/gcc12_warnings.hpp"

#include "speech/speech_child.hpp"

#include <cerrno>

#include "qel/base/os_error.hpp"
#include "qel/base/process.hpp"

namespace qel::inference::speech_detail {

namespace {

// The operating system's part of a process-layer error ("cannot start `x`:
// Permission denied (os error 13)" gives the text after "`: "); a program that
// is not on PATH reads as the missing file it is.
std::string os_part(const rt::ProcessError& e) {
  const std::string& m = e.message;
  if (auto at = m.find("`: "); at != std::string::npos) return m.substr(at + 3);
  if (e.code == rt::ProcessErrorCode::not_found) return os_error_text(ENOENT);
  return m;
}

}  // namespace

rt::awaitable<std::expected<ChildOutput, std::string>> run_child(std::string program, std::vector<std::string> args,
                                                                 EnvAdditions env) {
  rt::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.stdin_mode = rt::Stdio::inherit;
  cmd.stdout_mode = rt::Stdio::pipe;
  cmd.stderr_mode = rt::Stdio::pipe;
  // An abandoned wait leaves the child running to its end (it is still reaped).
  cmd.kill_on_drop = false;
  auto child = rt::Child::spawn(cmd);
  if (!child) co_return std::unexpected(os_part(child.error()));
  auto out = co_await child->output();
  if (!out) co_return std::unexpected(os_part(out.error()));
  co_return ChildOutput{std::move(out->stdout_text), std::move(out->stderr_text), out->status.code,
                        out->status.signal};
}

}  // namespace qel::inference::speech_detail
