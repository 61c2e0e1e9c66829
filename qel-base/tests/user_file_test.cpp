// Opening a user's paths: a regular file is opened; a named pipe, a device, a
// socket, a folder and a dangling link are refused at once, without a byte
// read and without waiting for a writer; reads stop at their limit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qel/base/user_file.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using qel::FileFault;

namespace {

// Gives each test a fresh folder with one entry of each kind: a file of five bytes, a pipe, a
// folder, a bound socket, and links to the file, to the pipe and to nothing. Tests name entries
// through at(), and none may create "absent", since the dangling link relies on its absence.
class UserFile : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override {
    write(dir_ / "file", "hello");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "absent", dir_ / "dangling");
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (dir_ / "sock").string();
    // Strictly less, so that a zero byte is left after the path: copy() writes none, and the one
    // that ends the string comes from the zeroed addr.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    // Binding is what creates the socket's entry in the folder; nothing has to listen on it.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override { ::close(socket_); }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  std::string at(const char* name) const { return (dir_ / name).string(); }

  // Declared before dir_, which is initialized from it; members are initialized in the order of
  // their declaration.
  qel::testing::TempFolder temp_{"user-file"};
  fs::path dir_ = temp_.path();
  int socket_ = -1;
};

struct Case {
  const char* name;  // inside the temporary folder, or an absolute path
  FileFault fault;
  int errnum;
  const char* text;
};

TEST_F(UserFile, OnlyARegularFileIsOpenedForReading) {
  // A link is judged by its target, so link-to-fifo gives the pipe's error. A folder and a missing
  // target carry the system's own error instead of not_regular.
  const Case cases[] = {
      {"fifo", FileFault::not_regular, EINVAL, "not a regular file (a named pipe)"},
      {"link-to-fifo", FileFault::not_regular, EINVAL, "not a regular file (a named pipe)"},
      {"sock", FileFault::not_regular, EINVAL, "not a regular file (a socket)"},
      {"/dev/zero", FileFault::not_regular, EINVAL, "not a regular file (a character device)"},
      {"folder", FileFault::os, EISDIR, "Is a directory (os error 21)"},
      {"dangling", FileFault::os, ENOENT, "No such file or directory (os error 2)"},
      {"absent", FileFault::os, ENOENT, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names that start with a slash, such as /dev/zero, are used as they are; the others lie in
    // the fixture's folder.
    const std::string path = c.name[0] == '/' ? c.name : at(c.name);
    auto opened = qel::read_regular_file(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, c.fault);
    EXPECT_EQ(opened.error().errnum, c.errnum);
    EXPECT_EQ(opened.error().text, c.text);
    EXPECT_EQ(opened.error().path, path);
    EXPECT_EQ(opened.error().message(), "'" + path + "': " + c.text);
  }
  EXPECT_EQ(qel::read_regular_file(at("file")).value(), "hello");
  EXPECT_EQ(qel::read_regular_file(at("link")).value(), "hello");
}

TEST_F(UserFile, TheOpenedFileBlocksAgainAfterTheCheck) {
  auto f = qel::open_regular_file(at("file"));
  ASSERT_TRUE(f);
  // Reads the flags of the open descriptor: whatever the open used to avoid waiting on a pipe,
  // later reads must block as usual.
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(f->size(), 5u);
}

TEST_F(UserFile, AReadStopsAtItsLimit) {
  write(dir_ / "big", std::string(1000, 'x'));
  // The limit is inclusive: 1000 bytes pass with a limit of 1000 and are refused with 999.
  EXPECT_EQ(qel::read_regular_file(at("big"), 1000).value().size(), 1000u);
  auto over = qel::read_regular_file(at("big"), 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fault, FileFault::too_large);
  EXPECT_EQ(over.error().errnum, EFBIG);
  EXPECT_EQ(over.error().message(), "'" + at("big") + "': larger than the limit of 999 bytes");
  // procfs files claim a size of 0; the limit holds for the bytes read.
  auto proc = qel::read_regular_file("/proc/self/maps", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().fault, FileFault::too_large);
}

TEST_F(UserFile, AFileInAFolderIsOpenedByName) {
  auto d = qel::open_directory(dir_.string());
  ASSERT_TRUE(d);
  // The last argument says whether a link may be followed: with false, "link" fails with ELOOP
  // although its target is a regular file; with true, it opens.
  EXPECT_EQ(qel::open_regular_file_at(d->fd(), "file", at("file"), false).value().read_all().value(), "hello");
  auto fifo = qel::open_regular_file_at(d->fd(), "fifo", at("fifo"), false);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().fault, FileFault::not_regular);
  auto link = qel::open_regular_file_at(d->fd(), "link", at("link"), false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().errnum, ELOOP);
  EXPECT_TRUE(qel::open_regular_file_at(d->fd(), "link", at("link"), true));
}

TEST_F(UserFile, OnlyAFolderIsOpenedAsAFolder) {
  for (const char* name : {"file", "fifo", "sock", "dangling"}) {
    SCOPED_TRACE(name);
    auto d = qel::open_directory(at(name));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().fault, FileFault::os);
    // The name is turned into a std::string because comparing two char pointers would compare
    // addresses. The dangling link gives ENOENT, as there is no target whose kind could be wrong.
    EXPECT_EQ(d.error().errnum, std::string(name) == "dangling" ? ENOENT : ENOTDIR);
  }
}

TEST_F(UserFile, WritingRefusesPipesAndSocketsWithoutWaitingForAReader) {
  for (const char* name : {"fifo", "link-to-fifo", "sock"}) {
    SCOPED_TRACE(name);
    // A plain write-only open of a pipe waits for a reader, and none exists here, so a mistake may
    // show as a hang instead of a failed check.
    auto w = qel::open_for_writing(at(name), O_WRONLY | O_TRUNC);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().fault, FileFault::not_regular);
    EXPECT_FALSE(qel::check_write_target(at(name)));
  }
  // A pipe that has a reader is refused as well.
  const int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // With O_NONBLOCK this read end opens at once, without a writer. It stays open during the next
  // call, so a refusal there cannot come from a missing reader, and it is closed before the
  // checks, which may leave the test early.
  ASSERT_GE(reader, 0);
  auto w = qel::open_for_writing(at("fifo"), O_WRONLY);
  ::close(reader);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "not a regular file (a named pipe)");

  auto folder = qel::open_for_writing(at("folder"), O_WRONLY);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errnum, EISDIR);
  EXPECT_TRUE(qel::check_write_target(at("folder")));  // left to the open

  // A character device is accepted for writing here, unlike /dev/zero, which is refused for
  // reading.
  EXPECT_TRUE(qel::open_for_writing("/dev/null", O_WRONLY));
  EXPECT_TRUE(qel::check_write_target("/dev/null"));
  // O_EXCL fails on an existing entry, so the name must be one that SetUp does not create.
  auto created = qel::open_for_writing(at("new"), O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(created);
  EXPECT_EQ(::fcntl(created->fd(), F_GETFL) & O_NONBLOCK, 0);
  // A missing target passes, since the write may be what creates it.
  EXPECT_TRUE(qel::check_write_target(at("absent")));
}

TEST_F(UserFile, APathWithANulByteIsRefused) {
  // The length of 3 keeps the NUL and the b in the string; without it the literal would end at the
  // NUL and the path would be just "a".
  auto r = qel::read_regular_file(std::string("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum, EINVAL);
  EXPECT_EQ(r.error().text, "file name contained an unexpected NUL byte");
}

}  // namespace
