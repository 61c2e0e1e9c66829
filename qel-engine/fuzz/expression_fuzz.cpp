// Fuzz target: the calculator's expression reader and evaluator. Any text must
// give a number or a message of one of the four families, never a crash; deep
// nesting must not exhaust the stack (the reader keeps its own stacks).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_basics/expression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qel::engine::agent_basics::detail::evaluate_expression(text);
  if (!r) {
    const std::string& m = r.error();
    const bool known = m.starts_with("Parse error: ") || m.starts_with("RPN error: ") ||
                       m.starts_with("Evaluation error: unknown variable `") ||
                       m.starts_with("Evaluation error: function `");
    if (!known) std::abort();
  }
  return 0;
}
