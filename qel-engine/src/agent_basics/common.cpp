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
#include "qel/base/user_file.hpp"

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

std::expected<std::string, ReadError> read_text(const std::string& path,
                                                std::optional<std::size_t> max_bytes) {
  if (has_nul(path)) return std::unexpected(ReadError{ReadFailure::os, std::string(kNulInPath)});
  // Only a regular file is read: a named pipe would wait for a writer for
  // ever and a device may never end.
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(ReadError{ReadFailure::os, file.error().text});
  auto out = file->read_all(max_bytes.value_or(kNoSizeLimit));
  if (!out) {
    if (out.error().fault == FileFault::too_large) return std::unexpected(ReadError{ReadFailure::too_large, {}});
    return std::unexpected(ReadError{ReadFailure::os, out.error().text});
  }
  if (!text::is_valid_utf8(*out)) {
    return std::unexpected(ReadError{ReadFailure::invalid_utf8, "stream did not contain valid UTF-8"});
  }
  return std::move(*out);
}

}  // namespace qel::engine::agent_basics::detail
