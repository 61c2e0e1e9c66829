#pragma once
// Child processes on the shared runtime: start a program with pipes, read and
// write them as Asio stream descriptors while the child runs, wait for its exit
// status asynchronously, end it politely or by force.
//
// Guarantees:
// - No zombies. Every child is watched from the moment it starts and reaped as
//   soon as it exits, whether or not anyone waits for it and also after its
//   Child handle is dropped.
// - No descriptor leaks. The child receives exactly its standard streams and
//   the extra pipes asked for; every other descriptor of this process is closed
//   before the program runs (whatever its close-on-exec flag says).
// - Parent death. By default the child gets SIGKILL when this process dies.
//   Children are started from one long-lived thread of this layer, so the
//   signal follows the process, not whichever thread asked for the child.
// - Signals. The child starts with an empty signal mask and default signal
//   dispositions (SIGPIPE included, which hosts such as Python ignore).
//
// Typical use (inside a coroutine):
//   rt::Command cmd{.program = "sort", .stdin_mode = rt::Stdio::pipe,
//                   .stdout_mode = rt::Stdio::pipe};
//   auto child = rt::Child::spawn(cmd);               // expected<Child, ProcessError>
//   auto out = co_await child->output("b\na\n");      // writes, reads, waits
//   // out->status.success(), out->stdout_text == "a\nb\n"
//
// Thread safety: a Child may be used from one coroutine at a time, except
// wait(), try_wait(), signal() and pid(), which any thread may call at once.
// A pipe (stream descriptor) belongs to whoever took it.
#include <sys/types.h>

#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "qel/base/rt.hpp"

namespace qel::rt {

// What one of the child's standard streams is connected to.
enum class Stdio {
  inherit,  // this process's own stream
  null,     // /dev/null
  pipe,     // a pipe whose other end this process holds (take_stdin() etc.)
};

// An extra pipe given to the child at a fixed descriptor number (3 or above).
struct ExtraPipe {
  enum class Direction {
    to_child,    // the child reads from child_fd; this process writes
    from_child,  // the child writes to child_fd; this process reads
  };
  int child_fd = 3;
  Direction direction = Direction::to_child;
};

// How to start a child. Only `program` is required.
struct Command {
  // A path (anything with a '/'), or a name looked up in the PATH of the
  // child's environment (this process's PATH when the child has none).
  std::string program;
  std::vector<std::string> args;  // arguments after argv[0]
  std::optional<std::string> arg0;  // argv[0]; default: `program` as given

  // The environment: this process's own (or none with clear_env), then the
  // names in env_remove taken out, then the pairs in env set (a later pair
  // wins over an earlier one of the same name).
  bool clear_env = false;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env;

  std::optional<std::filesystem::path> cwd;  // default: this process's

  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  std::vector<ExtraPipe> extra_pipes;

  // The child leads a process group of its own (its id is the child's pid), so
  // that signal_group() reaches the helpers it starts.
  bool new_process_group = true;
  // With new_process_group: when the child exits, whatever is left in its
  // process group gets SIGKILL before the child is reaped.
  bool end_group_with_leader = false;
  // Sent to the child when this process dies; 0 for none.
  int parent_death_signal = SIGKILL;
  // Dropping the Child of a running child sends it (its group, with
  // new_process_group) SIGKILL.
  bool kill_on_drop = false;
};

enum class ProcessErrorCode {
  not_found,     // the program was not found, or is not executable
  spawn_failed,  // the child could not be created or the program not started
  io_failed,     // reading or writing a pipe failed
  runtime,       // the shared runtime could not be used
};

struct ProcessError {
  ProcessErrorCode code;
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // the exit code when it exited normally, else -1
  int signal = 0;   // the signal that ended it, else 0
  bool success() const noexcept { return signal == 0 && code == 0; }
  bool exited() const noexcept { return signal == 0 && code >= 0; }
  // "exit status 3", "signal 9 (SIGKILL)", "unknown status" (reaped elsewhere).
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What output() collects.
struct Output {
  ExitStatus status;
  std::string stdout_text;  // empty unless stdout was a pipe
  std::string stderr_text;  // empty unless stderr was a pipe
};

using PipeStream = boost::asio::posix::stream_descriptor;

namespace detail {
struct ChildState;
}

class Child {
 public:
  // Starts the child. Callable from any thread; blocks only while the child is
  // created. Fails with not_found when the program cannot be found or run, and
  // spawn_failed for every other failure to start it (bad cwd, no resources).
  static std::expected<Child, ProcessError> spawn(const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes not taken; the child is still reaped when it exits (and
  // killed first with kill_on_drop).
  ~Child();

  pid_t pid() const noexcept;

  // This process's ends of the pipes, on the runtime's io executor (usable
  // from any coroutine). Each is handed out once; later calls and streams
  // that are not pipes answer nullopt. Closing stdin (dropping its stream)
  // is how the child sees the end of its input.
  std::optional<PipeStream> take_stdin();
  std::optional<PipeStream> take_stdout();
  std::optional<PipeStream> take_stderr();
  std::optional<PipeStream> take_pipe(int child_fd);

  // Waits until the child has exited and been reaped. Any number of waiters;
  // after the exit every call answers at once. Cancellable (the child runs on).
  awaitable<ExitStatus> wait() const;
  // The status when the child has been reaped, else nullopt; never blocks.
  std::optional<ExitStatus> try_wait() const;

  // Sends `sig` to the child (to its whole process group with signal_group).
  // False once the child has been reaped (nothing is sent then).
  bool signal(int sig) const;
  bool signal_group(int sig) const;

  // Ends the child: SIGTERM, then SIGKILL when it has not exited after
  // `grace`; both go to the whole process group when the child leads one.
  // Answers the exit status once the child is reaped.
  awaitable<ExitStatus> terminate(Duration grace) const;

  // Writes `input` to stdin (then closes it), reads stdout and stderr to
  // their ends, all at once, and waits for the exit. Streams already taken
  // are left alone. A child that closes its stdin early is no error.
  awaitable<std::expected<Output, ProcessError>> output(std::string input = {});

 private:
  explicit Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// Reads `stream` until the end of file.
awaitable<std::expected<std::string, ProcessError>> read_to_end(PipeStream& stream);
// Writes all of `data` to `stream`.
awaitable<std::expected<void, ProcessError>> write_all(PipeStream& stream, std::string_view data);

// The contents of a small file such as a /proc entry, read with plain system
// calls; empty when it cannot be opened. A process that ends meanwhile only
// cuts the read short: nothing throws.
std::string read_proc_file(const std::string& path);

}  // namespace qel::rt
