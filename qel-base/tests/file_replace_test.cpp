// replace_file_content: the rename where it is safe, otherwise what a plain
// in-place write would do. The permission cases run in a forked child that
// has become the unprivileged user "nobody", since the tests run as root.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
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
  ASSERT_EQ(replace_as(false, dir_ / "new.txt", "x"), 0);
  EXPECT_EQ(slurp(dir_ / "new.txt"), "x");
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

// A pid no process has: a child's, once it has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  (void)qel::testing::wait_child(pid);
  return pid;
}

// Writers killed between making their temporary file and the rename leave it
// behind; the next write of that file removes those of writers that are gone,
// and only those.
TEST_F(FileReplace, RemovesTheTemporaryFilesOfGoneWritersOnTheNextWrite) {
  const pid_t live = ::fork();  // a writer still at work
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string gone = std::to_string(gone_pid());
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".a.json.tmp-" + gone + "-0123456789ab", false, true},
      {".a.json.tmp-" + std::to_string(live) + "-0123456789ab", true, false},
      {".a.json.tmp-" + std::to_string(::getpid()) + "-0123456789ab", true, false},  // this process's
      {".a.json.tmp-0123456789ab", true, true},    // names no writer, and two days old
      {".a.json.tmp-0123456789ac", false, false},  // names no writer, and may be at work
      {".b.json.tmp-" + gone + "-0123456789ab", false, false},  // another file's: its own next write
      {".a.json.tmp-" + gone + "-notanid", false, false},       // not a name this writer makes
      {".a.json.tmp-" + gone, false, false},
  };
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    fs::remove(dir_ / "a.json");
    if (existing) spit(dir_ / "a.json", "old");
    for (const Case& c : cases) {
      spit(dir_ / c.name, "half");
      if (c.old) fs::last_write_time(dir_ / c.name, old_time);
    }
    qel::ReplaceOptions options;
    options.new_file_mode = 0600;
    ASSERT_TRUE(qel::replace_file_content((dir_ / "a.json").string(), "new", options));
    EXPECT_EQ(slurp(dir_ / "a.json"), "new");
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) temporaries += e.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(temporaries, cases.size() - 2) << "the write leaves no file of its own";
  }
  ::kill(live, SIGKILL);
  (void)qel::testing::wait_child(live);
}

}  // namespace
