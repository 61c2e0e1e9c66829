#pragma once
// The memory engine's error. Most engine operations cannot fail (model and
// embedding failures are absorbed where they happen); what can fail returns
// std::expected<T, Error>.
#include <string>

namespace qel::memgine {

enum class ErrorCode {
  invalid_config,  // a MemgineConfig failed its check (a programming error of the caller)
  io,              // a file of the engine could not be read or written
};

struct Error {
  ErrorCode code;
  std::string message;  // the display text

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace qel::memgine
