// replace_file_content: the rename where it is safe, otherwise what a plain
// in-place write would do. The permission cases run in a forked child that
// has become the unprivileged user "nobody", since the tests run as root.
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/file_replace.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The errno of replace_file_content (0 on success), run as `nobody` when
// asked to and the tests run as root.
int replace_as(bool as_nobody, const fs::path& path, const std::string& content) {
  if (!as_nobody) {
    auto r = qel::replace_file_content(path.string(), content);
    return r ? 0 : r.error().errnum;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(250);
    auto r = qel::replace_file_content(path.string(), content);
    ::_exit(r ? 0 : (r.error().errnum & 0xff));
  }
  const auto status = qel::testing::wait_child(pid);
  if (!status) ADD_FAILURE() << "the child did not end within the limit: killed";
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 251;
}

class FileReplace : public ::testing::Test {
 protected:
  // Open to the unprivileged child as well.
  void SetUp() override { fs::permissions(dir_, fs::perms::all); }
  bool root() const { return ::geteuid() == 0; }

  qel::testing::TempFolder temp_{"file-replace"};
  fs::path dir_ = temp_.path();
};

TEST_F(FileReplace, ReplacesARegularFileKeepingItsMode) {
  const fs::path f = dir_ / "a.txt";
  spit(f, "old");
  ::chmod(f.c_str(), 0640);
  const ino_t before = stat_of(f).st_ino;
  ASSERT_EQ(replace_as(false, f, "new content"), 0);
  EXPECT_EQ(slurp(f), "new content");
  const struct stat st = stat_of(f);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(st.st_ino, before) << "a lone regular file is replaced by a rename";
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileReplace, CreatesAMissingFileButNoMissingFolder) {
  const mode_t mask = ::umask(027);
  ASSERT_EQ(replace_as(false, dir_ / "new.txt", "x"), 0);
  ::umask(mask);
  EXPECT_EQ(slurp(dir_ / "new.txt"), "x");
  EXPECT_EQ(stat_of(dir_ / "new.txt").st_mode & 07777, 0640u) << "the mode of any new file";
  EXPECT_EQ(replace_as(false, dir_ / "no" / "such.txt", "x"), ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(FileReplace, HardLinkedFileIsWrittenInPlace) {
  const fs::path f = dir_ / "a.txt";
  const fs::path g = dir_ / "b.txt";
  spit(f, "old old old");
  fs::create_hard_link(f, g);
  ASSERT_EQ(replace_as(false, f, "new"), 0);
  EXPECT_EQ(slurp(f), "new");
  EXPECT_EQ(slurp(g), "new") << "the other link sees the new content";
  EXPECT_EQ(stat_of(f).st_ino, stat_of(g).st_ino);
}

TEST_F(FileReplace, SymbolicLinksAreFollowedAndStay) {
  fs::create_directory(dir_ / "real");
  const fs::path target = dir_ / "real" / "t.txt";
  spit(target, "old");
  const fs::path link = dir_ / "link";
  fs::create_symlink("real/t.txt", link);
  ASSERT_EQ(replace_as(false, link, "new"), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "new");

  // A dangling link: its target is created, as an in-place write would.
  const fs::path dangling = dir_ / "dangling";
  fs::create_symlink("real/fresh.txt", dangling);
  ASSERT_EQ(replace_as(false, dangling, "fresh"), 0);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(slurp(dir_ / "real" / "fresh.txt"), "fresh");
}

TEST_F(FileReplace, SymbolicLinkLoopIsRefusedAndStays) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  fs::create_symlink("b", a);
  fs::create_symlink("a", b);
  EXPECT_EQ(replace_as(false, a, "x"), ELOOP);
  EXPECT_TRUE(fs::is_symlink(a));
  EXPECT_TRUE(fs::is_symlink(b));
}

TEST_F(FileReplace, AFolderIsRefused) { EXPECT_EQ(replace_as(false, dir_, "x"), EISDIR); }

// What replace_file_content answered in a child process, or nullopt when it
// had not answered within 10 s (the child is then killed).
struct Answer {
  bool ok = false;
  int fault = 0;
  int errnum = 0;
  std::string message;
};

std::optional<Answer> replace_in_child(const fs::path& path, const std::string& content,
                                       const qel::ReplaceOptions& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    auto r = qel::replace_file_content(path.string(), content, options);
    std::string line = r ? "ok" : std::to_string(static_cast<int>(r.error().fault)) + " " +
                                      std::to_string(r.error().errnum) + " " + r.error().message();
    (void)!::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // A child held by what it writes to never answers: it is killed at the deadline.
  const auto answer = qel::testing::read_child_output(out[0]);
  ::close(out[0]);
  if (!answer.complete) ::kill(pid, SIGKILL);
  (void)qel::testing::wait_child(pid);
  if (!answer.complete || answer.text.empty()) return std::nullopt;
  const std::string& got = answer.text;
  Answer a;
  if (got == "ok") {
    a.ok = true;
    return a;
  }
  std::istringstream in(got);
  in >> a.fault >> a.errnum;
  std::getline(in >> std::ws, a.message);
  return a;
}

// A named pipe would hold the writer until a reader comes (and a full pipe
// until it reads), a socket cannot be opened at all: both are refused at
// once, naming what is there, whichever way the file is rewritten.
TEST_F(FileReplace, ANamedPipeOrSocketIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("fifo", dir_ / "link-to-fifo");
  const fs::path sock = dir_ / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  sock.string().copy(addr.sun_path, sock.string().size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    bool with_reader;  // a reader holds the pipe open, so the open itself succeeds
    const char* kind;
  };
  const Case cases[] = {
      {"fifo", false, "a named pipe"},
      {"fifo", true, "a named pipe"},
      {"link-to-fifo", false, "a named pipe"},
      {"sock", false, "a socket"},
  };
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  for (const auto& c : cases) {
    for (const auto& options : {qel::ReplaceOptions{}, qel::ReplaceOptions{.sync = false, .new_file_mode = 0600}}) {
      SCOPED_TRACE(std::string(c.name) + (c.with_reader ? " with a reader" : "") +
                   (options.new_file_mode ? " (new-file mode)" : ""));
      const int reader = c.with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      if (c.with_reader) {
        ASSERT_GE(reader, 0);
      }
      const fs::path target = dir_ / c.name;
      const auto answer = replace_in_child(target, big, options);
      ASSERT_TRUE(answer.has_value()) << "the rewrite waited";
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->fault, static_cast<int>(qel::FileFault::not_regular));
      EXPECT_EQ(answer->errnum, EINVAL);
      EXPECT_EQ(answer->message, "'" + target.string() + "': not a regular file (" + c.kind + ")");
      if (reader >= 0) {
        // Empty: the end of the data (the child opened and closed its end)
        // or nothing to read yet.
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the pipe";
        ::close(reader);
      }
    }
  }
  ::close(s);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::symlink_status(dir_ / "link-to-fifo").type(), fs::file_type::symlink);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "no temporary file left";
}

