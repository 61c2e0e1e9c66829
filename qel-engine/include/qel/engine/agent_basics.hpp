#pragma once
// The seven built-in agent tools: six file-system tools and a calculator.
//
// Each tool is a synchronous function from a parameter object (a JSON value) to
// a JSON object or an error whose message is the text the caller reports. A
// parameter counts only with the JSON kind the tool expects (text: a string;
// count: a non-negative integer; flag: true or false); any other value counts as
// absent, and when the parameters are not an object every parameter is absent.
// Paths are used as given when they start with "/", otherwise joined to the
// working directory read at each call; nothing is normalised.
//
// The tools keep no state and take no locks; any number may run at once. File
// calls block the calling thread. Errors of failed system calls end in
// "<description> (os error N)".
#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/engine/error.hpp"

namespace qel::engine::agent_basics {

using ToolResult = std::expected<json::Value, Error>;

// The tools that only read the file system: their cached results go stale when
// a writing tool changes a file.
inline constexpr std::array<std::string_view, 4> kReadOnlyFileTools = {"read_file", "list_dir",
                                                                       "find_files", "grep_files"};
// The tools that change files.
inline constexpr std::array<std::string_view, 2> kWritingFileTools = {"write_file", "edit_file"};

// Runs the tool of that exact (case-sensitive) name; any other name fails with
// "no handler for tool '{}'".
ToolResult execute(std::string_view tool, const json::Value& params);

ToolResult read_file(const json::Value& params);
ToolResult write_file(const json::Value& params);
ToolResult edit_file(const json::Value& params);
ToolResult list_dir(const json::Value& params);
ToolResult find_files(const json::Value& params);
ToolResult grep_files(const json::Value& params);
ToolResult calculate(const json::Value& params);

// A path parameter as the path that is opened: unchanged when it starts with
// "/", otherwise the working directory, "/" unless it already ends in one, and
// the text. Fails with "failed to resolve working directory: {}".
std::expected<std::string, Error> resolve_path(std::string_view path, std::string_view tool = {});

// Calls `visit` with the path of every regular file under `start`, depth first
// in directory order, skipping hidden entries and "target", "node_modules" and
// "__pycache__". A regular file as start is visited alone. Each directory is
// read whole and closed before the walk descends, the walk keeps its own stack
// (no recursion) and never enters a directory it is already inside. The first
// failure ends the walk: "failed to read dir '{}': {}", "failed to read dir
// entry: {}" or "failed to read metadata for '{}': {}".
std::expected<void, Error> walk_dir(const std::string& start,
                                    const std::function<void(const std::string&)>& visit,
                                    std::string_view tool = {});

}  // namespace qel::engine::agent_basics
