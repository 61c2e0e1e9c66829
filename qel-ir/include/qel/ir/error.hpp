#pragma once
// The one error type of qel-ir: why a text could not be read as proposal
// records. Everything else in this component is a plain function that cannot
// fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/base/json.hpp"

namespace qel::ir {

struct Error {
  enum class Code : std::uint8_t {
    read,  // the text is not valid JSON or not a valid record (wrong kind, missing field, ...)
  };
  Code code = Code::read;
  // The reader's message without the position, e.g. "missing field `actions`".
  std::string message;
  // 1-based line and 0-based column where reading stopped; line 0 means no position.
  std::size_t line = 0;
  std::size_t column = 0;

  // The display text: "missing field `actions` at line 1 column 2".
  std::string to_string() const;

  static Error from_json(const json::Error& e) { return Error{Code::read, e.message, e.line, e.column}; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace qel::ir