// The cases that depend on who writes: as `nobody`.
struct PermissionCase {
  const char* name;
  uid_t file_owner;
  mode_t file_mode;
  bool folder_read_only;  // the folder belongs to root and is 0555
  int expected_errno;     // 0: written
};

class FileReplacePermissions : public FileReplace, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(FileReplacePermissions, BehavesAsAnInPlaceWrite) {
  if (!root()) GTEST_SKIP() << "needs root to act as another user";
  const PermissionCase& c = GetParam();
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path f = folder / "f.txt";
  spit(f, "original");
  ASSERT_EQ(::chown(f.c_str(), c.file_owner, c.file_owner == 0 ? 0 : kNogroup), 0);
  ASSERT_EQ(::chmod(f.c_str(), c.file_mode), 0);
  if (c.folder_read_only) {
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  } else {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNogroup), 0);  // nobody may make and rename entries
  }

  EXPECT_EQ(replace_as(true, f, "edited"), c.expected_errno);
  const struct stat st = stat_of(f);
  EXPECT_EQ(st.st_uid, c.file_owner) << "the owner never changes";
  EXPECT_EQ(st.st_mode & 07777, c.file_mode) << "nor the permission bits";
  EXPECT_EQ(slurp(f), c.expected_errno == 0 ? "edited" : "original");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(
    AsNobody, FileReplacePermissions,
    ::testing::Values(
        PermissionCase{"ReadOnlyFileOfItsOwn", kNobody, 0444, false, EACCES},
        PermissionCase{"FileOfRootWithoutWriteForOthers", 0, 0644, false, EACCES},
        PermissionCase{"FileOfRootWritableByAll", 0, 0666, false, 0},
        PermissionCase{"WritableFileInReadOnlyFolder", kNobody, 0644, true, 0},
        PermissionCase{"ReadOnlyFileInReadOnlyFolder", kNobody, 0444, true, EACCES},
        PermissionCase{"WritableFileInWritableFolder", kNobody, 0600, false, 0}),
    [](const ::testing::TestParamInfo<PermissionCase>& info) { return std::string(info.param.name); });

// The temporary files in `dir`, by name.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Writers killed between making their temporary file and the rename leave it
// behind; the next write in the folder by a process that has not swept it yet
// removes those that no writer holds, and only those.
TEST_F(FileReplace, RemovesTheTemporaryFilesOfGoneWritersOnTheNextWrite) {
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  const std::string some_pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string content;
    bool old;      // last written two days ago
    bool held;     // a writer holds its lock
    bool removed;
  };
  const std::vector<Case> cases = {
      {".a.json.tmp-locked-0123456789ab", "half", false, false, true},
      {".a.json.tmp-locked-0123456789ac", "half", false, true, false},  // a live writer's
      {".a.json.tmp-locked-0123456789ad", "", false, false, false},     // its writer may not have locked it yet
      {".b.json.tmp-locked-0123456789ab", "half", false, false, true},  // another file's, same folder
      {".b.json.tmp-locked-0123456789ac", "half", false, true, false},
      {".a.json.tmp-locked-notanid", "half", false, false, false},      // not a name a writer makes
      // Earlier writers' names, which nobody locked: a day old, or kept.
      {".a.json.tmp-" + some_pid + "-0123456789ab", "half", true, false, true},
      {".a.json.tmp-" + some_pid + "-0123456789ac", "half", false, false, false},
      {".a.json.tmp-0123456789ab", "half", true, false, true},
      {".a.json.tmp-0123456789ac", "half", false, false, false},
      {".b.json.tmp-0123456789ab", "half", true, false, false},  // another file's: its own next write
      {".a.json.tmp-" + some_pid, "half", true, false, false},
  };
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    fs::remove(dir_ / "a.json");
    if (existing) spit(dir_ / "a.json", "old");
    std::vector<int> held;
    for (const Case& c : cases) {
      spit(dir_ / c.name, c.content);
      if (c.old) fs::last_write_time(dir_ / c.name, old_time);
      if (c.held) {
        const int fd = ::open((dir_ / c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
      }
    }
    qel::forget_swept_folders();
    qel::ReplaceOptions options;
    options.new_file_mode = 0600;
    ASSERT_TRUE(qel::replace_file_content((dir_ / "a.json").string(), "new", options));
    EXPECT_EQ(slurp(dir_ / "a.json"), "new");
    std::size_t kept = 0;
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
      kept += !c.removed;
    }
    EXPECT_EQ(temporaries_in(dir_).size(), kept) << "the write leaves no file of its own";
    for (int fd : held) ::close(fd);
    for (const Case& c : cases) fs::remove(dir_ / c.name);
  }
}

