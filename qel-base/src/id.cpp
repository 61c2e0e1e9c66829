#include "qel/base/id.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qel {
namespace {

[[noreturn]] void fail(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

void read_urandom(std::span<unsigned char> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot open /dev/urandom");
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail(err, "cannot read /dev/urandom");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Ids take their bytes from the system source a block at a time, kept per
// thread: one system call per 512 bytes instead of one per id (a run makes an
// id for every action span). Bytes are wiped as they are handed out, and a
// forked child drops the block it inherited, so no two processes share ids.
std::atomic<std::uint64_t> g_fork_generation{0};

struct IdBytes {
  std::array<unsigned char, 512> block;
  std::size_t used = 512;
  std::uint64_t generation = 0;
};
thread_local IdBytes t_id_bytes;

void id_random_bytes(std::span<unsigned char> out) {
  static const bool fork_hook = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)fork_hook;
  IdBytes& pool = t_id_bytes;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    pool.used = pool.block.size();
    pool.generation = generation;
  }
  if (out.size() > pool.block.size()) return os_random_bytes(out);
  if (pool.block.size() - pool.used < out.size()) {
    os_random_bytes(pool.block);
    pool.used = 0;
  }
  unsigned char* from = pool.block.data() + pool.used;
  std::memcpy(out.data(), from, out.size());
  std::memset(from, 0, out.size());
  pool.used += out.size();
}

// Sixteen random bytes with the version-4 and RFC 9562 variant bits set.
std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b;
  id_random_bytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

}  // namespace

void os_random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return read_urandom(out.subspan(done));
      fail(errno, "cannot read the system random source");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string new_id() {
  // The first six bytes of a version-4 UUID: the version and variant bits lie
  // beyond them, so all 48 bits are random.
  std::array<unsigned char, 6> b;
  id_random_bytes(b);
  std::string out;
  out.reserve(12);
  for (unsigned char byte : b) append_hex(out, byte);
  return out;
}

std::string uuid_v4() {
  const auto b = uuid_bytes();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, b[i]);
  }
  return out;
}

}  // namespace qel
