#pragma once
// The engine's one error type: what kind of failure, which tool it concerns
// (when one does) and the text users see.
#include <cstdint>
#include <string>

namespace qel::engine {

enum class ErrorCode : std::uint8_t {
  invalid_rate_limit,  // a rate limit that could never let a call through (0 calls, bad window)
  missing_parameter,   // a built-in tool was called without one of its required parameters
  io,                  // a file-system call of a built-in tool failed
  edit_mismatch,       // edit_file's old_text did not occur exactly once
  invalid_pattern,     // a glob or regular expression of a built-in tool could not be built
  evaluation,          // the calculator could not read or evaluate its expression
  no_handler,          // a name that is none of the built-in agent tools
};

struct Error {
  ErrorCode code;
  std::string tool;     // the tool concerned; empty when none
  std::string message;  // the display text

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace qel::engine