// A process lists a folder at its first write there, not at every write: a
// temporary left after that first write stays until the folder is swept again.
TEST_F(FileReplace, AProcessSweepsAFolderAtItsFirstWriteOnly) {
  const fs::path f = dir_ / "a.json";
  qel::forget_swept_folders();
  ASSERT_TRUE(qel::replace_file_content(f.string(), "1"));
  const fs::path left = dir_ / ".a.json.tmp-locked-0123456789ab";
  spit(left, "half");
  ASSERT_TRUE(qel::replace_file_content(f.string(), "2"));
  EXPECT_TRUE(fs::exists(left)) << "the second write did not list the folder";
  qel::forget_swept_folders();
  ASSERT_TRUE(qel::replace_file_content(f.string(), "3"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(slurp(f), "3");
}

// A target whose name a sweep would take for a killed writer's temporary is
// refused, new or existing, by either way of writing, and nothing is made or
// changed: a file of that name would be removed by the next write in its
// folder. Names that no sweep takes are written and stay.
TEST_F(FileReplace, ANameOfTheTemporariesFormIsRefused) {
  struct Case {
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {".notes.tmp-locked-0123456789ab", true},
      {".notes.tmp-4242-0123456789ab", true},  // an earlier writer's, of notes
      {".notes.tmp-0123456789ab", true},
      {"3f2a9c1e-7.json.tmp-0123456789ab", true},  // the task store's earlier temporaries
      {"notes.tmp-locked-0123456789ab", false},    // no sweep takes a name without the dot
      {"notes.txt.tmp-0123456789ab", false},
      {".tmp-locked-0123456789ab", false},  // made for no name
      {".notes.tmp-locked-0123456789abc", false},
      {".notes.tmp-locked-0123456789AB", false},
      {".notes.tmp-x-0123456789ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir_ / c.name;
    for (const bool existing : {false, true}) {
      fs::remove(f);
      if (existing) spit(f, "the user's own");
      auto replaced = qel::replace_file_content(f.string(), "new");
      auto created = qel::create_file_content(f.string(), "new");
      if (c.refused) {
        for (const auto* r : {&replaced, &created}) {
          ASSERT_FALSE(r->has_value());
          EXPECT_EQ(r->error().fault, qel::FileFault::temporary_name);
          EXPECT_EQ(r->error().errnum, EINVAL);
          EXPECT_EQ(r->error().message(), "'" + f.string() +
                                              "': the name has the form of this system's temporary files, which a "
                                              "later write in the same folder removes; choose another name");
        }
        EXPECT_EQ(fs::exists(f), existing);
        if (existing) {
          EXPECT_EQ(slurp(f), "the user's own");
        }
      } else {
        EXPECT_TRUE(replaced.has_value());
        EXPECT_EQ(slurp(f), "new");
        // The next write in the folder, by a process that sweeps it, keeps it.
        qel::forget_swept_folders();
        ASSERT_TRUE(qel::replace_file_content((dir_ / "other.json").string(), "x"));
        EXPECT_TRUE(fs::exists(f));
      }
    }
    fs::remove(f);
  }
}

// A path that is a symbolic link to a name of the temporaries' form (a file
// there, or none: the write would make it) is refused as that name is, and
// nothing is made or changed: the sweep would remove the file written.
TEST_F(FileReplace, ALinkToANameOfTheTemporariesFormIsRefused) {
  const std::string temporary = ".notes.tmp-locked-0123456789ab";
  struct Case {
    const char* shape;
    std::string link_to;
    bool existing;
  };
  const Case cases[] = {
      {"dangling link", temporary, false},
      {"link to an existing file", temporary, true},
      {"link to a link", "hop", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const fs::path sub = dir_ / c.shape;
    fs::create_directory(sub);
    if (c.existing) spit(sub / temporary, "the user's own");
    if (c.link_to == "hop") fs::create_symlink(temporary, sub / "hop");
    fs::create_symlink(c.link_to, sub / "notes.json");
    const fs::path path = sub / "notes.json";
    auto replaced = qel::replace_file_content(path.string(), "new");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().fault, qel::FileFault::temporary_name);
    EXPECT_EQ(replaced.error().errnum, EINVAL);
    EXPECT_EQ(replaced.error().message(),
              "'" + path.string() + "': it leads to '" + temporary +
                  "', a name of the form of this system's temporary files, which a later write in the same folder "
                  "removes; choose another name");
    EXPECT_EQ(fs::exists(sub / temporary), c.existing);
    if (c.existing) {
      EXPECT_EQ(slurp(sub / temporary), "the user's own");
    }
  }
}

// A writer that stops itself inside the write of its content, once 1 MiB of
// it is on disk: the file-size limit makes the next write raise SIGXFSZ,
// whose handler stops the process (the parent then sees it stopped). Such a
// writer holds its temporary as a live one does.
constexpr rlim_t kStopAt = 1 << 20;

void stop_inside_write(int) { ::raise(SIGSTOP); }

enum class Writer { replace, replace_new_file_mode, create };

pid_t start_stopping_writer(const fs::path& path, Writer how) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  struct sigaction sa {};
  sa.sa_handler = stop_inside_write;
  ::sigaction(SIGXFSZ, &sa, nullptr);
  const rlimit limit{kStopAt, kStopAt};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
  const std::string content(8 << 20, 'w');
  bool ok = false;
  switch (how) {
    case Writer::replace: ok = qel::replace_file_content(path.string(), content).has_value(); break;
    case Writer::replace_new_file_mode:
      ok = qel::replace_file_content(path.string(), content, {.sync = false, .new_file_mode = 0600}).has_value();
      break;
    case Writer::create: ok = qel::create_file_content(path.string(), content).has_value(); break;
  }
  ::_exit(ok ? 0 : 1);
}

// Whether child `pid` stopped (true) before it ended and before the limit.
bool wait_until_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + qel::testing::kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r == pid) return WIFSTOPPED(status);
    if (r < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Under ThreadSanitizer a child forked from a process with other threads
// runs its signal handlers late, after the failed write has returned: such a
// writer cannot stop itself inside its write. (CTest runs each test in a
// process of its own, which has none.)
std::string why_a_writer_cannot_stop_inside_its_write() {
  if (!qel::testing::kThreadSanitizer) return {};
  const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  if (threads <= 1) return {};
  return "under ThreadSanitizer a child forked from this process, which has " + std::to_string(threads) +
         " threads, runs its signal handlers late; run the test in a process of its own (as CTest does)";
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A writer killed in the middle of its content leaves the target as it was:
// absent at a first write (never a part of the new content), the old content
// otherwise; its temporary goes with a later write in the folder. So with a
// name too long for the usual temporary's name: its temporary has a shorter
// one, which the sweep knows as well.
TEST_F(FileReplace, AWriterKilledMidWriteLeavesNoPartialFile) {
  if (const auto why = why_a_writer_cannot_stop_inside_its_write(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    Writer how;
    bool existing;
    std::string file = "memory.json";
  };
  const Case cases[] = {
      {"first write", Writer::replace, false},
      {"first write with a mode", Writer::replace_new_file_mode, false},
      {"new file only", Writer::create, false},
      {"rewrite", Writer::replace, true},
      {"first write, 255-byte name", Writer::replace, false, std::string(250, 'm') + ".json"},
      {"new file only, 231-byte name", Writer::create, false, std::string(226, 'm') + ".json"},
      {"rewrite, 240-byte name", Writer::replace, true, std::string(235, 'm') + ".json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir_ / c.file;
    fs::remove(f);
    if (c.existing) spit(f, "old");
    const pid_t writer = start_stopping_writer(f, c.how);
    ASSERT_TRUE(wait_until_stopped(writer)) << "the writer did not stop inside its write";
    const auto left = temporaries_in(dir_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(fs::file_size(dir_ / left[0]), kStopAt) << "stopped in the middle of its content";
    // ".{name}.tmp-locked-{id}", shortened to the target's own length where that is over 255 bytes.
    EXPECT_EQ(left[0].size(), c.file.size() + 25 > 255 ? c.file.size() : c.file.size() + 25);
    EXPECT_TRUE(left[0].starts_with("." + c.file.substr(0, 20))) << left[0] << " is named after its target";
    kill_and_reap(writer);
    EXPECT_EQ(fs::exists(f), c.existing) << "the target exists only as it was";
    if (c.existing) {
      EXPECT_EQ(slurp(f), "old");
    }

    qel::forget_swept_folders();  // as a new process
    ASSERT_TRUE(qel::replace_file_content(f.string(), "next"));
    EXPECT_EQ(slurp(f), "next");
    EXPECT_TRUE(temporaries_in(dir_).empty()) << "the killed writer's temporary went with the next write";
  }
}

// The exit code of `write` run in a process of a new pid namespace (pid 1
// there: no pid of this namespace names anything in it, nor the other way),
// or nothing when no namespace can be made here.
std::optional<int> in_new_pid_namespace(const std::function<int()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t inner = ::fork();  // the first process of the new namespace
    if (inner == 0) ::_exit(::getpid() == 1 ? write() : 78);
    int status = 0;
    while (::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 79);
  }
  const int code = qel::testing::child_exit_code(pid);
  if (code == 77) return std::nullopt;
  return code;
}

// A writer in another pid namespace (another container sharing the folder)
// sweeps the folder at its first write there: it leaves a live writer's
// temporary, though that writer's pid means nothing where it runs; the
// temporary goes once its writer is gone.
TEST_F(FileReplace, AWriterInAnotherPidNamespaceLeavesALiveWritersTemporary) {
  if (const auto why = why_a_writer_cannot_stop_inside_its_write(); !why.empty()) GTEST_SKIP() << why;
  const fs::path f = dir_ / "memory.json";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "rewrite" : "first write");
    fs::remove(f);
    if (existing) spit(f, "old");
    const pid_t writer = start_stopping_writer(f, Writer::replace);
    ASSERT_TRUE(wait_until_stopped(writer));
    const auto live = temporaries_in(dir_);
    ASSERT_EQ(live.size(), 1u);

    const auto code = in_new_pid_namespace([&] {
      qel::forget_swept_folders();
      return qel::replace_file_content(f.string(), "from the other namespace") ? 0 : 1;
    });
    if (!code) {
      kill_and_reap(writer);
      GTEST_SKIP() << "no new pid namespace can be made here (unshare(CLONE_NEWPID) refused)";
    }
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(slurp(f), "from the other namespace");
    EXPECT_EQ(temporaries_in(dir_), live) << "the live writer's temporary is kept";

    kill_and_reap(writer);
    const auto code_after = in_new_pid_namespace([&] {
      qel::forget_swept_folders();
      return qel::replace_file_content(f.string(), "again") ? 0 : 1;
    });
    ASSERT_TRUE(code_after.has_value());
    EXPECT_EQ(*code_after, 0);
    EXPECT_TRUE(temporaries_in(dir_).empty()) << "a gone writer's temporary is removed";
  }
}

// A new file only: written whole by a rename that never replaces, so an
// existing file of that name is left as it is.
TEST_F(FileReplace, CreateFileContentMakesOnlyNewFiles) {
  const fs::path f = dir_ / "t.json";
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(qel::create_file_content(f.string(), "first"));
  EXPECT_EQ(slurp(f), "first");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0644u) << "the mode of any new file";
  const auto again = qel::create_file_content(f.string(), "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum, EEXIST);
  EXPECT_EQ(slurp(f), "first");
  const auto missing = qel::create_file_content((dir_ / "no" / "t.json").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  ::umask(mask);
  EXPECT_EQ(temporaries_in(dir_).size(), 0u);
}

// Every name the file system takes is written, also where the temporary's
// usual name (the target's and 25 bytes) would be too long: at a first write,
// over an existing file, with a mode of its own and as a new file only, and
// with a name of UTF-8 characters of two bytes that the shortening must not
// split.
TEST_F(FileReplace, NamesUpToTheFileSystemsLimitAreWritten) {
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";  // "é", 254 bytes
  const std::string names[] = {std::string(230, 'a'), std::string(231, 'b'), std::string(255, 'c'), accents,
                               "x" + accents};
  enum class How { first, rewrite, first_with_mode, create };
  for (const std::string& name : names) {
    for (const How how : {How::first, How::rewrite, How::first_with_mode, How::create}) {
      SCOPED_TRACE(std::to_string(name.size()) + "-byte name, way " + std::to_string(static_cast<int>(how)));
      const fs::path f = dir_ / name;
      fs::remove(f);
      if (how == How::rewrite) spit(f, "old");
      std::expected<void, qel::FileError> r;
      switch (how) {
        case How::first:
        case How::rewrite: r = qel::replace_file_content(f.string(), "new"); break;
        case How::first_with_mode:
          r = qel::replace_file_content(f.string(), "new", {.sync = false, .new_file_mode = 0600});
          break;
        case How::create: r = qel::create_file_content(f.string(), "new"); break;
      }
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(slurp(f), "new");
      if (how == How::first_with_mode) {
        EXPECT_EQ(stat_of(f).st_mode & 07777, 0600u);
      }
      EXPECT_TRUE(temporaries_in(dir_).empty());
    }
  }
}

// A write in place that fails after its first bytes are on disk (a file size
// limit of 64 KiB: EFBIG, SIGXFSZ ignored) puts the previous content back,
// in the file and in every other link of it: a file with a second hard link,
// and the writer's own file in a folder it cannot write (as `nobody`).
TEST_F(FileReplace, AFailedWriteInPlaceKeepsThePreviousContent) {
  struct Case {
    const char* name;
    bool as_nobody;  // the file is nobody's, in a read-only folder of root
  };
  const Case cases[] = {{"second hard link", false}, {"own file in a read-only folder", true}};
  std::string previous;
  for (int i = 0; previous.size() < 20000; ++i) previous += "previous line " + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !root()) GTEST_SKIP() << "needs root to act as another user";
    const fs::path folder = dir_ / (c.as_nobody ? "read-only" : "linked");
    fs::create_directory(folder);
    const fs::path f = folder / "m.json";
    spit(f, previous);
    const fs::path other = dir_ / (std::string(c.name) + " link");
    fs::create_hard_link(f, other);
    if (c.as_nobody) {
      ASSERT_EQ(::chown(f.c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    const ino_t inode = stat_of(f).st_ino;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{64 << 10, 64 << 10};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
      if (c.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(251);
      }
      auto r = qel::replace_file_content(f.string(), std::string(1 << 20, 'n'));
      ::_exit(r ? 0 : (r.error().errnum & 0xff));
    }
    EXPECT_EQ(qel::testing::child_exit_code(pid), EFBIG);
    EXPECT_EQ(slurp(f), previous) << "the previous content is back";
    EXPECT_EQ(slurp(other), previous);
    EXPECT_EQ(stat_of(f).st_ino, inode);
    EXPECT_EQ(stat_of(f).st_size, static_cast<off_t>(previous.size()));
    EXPECT_TRUE(temporaries_in(folder).empty());
  }
}

// A sweep removes the temporaries of its own user, and those owned by the
// owner of the file they were made for: a writer (root) that keeps nobody's
// file as nobody's hands its temporary to nobody, and one killed leaves it
// so. Another user's file of such a name beside no file of that user stays
// (root could remove it, and a writer allowed to remove entries of a shared
// folder could too), until that user's own write there.
TEST_F(FileReplace, ASweepRemovesOnlyItsOwnUsersTemporaries) {
  if (!root()) GTEST_SKIP() << "needs root to act as another user";
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  // b.json is root's; c.json does not exist.
  const std::vector<std::string> nobodys = {".b.json.tmp-locked-0123456789ab", ".c.json.tmp-locked-0123456789ab",
                                            ".a.json.tmp-4242-0123456789ab", ".a.json.tmp-0123456789ab"};
  const std::string roots = ".a.json.tmp-locked-0123456789ac";
  const std::string handed = ".a.json.tmp-locked-0123456789ad";  // a killed root writer's, of nobody's a.json
  spit(dir_ / "b.json", "root's");
  spit(dir_ / handed, "half");
  ASSERT_EQ(::chown((dir_ / handed).c_str(), kNobody, kNogroup), 0);
  for (const std::string& name : nobodys) {
    spit(dir_ / name, "half");
    fs::last_write_time(dir_ / name, old_time);
    ASSERT_EQ(::chown((dir_ / name).c_str(), kNobody, kNogroup), 0);
    ::chmod((dir_ / name).c_str(), 0644);
  }
  spit(dir_ / roots, "half");
  const fs::path f = dir_ / "a.json";
  spit(f, "old");
  ASSERT_EQ(::chown(f.c_str(), kNobody, kNogroup), 0);

  qel::forget_swept_folders();
  ASSERT_TRUE(qel::replace_file_content(f.string(), "root's"));
  EXPECT_FALSE(fs::exists(dir_ / roots)) << "root's own goes";
  EXPECT_FALSE(fs::exists(dir_ / handed)) << "one handed to the owner of its file goes";
  for (const std::string& name : nobodys) EXPECT_TRUE(fs::exists(dir_ / name)) << name << " is nobody's";

  qel::forget_swept_folders();  // the child sweeps as a new process would
  EXPECT_EQ(replace_as(true, f, "nobody's"), 0);
  EXPECT_EQ(slurp(f), "nobody's");
  EXPECT_TRUE(temporaries_in(dir_).empty()) << "nobody's own go with nobody's write";
}

// A child forked while a write is under way keeps none of its descriptors:
// neither the temporary (whose lock would keep every sweep from removing it
// once its writer is killed) nor the file being written. The writing thread
// is held inside its write (by the handler of the file size limit's signal)
// while the writer's main thread forks; the child lives on until the test
// lets it go.
int inside_write_pipe = -1;  // a byte once the writing thread is inside its write
int never_ready_pipe = -1;   // the writing thread waits here for ever

void hold_inside_write(int) {
  const char byte = 'w';
  (void)!::write(inside_write_pipe, &byte, 1);
  char got;
  while (::read(never_ready_pipe, &got, 1) != 0) {
  }
}

// The paths in `dir` that process `pid` has open.
std::vector<std::string> open_in(pid_t pid, const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) found.push_back(target.string());
  }
  return found;
}

TEST_F(FileReplace, AChildForkedDuringAWriteKeepsNoneOfItsFiles) {
  // The writer runs the write on a thread of its own.
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool existing;
    bool linked;  // written in place
  };
  const Case cases[] = {{"first write", false, false}, {"rewrite", true, false}, {"in place", true, true}};
  // The killed writer's child becomes this process's, to be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir_ / "memory.json";
    const fs::path link = dir_ / "link.json";
    fs::remove(f);
    fs::remove(link);
    if (c.existing) spit(f, "old");
    if (c.linked) fs::create_hard_link(f, link);
    int report[2], hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      int inside[2], never[2];
      if (::pipe2(inside, O_CLOEXEC) != 0 || ::pipe2(never, O_CLOEXEC) != 0) ::_exit(250);
      inside_write_pipe = inside[1];
      never_ready_pipe = never[0];
      struct sigaction sa {};
      sa.sa_handler = hold_inside_write;
      ::sigaction(SIGXFSZ, &sa, nullptr);
      const rlimit limit{kStopAt, kStopAt};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
      std::thread([&] { (void)qel::replace_file_content(f.string(), std::string(8 << 20, 'w')); }).detach();
      char byte;
      if (::read(inside[0], &byte, 1) != 1) ::_exit(251);
      const pid_t child = ::fork();
      if (child == 0) {
        const pid_t me = ::getpid();
        (void)!::write(report[1], &me, sizeof me);
        while (::read(hold[0], &byte, 1) != 0) {
        }
        ::_exit(0);
      }
      ::pause();  // until killed
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    const auto reported = qel::testing::read_exactly(report[0], sizeof(pid_t));
    ::close(report[0]);
    if (!reported) kill_and_reap(writer);
    ASSERT_TRUE(reported.has_value()) << "the writer forked no child inside its write";
    pid_t child;
    std::memcpy(&child, reported->data(), sizeof child);
    const auto left = temporaries_in(dir_);
    EXPECT_EQ(left.size(), c.linked ? 0u : 1u);

    EXPECT_EQ(open_in(child, dir_), std::vector<std::string>{}) << "the child's copies are closed";
    kill_and_reap(writer);
    qel::forget_swept_folders();  // as a new process
    ASSERT_TRUE(qel::replace_file_content(f.string(), "next"));
    EXPECT_EQ(slurp(f), "next");
    EXPECT_TRUE(temporaries_in(dir_).empty()) << "the killed writer's temporary goes while the child lives";
    EXPECT_EQ(::kill(child, 0), 0) << "the child still lives";

    ::close(hold[1]);  // lets the child end
    EXPECT_EQ(qel::testing::child_exit_code(child), 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child forked while a writer lets go of one of its descriptors keeps no
// copy of it either: one would keep the lock of a write in place (every later
// write of the file would wait for the child), the temporary's lock on the
// file it became, or a replaced file on disk. Each way a write lets go of a
// descriptor of a file in the folder (close, or dup3 over it) is caught in
// turn by a seccomp filter, whose SIGSYS handler holds the k-th of them and
// then makes the call itself (marked, so that the filter lets it through),
// while another thread forks. The held call goes on once the child has told
// what it has open or the forking thread waits for a lock the call holds.
// The same filter holds the opens (openat) of files in the folder instead,
// just after the call returns the new descriptor.
constexpr unsigned kLetThrough = 0x51ed0c1d;  // in an argument the call ignores

enum class Held { let_go, open };

struct HeldLetGo {
  std::atomic<int> seen{0};
  Held what = Held::let_go;
  int hold_at = 0;   // the watched call to hold, from 1
  int events = -1;   // pipe: 'c' once a call is held
  int go_on = -1;    // pipe the held call waits on
  char dir[4096] = {};
  std::size_t dir_len = 0;
};
HeldLetGo g_let_go;

// Whether `fd` names a file in g_let_go.dir (async-signal-safe).
bool names_a_file_in_folder(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > static_cast<ssize_t>(g_let_go.dir_len) && std::memcmp(target, g_let_go.dir, g_let_go.dir_len) == 0 &&
         target[g_let_go.dir_len] == '/';
}

void hold_a_let_go(int, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  auto* regs = uc->uc_mcontext.gregs;
  const long args[4] = {static_cast<long>(regs[REG_RDI]), static_cast<long>(regs[REG_RSI]),
                        static_cast<long>(regs[REG_RDX]), static_cast<long>(regs[REG_R10])};
  auto& result = regs[REG_RAX];
#elif defined(__aarch64__)
  auto* regs = uc->uc_mcontext.regs;
  const long args[4] = {static_cast<long>(regs[0]), static_cast<long>(regs[1]), static_cast<long>(regs[2]),
                        static_cast<long>(regs[3])};
  auto& result = regs[0];
#endif
  if (info->si_syscall == SYS_openat) {
    const long r = ::syscall(SYS_openat, args[0], args[1], args[2], args[3], static_cast<long>(kLetThrough));
    const int err = errno;
    if (g_let_go.what == Held::open && r >= 0 && names_a_file_in_folder(static_cast<int>(r)) &&
        ++g_let_go.seen == g_let_go.hold_at) {
      (void)!::write(g_let_go.events, "c", 1);
      char got;
      while (::read(g_let_go.go_on, &got, 1) < 0 && errno == EINTR) {
      }
    }
    result = r < 0 ? -err : r;
    errno = saved_errno;
    return;
  }
  const bool is_close = info->si_syscall == SYS_close;
  const int let_go = static_cast<int>(is_close ? args[0] : args[1]);
  if (g_let_go.what == Held::let_go && names_a_file_in_folder(let_go) && ++g_let_go.seen == g_let_go.hold_at) {
    (void)!::write(g_let_go.events, "c", 1);
    char got;
    while (::read(g_let_go.go_on, &got, 1) < 0 && errno == EINTR) {
    }
  }
  const long r = is_close ? ::syscall(SYS_close, args[0], static_cast<long>(kLetThrough))
                          : ::syscall(SYS_dup3, args[0], args[1], args[2], static_cast<long>(kLetThrough));
  result = r < 0 ? -errno : r;
  errno = saved_errno;
}

// close, dup3 and openat raise SIGSYS unless marked in their second
// (close), fourth (dup3) or fifth (openat) argument.
bool trap_let_go_calls() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLetThrough, 6, 7),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_dup3, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLetThrough, 3, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLetThrough, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// How many descriptors of this process name a file in g_let_go.dir.
int files_in_folder_open() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += names_a_file_in_folder(fd);
  return n;
}

// Whether thread `tid` of this process waits in futex (for a lock).
bool waits_for_a_lock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return in >> nr && nr == std::to_string(SYS_futex);
}

