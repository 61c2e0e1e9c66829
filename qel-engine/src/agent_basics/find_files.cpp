#include <re2/re2.h>

#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "qel/base/text.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

namespace {

// "*" matches any run of characters and "?" any one character; every other
// character, brackets and braces included, matches only itself.
std::string glob_to_regex(std::string_view glob) {
  std::string re = "^";
  for (char c : glob) {
    switch (c) {
      case '*': re += ".*"; break;
      case '?': re += '.'; break;
      case '#': case '$': case '&': case '(': case ')': case '+': case '-': case '.':
      case '[': case '\\': case ']': case '^': case '{': case '|': case '}': case '~':
        re += '\\';
        re += c;
        break;
      default: re += c;
    }
  }
  re += '$';
  return re;
}

std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

ToolResult find_files(const json::Value& params) {
  constexpr std::string_view tool = "find_files";
  auto pattern = text_param(params, "pattern");
  if (!pattern) return std::unexpected(missing(tool, "pattern"));
  const std::uint64_t limit = count_param(params, "max_results").value_or(50);
  auto path = resolve_path(text_param(params, "path").value_or("."), tool);
  if (!path) return std::unexpected(std::move(path).error());

  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(glob_to_regex(*pattern), options);
  if (!re.ok()) {
    return std::unexpected(
        Error{ErrorCode::invalid_pattern, std::string(tool), fmt::format("invalid glob pattern: {}", re.error())});
  }

  json::Array files;
  auto walked = walk_dir(
      *path,
      [&](const std::string& file) {
        if (files.size() >= limit) return;
        std::string_view name = file_name(file);
        if (!text::is_valid_utf8(name)) return;
        if (RE2::FullMatch(name, re)) files.emplace_back(display(file));
      },
      tool);
  if (!walked) return std::unexpected(std::move(walked).error());

  const std::uint64_t count = files.size();
  json::Object out;
  out.emplace("files", std::move(files));
  out.emplace("count", count);
  out.emplace("truncated", count >= limit);
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
