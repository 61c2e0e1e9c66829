#pragma once
// Shared pieces of the built-in agent tools: parameter readers, the line rule,
// path display and whole-file reading.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/engine/error.hpp"

namespace qel::engine::agent_basics::detail {

// Parameters by kind; a value of another kind is absent.
std::optional<std::string_view> text_param(const json::Value& params, std::string_view key);
std::optional<std::uint64_t> count_param(const json::Value& params, std::string_view key);
std::optional<bool> flag_param(const json::Value& params, std::string_view key);

// "missing '{}' parameter"
Error missing(std::string_view tool, std::string_view key);
Error io_error(std::string_view tool, std::string message);

// A path holding a NUL byte names no file: the system would cut it there and
// use what comes before (so "a.json\0.bak" would be "a.json"). Every file
// operation refuses such a path with this text where the system's error text
// would stand.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// How a path is shown in results and messages: its bytes as UTF-8, invalid
// sequences replaced by U+FFFD.
std::string display(std::string_view path);

// `dir` joined with `name`, with one "/" between them unless `dir` ends in one.
std::string join_path(std::string_view dir, std::string_view name);

// The lines of a text: pieces ended by "\n" (a "\r" right before it belongs to
// the ending), plus a last piece without one; the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);
std::size_t count_lines(std::string_view text);

// Whether the walk and list_dir pass over an entry of this name.
bool excluded_name(std::string_view name);

enum class ReadFailure : std::uint8_t { os, invalid_utf8, too_large };
struct ReadError {
  ReadFailure kind;
  std::string text;  // the system error text, or "stream did not contain valid UTF-8"
};

// Reads a file as UTF-8 text. With `max_bytes`, never reads more than one byte
// past the limit and fails with too_large when the file is longer.
std::expected<std::string, ReadError> read_text(const std::string& path,
                                                std::optional<std::size_t> max_bytes = std::nullopt);

}  // namespace qel::engine::agent_basics::detail
