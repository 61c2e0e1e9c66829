// The built-in tool "calculate": an arithmetic expression evaluated to a number.
#include <fmt/format.h>

#include "agent_basics/common.hpp"
#include "agent_basics/expression.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/engine/agent_basics.hpp"

namespace qel::engine::agent_basics {

using namespace detail;

ToolResult calculate(const json::Value& params) {
  constexpr std::string_view tool = "calculate";
  auto expression = text_param(params, "expression");
  if (!expression) return std::unexpected(missing(tool, "expression"));
  auto value = evaluate_expression(*expression);
  if (!value) {
    return std::unexpected(Error{ErrorCode::evaluation, std::string(tool),
                                 fmt::format("failed to evaluate expression: {}", value.error())});
  }
  json::Object out;
  out.emplace("result", json::Value(*value));  // infinity and NaN become null
  return json::Value(std::move(out));
}

}  // namespace qel::engine::agent_basics
