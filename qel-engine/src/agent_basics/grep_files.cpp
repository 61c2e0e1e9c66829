#include <re2/re2.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

namespace {

// Files larger than this are not searched (and never read past it).
constexpr std::size_t kMaxGrepBytes = 524288;

constexpr std::array<std::string_view, 27> kTextExtensions = {
    "c",   "h",   "cc",  "cs",  "go",  "js",  "kt",   "md",   "py",   "rb",   "rs",   "sh",   "ts",  "cpp",
    "css", "ini", "jsx", "sql", "tsx", "txt", "xml",  "yml",  "html", "java", "json", "toml", "yaml"};

// The text after the last "." of the file name; a name whose only "." is its
// first character has none.
std::optional<std::string_view> extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool searchable(std::string_view path) {
  auto ext = extension(path);
  return ext && std::find(kTextExtensions.begin(), kTextExtensions.end(), *ext) != kTextExtensions.end();
}

}  // namespace

ToolResult grep_files(const json::Value& params) {
  constexpr std::string_view tool = "grep_files";
  auto pattern = text_param(params, "pattern");
  if (!pattern) return std::unexpected(missing(tool, "pattern"));
  const std::uint64_t limit = count_param(params, "max_results").value_or(50);
  auto path = resolve_path(text_param(params, "path").value_or("."), tool);
  if (!path) return std::unexpected(std::move(path).error());

  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(*pattern, options);
  if (!re.ok()) {
    return std::unexpected(
        Error{ErrorCode::invalid_pattern, std::string(tool), fmt::format("invalid regex pattern: {}", re.error())});
  }

  json::Array matches;
  auto walked = walk_dir(
      *path,
      [&](const std::string& file) {
        if (matches.size() >= limit || !searchable(file)) return;
        // Unreadable, non-UTF-8 and oversized files are passed over silently.
        auto text = read_text(file, kMaxGrepBytes);
        if (!text) return;
        std::vector<std::string_view> lines = split_lines(*text);
        for (std::size_t i = 0; i < lines.size() && matches.size() < limit; ++i) {
          if (!RE2::PartialMatch(lines[i], re)) continue;
          json::Object match;
          match.emplace("path", display(file));
          match.emplace("line", static_cast<std::uint64_t>(i + 1));
          match.emplace("text", std::string(lines[i]));
          matches.emplace_back(std::move(match));
        }
      },
      tool);
  if (!walked) return std::unexpected(std::move(walked).error());

  const std::uint64_t count = matches.size();
  json::Object out;
  out.emplace("matches", std::move(matches));
  out.emplace("count", count);
  out.emplace("truncated", count >= limit);
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