bool readable(int fd) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

enum class Way { in_place, first_write, rewrite, rewrite_closed_later };

// One round in a process of its own (the filter stays with a process): the
// write of `f` holds its k-th let-go (or open). Exit codes: 0 held, and
// nothing kept; 3 the write has no k-th; 1 the child kept descriptors of the
// files; 2 the written file stayed locked while the child lived; others: a
// step failed.
int fork_during_let_go(const fs::path& f, Way way, int k, Held what = Held::let_go) {
  const pid_t process = ::fork();
  if (process != 0) return qel::testing::child_exit_code(process);
  const std::string dir = f.parent_path().string();
  std::memcpy(g_let_go.dir, dir.data(), dir.size());
  g_let_go.dir_len = dir.size();
  g_let_go.hold_at = k;
  g_let_go.what = what;
  int events[2], go_on[2], report[2], hold[2];
  if (::pipe2(events, O_CLOEXEC) != 0 || ::pipe2(go_on, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      ::pipe2(hold, O_CLOEXEC) != 0) {
    ::_exit(20);
  }
  g_let_go.events = events[1];
  g_let_go.go_on = go_on[0];
  struct sigaction sa {};
  sa.sa_sigaction = hold_a_let_go;
  sa.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) ::_exit(21);
  if (!trap_let_go_calls()) ::_exit(22);
  const std::string content(100000, 'n');
  const qel::ReplaceOptions options{
      .sync = false, .new_file_mode = std::nullopt, .close_replaced_later = way == Way::rewrite_closed_later};
  std::thread writer([&] {
    const bool ok = qel::replace_file_content(f.string(), content, options).has_value();
    (void)!::write(events[1], ok ? "d" : "f", 1);
  });
  // Held, or done with none held once nothing of the folder is open (the
  // closing threads let go of the replaced file after the write returns).
  char first = 0;
  if (!qel::testing::wait_until([&] { return readable(events[0]); }) || ::read(events[0], &first, 1) != 1) ::_exit(23);
  if (first != 'c') {
    if (!qel::testing::wait_until([&] { return readable(events[0]) || files_in_folder_open() == 0; })) ::_exit(24);
    if (!readable(events[0])) {
      writer.join();
      ::_exit(first == 'd' ? 3 : 4);
    }
    char held = 0;
    if (::read(events[0], &held, 1) != 1 || held != 'c') ::_exit(25);
  }
  std::atomic<pid_t> forker_tid{0};
  pid_t child = -1;
  std::thread forker([&] {
    forker_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    child = ::fork();
    if (child == 0) {
      // Only what is safe in a child of a process with threads.
      ::close(hold[1]);
      const unsigned char copies = static_cast<unsigned char>(files_in_folder_open());
      (void)!::write(report[1], &copies, 1);
      char byte;
      while (::read(hold[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
  });
  if (!qel::testing::wait_until([&] {
        return readable(report[0]) || (forker_tid != 0 && waits_for_a_lock(forker_tid));
      })) {
    ::_exit(26);
  }
  (void)!::write(go_on[1], "g", 1);
  const auto copies = qel::testing::read_exactly(report[0], 1);
  forker.join();
  writer.join();
  if (!copies) ::_exit(27);
  ::close(hold[0]);
  // Done: the write's outcome, once the closing threads let go of what they hold.
  if (!qel::testing::wait_until([&] { return files_in_folder_open() == 0; })) ::_exit(28);
  bool written = first == 'd';
  for (char c; readable(events[0]) && ::read(events[0], &c, 1) == 1;) written = written || c == 'd';
  if (!written) ::_exit(4);
  // Nobody holds a lock on the written file while the child lives: neither
  // an in-place write's nor the temporary's.
  const int probe = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const bool free =
      probe >= 0 && ::fcntl(probe, F_OFD_SETLK, &whole) == 0 && ::flock(probe, LOCK_EX | LOCK_NB) == 0;
  ::close(hold[1]);
  if (qel::testing::child_exit_code(child) != 0) ::_exit(29);
  ::_exit((*copies)[0] != 0 ? 1 : !free ? 2 : 0);
}

// Rounds of fork_during_let_go on "memory.json" in `dir`, set up afresh for
// each, holding its first let-go (or open), then its second, ... until the
// write has no more (or a round fails). With `killed_writers_temporary` a
// killed writer's temporary waits in the folder for the write's sweep. How
// many rounds held one.
int fork_at_each(const fs::path& dir, Way way, Held what, bool killed_writers_temporary = false) {
  const fs::path f = dir / "memory.json";
  const fs::path link = dir / "link.json";
  const fs::path left_behind = dir / ".memory.json.tmp-locked-0123456789ab";
  int held = 0;
  for (int k = 1; k < 40; ++k) {
    SCOPED_TRACE((what == Held::open ? "open " : "let-go ") + std::to_string(k));
    fs::remove(f);
    fs::remove(link);
    fs::remove(left_behind);
    if (way != Way::first_write) spit(f, std::string(200000, 'o'));
    if (way == Way::in_place) fs::create_hard_link(f, link);
    if (killed_writers_temporary) spit(left_behind, "a killed writer's");
    const int code = fork_during_let_go(f, way, k, what);
    if (code == 3) break;
    EXPECT_EQ(code, 0) << "1: the child kept a descriptor of the files; 2: the written file stayed locked while "
                          "the child lived; -1: the round did not finish in time; others: a step failed";
    if (code != 0) break;
    ++held;
    EXPECT_EQ(slurp(f), std::string(100000, 'n'));
    if (killed_writers_temporary) {
      EXPECT_FALSE(fs::exists(left_behind)) << "the sweep removes it";
    }
  }
  return held;
}

TEST_F(FileReplace, AChildForkedWhileAWriteLetsGoOfAFileKeepsNoneOfIt) {
  // The writer runs the write on a thread of its own.
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    Way way;
  } const cases[] = {{"in place (a second hard link)", Way::in_place},
                     {"first write", Way::first_write},
                     {"rewrite", Way::rewrite},
                     {"rewrite, replaced file closed by the closing threads", Way::rewrite_closed_later}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(fork_at_each(dir_, c.way, Held::let_go), 2) << "the write let go of its files fewer times than it opens them";
  }
}

// Nor does a child forked just as a write opens one of its files, before the
// write has the descriptor: the target (kept for a write in place, or as the
// replaced file's last descriptor), the read-back of a write in place, the
// temporary, and a sweep's open of a killed writer's temporary. Each open of
// a file in the folder is held in turn, just after it returns, while
// another thread forks.
TEST_F(FileReplace, AChildForkedWhileAWriteOpensAFileKeepsNoneOfIt) {
  // The writer runs the write on a thread of its own.
  if (const auto why = qel::testing::why_forked_child_cannot_start_threads(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    Way way;
    bool killed_writers_temporary;  // left in the folder for the write's sweep
    int opens;                      // at least
  } const cases[] = {{"in place (a second hard link)", Way::in_place, false, 2},
                     {"first write", Way::first_write, false, 1},
                     {"rewrite", Way::rewrite, false, 2},
                     {"rewrite, replaced file closed by the closing threads", Way::rewrite_closed_later, false, 2},
                     {"rewrite sweeping a killed writer's temporary", Way::rewrite, true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(fork_at_each(dir_, c.way, Held::open, c.killed_writers_temporary), c.opens)
        << "the write opened fewer of its files than it does";
  }
}

// In-place writes of one file wait for each other, so a write that fails puts
// the previous content back before another writer (through another link)
// writes, never over what that one wrote. The first writer is held inside
// its write, its first 64 KiB on disk (the handler of the file size limit's
// signal waits for the test), while the second starts; let go, it fails
// (EFBIG) and restores the previous content; the second's is what stays.
int held_inside_pipe = -1;  // a byte once the writer is inside its write
int let_go_pipe = -1;       // the writer waits here until the test lets it go

void wait_inside_write(int) {
  const char byte = 'w';
  (void)!::write(held_inside_pipe, &byte, 1);
  char got;
  while (::read(let_go_pipe, &got, 1) < 0 && errno == EINTR) {
  }
}

TEST_F(FileReplace, AFailedWriteInPlaceUndoesNoOtherWritersWrite) {
  const fs::path f = dir_ / "m.json";
  const fs::path link = dir_ / "link.json";
  const std::string previous(20000, 'p');
  spit(f, previous);
  fs::create_hard_link(f, link);
  int inside[2], go[2];
  ASSERT_EQ(::pipe2(inside, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(inside[0]);
    ::close(go[1]);
    held_inside_pipe = inside[1];
    let_go_pipe = go[0];
    struct sigaction sa {};
    sa.sa_handler = wait_inside_write;
    ::sigaction(SIGXFSZ, &sa, nullptr);
    const rlimit limit{64 << 10, 64 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
    auto r = qel::replace_file_content(f.string(), std::string(1 << 20, 'a'));
    ::_exit(r ? 0 : (r.error().errnum & 0xff));
  }
  ::close(inside[1]);
  ::close(go[0]);
  const bool held = qel::testing::read_exactly(inside[0], 1).has_value();
  ::close(inside[0]);
  if (!held) {
    ::close(go[1]);
    kill_and_reap(first);
    FAIL() << "the first writer was not held inside its write";
  }
  auto second_done = std::make_shared<std::promise<int>>();
  auto second = second_done->get_future();
  std::thread([second_done, link] {
    auto r = qel::replace_file_content(link.string(), "second");
    second_done->set_value(r ? 0 : r.error().errnum);
  }).detach();
  // Let go once the second writer is done or (as it should) waits: a moment
  // is enough to let one that does not wait finish.
  (void)second.wait_for(std::chrono::milliseconds(200));
  ::close(go[1]);
  EXPECT_EQ(qel::testing::child_exit_code(first), EFBIG);
  ASSERT_TRUE(qel::testing::ready_within(second));
  EXPECT_EQ(second.get(), 0);
  for (const fs::path& p : {f, link}) {
    const std::string now = slurp(p);
    EXPECT_TRUE(now == "second") << p << ": the second writer's content stays, not " << now.size()
                                 << " bytes starting \"" << now.substr(0, 16) << "\"";
  }
}

// A write in place that waits the whole 10 s for another writer's lock names
// the file once in its message (register_model's error), and its OSError text
// keeps the start callers match, followed by the file and the system's error.
TEST_F(FileReplace, AWriteInPlaceThatWaitedInVainNamesItsFileOnce) {
  const fs::path f = dir_ / "models.json";
  spit(f, "[]");
  fs::create_hard_link(f, dir_ / "link.json");
  const int holder = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &whole), 0);
  const auto r = qel::replace_file_content(f.string(), "[1]");
  ::close(holder);
  ASSERT_FALSE(r.has_value());
  const std::string waited = "another writer held the lock for the whole 10000 ms this call waited; try again";
  EXPECT_EQ(r.error().errnum, ETIMEDOUT);
  EXPECT_EQ(r.error().message(), "'" + f.string() + "': " + waited);
  EXPECT_EQ(r.error().os_text_or_message(),
            waited + " ('" + f.string() + "': " + std::strerror(ETIMEDOUT) + " (os error 110))");
  EXPECT_EQ(slurp(f), "[]");
}

// An in-place write keeps in memory only the old bytes that its new content
// overwrites, and the old length: a sparse file of 1 TiB with a second hard
// link is written by a process that could never hold a copy of it.
TEST_F(FileReplace, AWriteInPlaceKeepsOnlyTheBytesItOverwrites) {
  const fs::path f = dir_ / "m.json";
  spit(f, "");
  fs::resize_file(f, std::uintmax_t{1} << 40);
  fs::create_hard_link(f, dir_ / "link.json");
  const pid_t pid = ::fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Room for what this write needs, far from a copy of the file.
    const rlimit limit{rlim_t{1} << 34, rlim_t{1} << 34};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(250);
#endif
    try {
      auto r = qel::replace_file_content(f.string(), "small");
      ::_exit(r ? 0 : (r.error().errnum & 0xff));
    } catch (const std::bad_alloc&) {
      ::_exit(252);
    }
  }
  EXPECT_EQ(qel::testing::child_exit_code(pid), 0);
  EXPECT_EQ(slurp(f), "small");
  EXPECT_EQ(fs::file_size(dir_ / "link.json"), 5u);
}

}  // namespace
