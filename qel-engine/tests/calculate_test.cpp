#include <gtest/gtest.h>

#include <string>

#include "agent_basics/expression.hpp"
#include "qel/base/json.hpp"
#include "qel/engine/agent_basics.hpp"

namespace json = qel::json;
namespace ab = qel::engine::agent_basics;

namespace {

std::string calc(const char* expression) {
  auto r = ab::calculate(json::Value(json::Object{{"expression", expression}}));
  return r ? json::to_string(*r) : "error: " + r.error().message;
}

}  // namespace

TEST(Calculate, Values) {
  struct Case {
    const char* expression;
    const char* result;
  };
  Case cases[] = {
      {"2 + 3 * 4", R"({"result":14.0})"},
      {"1/0", R"({"result":null})"},
      {"0/0", R"({"result":null})"},
      {"max(1, 7, 3)", R"({"result":7.0})"},
      {"min(4)", R"({"result":4.0})"},
      {"(1 + 2) * 3", R"({"result":9.0})"},
      {"2 ^ 3 ^ 2", R"({"result":512.0})"},  // right-associative
      {"-2^2", R"({"result":-4.0})"},        // power binds tighter than unary minus
      {"2^-1", R"({"result":0.5})"},
      {"--3", R"({"result":3.0})"},
      {"+4 - -1", R"({"result":5.0})"},
      {"2 * -3", R"({"result":-6.0})"},
      {"10 - 4 - 3", R"({"result":3.0})"},
      {"7 % 4", R"({"result":3.0})"},
      {"-7 % 4", R"({"result":-3.0})"},
      {"1.5e3 + .5 + 2.", R"({"result":1502.5})"},
      {"1E-2", R"({"result":0.01})"},
      {"1e400", R"({"result":null})"},
      {"pi", R"({"result":3.141592653589793})"},
      {"e", R"({"result":2.718281828459045})"},
      {"sqrt(16) + abs(-2) + floor(2.7) + ceil(2.1)", R"({"result":11.0})"},
      {"round(2.5) + round(-2.5)", R"({"result":0.0})"},
      {"signum(-3) + signum(0)", R"({"result":0.0})"},
      {"ln(e) + exp(0)", R"({"result":2.0})"},
      {"atan2(1, 1) * 4", R"({"result":3.141592653589793})"},
      {"sqrt(-1)", R"({"result":null})"},
      {" \t2\n*\r3 ", R"({"result":6.0})"},
      {"max (1, min(2, 3))", R"({"result":2.0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(calc(c.expression), c.result) << c.expression;
}

TEST(Calculate, MessageFamilies) {
  struct Case {
    const char* expression;
    const char* message;
  };
  Case cases[] = {
      {"x + 1", "Evaluation error: unknown variable `x`."},
      {"sqrt(y)", "Evaluation error: unknown variable `y`."},
      {"foo(1)", "Evaluation error: function `foo`: Unknown function"},
      {"pi(2)", "Evaluation error: function `pi`: Unknown function"},
      {"sin(1, 2)", "Evaluation error: function `sin`: Expected 1 arguments"},
      {"atan2(1)", "Evaluation error: function `atan2`: Expected 2 arguments"},
      {"", "Parse error: Missing argument at the end of expression."},
      {"2 +", "Parse error: Missing argument at the end of expression."},
      {"max(1,", "Parse error: Missing argument at the end of expression."},
      {"(1", "Parse error: Missing 1 right parenthesis."},
      {"((1", "Parse error: Missing 2 right parentheses."},
      {"sin(cos(1", "Parse error: Missing 2 right parentheses."},
      {"1)", "Parse error: Unexpected token at byte 1."},
      {"2 3", "Parse error: Unexpected token at byte 2."},
      {"1,2", "Parse error: Unexpected token at byte 1."},
      {"(1,2)", "Parse error: Unexpected token at byte 2."},
      {"2 * * 3", "Parse error: Unexpected token at byte 4."},
      {"max()", "Parse error: Unexpected token at byte 4."},
      {"3 $ 4", "Parse error: Unexpected token at byte 2."},
      {"é", "Parse error: Unexpected token at byte 0."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calc(c.expression), std::string("error: failed to evaluate expression: ") + c.message) << c.expression;
  }
  EXPECT_EQ(calc("x"), "error: failed to evaluate expression: Evaluation error: unknown variable `x`.");
  // Deep nesting is read without recursion.
  const std::string deep = std::string(200000, '(') + "1" + std::string(200000, ')');
  EXPECT_EQ(calc(deep.c_str()), R"({"result":1.0})");
  const std::string open = std::string(200000, '(') + "1";
  EXPECT_EQ(calc(open.c_str()), "error: failed to evaluate expression: Parse error: Missing 200000 right parentheses.");
  auto r = ab::calculate(json::Value(json::Object{{"expression", 5}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing 'expression' parameter");
}
