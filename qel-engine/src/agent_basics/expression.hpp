#pragma once
// The calculator's arithmetic expressions, evaluated in double precision.
//
// Language: decimal numbers with optional fraction and exponent; binary + - *
// / % (remainder) ^ (power, right-associative, binding tighter than unary
// minus, so -2^2 is -4); unary + and -; parentheses; calls name(args, ...);
// the constants pi and e; the functions sqrt exp ln abs sin cos tan asin acos
// atan sinh cosh tanh asinh acosh atanh floor ceil round signum (one
// argument), atan2 (two) and max, min (one or more). No variables.
//
// A failure is its message, in one of four families: "Parse error: ..." (the
// text is not an expression), "RPN error: ..." (the tokens do not fit together),
// "Evaluation error: unknown variable `x`." and "Evaluation error: function
// `f`: ..." (a call that cannot be made).
#include <expected>
#include <string>
#include <string_view>

namespace qel::engine::agent_basics::detail {

std::expected<double, std::string> evaluate_expression(std::string_view text);

}  // namespace qel::engine::agent_basics::detail
