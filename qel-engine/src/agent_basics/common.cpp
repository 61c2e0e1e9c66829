#include "agent_basics/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "qel/base/os_error.hpp"
#include "qel/base/text.hpp"

namespace qel::engine::agent_basics::detail {

std::optional<std::string_view> text_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->get_string()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::uint64_t> count_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  // Non-negative integers are always held unsigned; negative ones and floats
  // (10.0 included) are other kinds.
  if (!v || v->type() != json::Type::UInt) return std::nullopt;
  return v->get_u64();
}

std::optional<bool> flag_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v) return std::nullopt;
  return v->get_bool();
}

Error missing(std::string_view tool, std::string_view key) {
  return Error{ErrorCode::missing_parameter, std::string(tool), fmt::format("missing '{}' parameter", key)};
}

Error io_error(std::string_view tool, std::string message) {
  return Error{ErrorCode::io, std::string(tool), std::move(message)};
}

std::string display(std::string_view path) { return text::to_utf8_lossy(path); }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

bool excluded_name(std::string_view name) {
  return (!name.empty() && name.front() == '.') || name == "target" || name == "node_modules" ||
         name == "__pycache__";
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, ReadError> read_text(const std::string& path,
                                                std::optional<std::size_t> max_bytes) {
  if (has_nul(path)) return std::unexpected(ReadError{ReadFailure::os, std::string(kNulInPath)});
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ReadError{ReadFailure::os, last_os_error_text()});
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    hint = static_cast<std::size_t>(st.st_size);
    if (max_bytes && hint > *max_bytes) return std::unexpected(ReadError{ReadFailure::too_large, {}});
  }
  // The size seen by fstat is only a hint (the file may grow, procfs reports 0):
  // the limit is enforced on the bytes actually read.
  const std::size_t cap = max_bytes ? *max_bytes + 1 : SIZE_MAX;
  std::string out;
  out.reserve(std::min(hint, cap) + 1);
  char buf[65536];
  while (out.size() < cap) {
    std::size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadFailure::os, last_os_error_text()});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (max_bytes && out.size() > *max_bytes) return std::unexpected(ReadError{ReadFailure::too_large, {}});
  if (!text::is_valid_utf8(out)) {
    return std::unexpected(ReadError{ReadFailure::invalid_utf8, "stream did not contain valid UTF-8"});
  }
  return out;
}

}  // namespace qel::engine::agent_basics::detail
