#include "agent_basics/expression.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qel::engine::agent_basics::detail {

namespace {

enum class Kind : std::uint8_t { number, var, func, lparen, rparen, comma, binary, unary };

struct Token {
  Kind kind = Kind::number;
  double number = 0;
  std::string name = {};  // var and func
  char op = 0;       // binary and unary
  std::size_t args = 0;  // func, once counted
};

std::string parse_error(std::string_view what) { return fmt::format("Parse error: {}", what); }
std::string rpn_error(std::string_view what) { return fmt::format("RPN error: {}", what); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || is_digit(c); }

// Length of a number at the start of s: digits with an optional fraction, or a
// fraction alone, then an optional exponent; 0 when there is none.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  std::size_t int_digits = i;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    frac_digits = j - i - 1;
    if (int_digits > 0 || frac_digits > 0) i = j;
  }
  if (int_digits == 0 && frac_digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k > j) i = k;
  }
  return i;
}

// Reads the text into tokens. Two states: expecting an operand ("left") or an
// operator after one; a stack of open parentheses tells whether a comma (only
// inside a call) or a closing parenthesis (only when one is open) may come.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
  enum class Paren : std::uint8_t { subexpr, func };
  std::vector<Paren> parens;
  std::vector<Token> out;
  bool want_operand = true;
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size()) break;
    const char c = text[pos];
    const std::string_view rest = text.substr(pos);
    auto unexpected = [&] {
      return std::unexpected(parse_error(fmt::format("Unexpected token at byte {}.", pos)));
    };
    if (want_operand) {
      if (std::size_t n = number_length(rest); n > 0) {
        // strtod_l with the C locale: correctly rounded, infinity when too
        // large, zero or a subnormal when too small, whatever the process locale.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        const std::string digits(rest.substr(0, n));
        const double v = ::strtod_l(digits.c_str(), nullptr, c_locale);
        out.push_back(Token{.kind = Kind::number, .number = v});
        pos += n;
        want_operand = false;
      } else if (ident_start(c)) {
        std::size_t n = 1;
        while (n < rest.size() && ident_char(rest[n])) ++n;
        std::string name(rest.substr(0, n));
        std::size_t after = n;
        while (after < rest.size() && is_space(rest[after])) ++after;
        if (after < rest.size() && rest[after] == '(') {
          out.push_back(Token{.kind = Kind::func, .name = std::move(name)});
          parens.push_back(Paren::func);
          pos += after + 1;
        } else {
          out.push_back(Token{.kind = Kind::var, .name = std::move(name)});
          pos += n;
          want_operand = false;
        }
      } else if (c == '+' || c == '-') {
        out.push_back(Token{.kind = Kind::unary, .op = c});
        ++pos;
      } else if (c == '(') {
        out.push_back(Token{.kind = Kind::lparen});
        parens.push_back(Paren::subexpr);
        ++pos;
      } else {
        return unexpected();
      }
    } else {
      if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^') {
        out.push_back(Token{.kind = Kind::binary, .op = c});
        want_operand = true;
      } else if (c == ')' && !parens.empty()) {
        out.push_back(Token{.kind = Kind::rparen});
        parens.pop_back();
      } else if (c == ',' && !parens.empty() && parens.back() == Paren::func) {
        out.push_back(Token{.kind = Kind::comma});
        want_operand = true;
      } else {
        return unexpected();
      }
      ++pos;
    }
  }
  if (want_operand) return std::unexpected(parse_error("Missing argument at the end of expression."));
  if (!parens.empty()) {
    return std::unexpected(parse_error(
        fmt::format("Missing {} right parenthes{}.", parens.size(), parens.size() == 1 ? "is" : "es")));
  }
  return out;
}

enum class Assoc : std::uint8_t { left, right, none };
struct PrecAssoc {
  int prec;
  Assoc assoc;
};

PrecAssoc prec_assoc(const Token& t) {
  if (t.kind == Kind::binary) {
    switch (t.op) {
      case '+': case '-': return {1, Assoc::left};
      case '*': case '/': case '%': return {2, Assoc::left};
      default: return {4, Assoc::right};  // '^'
    }
  }
  if (t.kind == Kind::unary) return {3, Assoc::none};
  return {0, Assoc::none};  // parentheses and calls on the operator stack
}

// Shunting-yard into reverse Polish order; calls learn their argument counts.
std::expected<std::vector<Token>, std::string> to_rpn(std::vector<Token> input) {
  std::vector<Token> output;
  std::vector<std::pair<std::size_t, Token>> stack;
  for (std::size_t index = 0; index < input.size(); ++index) {
    Token& token = input[index];
    switch (token.kind) {
      case Kind::number:
      case Kind::var: output.push_back(std::move(token)); break;
      case Kind::unary:
      case Kind::lparen:
      case Kind::func: stack.emplace_back(index, std::move(token)); break;
      case Kind::binary: {
        PrecAssoc a = prec_assoc(token);
        while (!stack.empty()) {
          PrecAssoc b = prec_assoc(stack.back().second);
          bool pop = (a.assoc == Assoc::left && a.prec <= b.prec) || (a.assoc == Assoc::right && a.prec < b.prec);
          if (!pop) break;
          output.push_back(std::move(stack.back().second));
          stack.pop_back();
        }
        stack.emplace_back(index, std::move(token));
        break;
      }
      case Kind::rparen: {
        bool found = false;
        while (!stack.empty()) {
          Token t = std::move(stack.back().second);
          stack.pop_back();
          if (t.kind == Kind::lparen) {
            found = true;
            break;
          }
          if (t.kind == Kind::func) {
            t.args += 1;
            output.push_back(std::move(t));
            found = true;
            break;
          }
          output.push_back(std::move(t));
        }
        if (!found) return std::unexpected(rpn_error(fmt::format("Mismatched right parenthesis at token {}.", index)));
        break;
      }
      case Kind::comma: {
        bool found = false;
        while (!stack.empty()) {
          if (stack.back().second.kind == Kind::lparen) break;
          if (stack.back().second.kind == Kind::func) {
            stack.back().second.args += 1;
            found = true;
            break;
          }
          output.push_back(std::move(stack.back().second));
          stack.pop_back();
        }
        if (!found) return std::unexpected(rpn_error(fmt::format("Unexpected comma at token {}", index)));
        break;
      }
    }
  }
  while (!stack.empty()) {
    auto [index, t] = std::move(stack.back());
    stack.pop_back();
    if (t.kind == Kind::lparen || t.kind == Kind::func) {
      return std::unexpected(rpn_error(fmt::format("Mismatched left parenthesis at token {}.", index)));
    }
    output.push_back(std::move(t));
  }
  // Every prefix must leave an operand, and the whole exactly one.
  std::int64_t operands = 0;
  for (std::size_t index = 0; index < output.size(); ++index) {
    const Token& t = output[index];
    if (t.kind == Kind::number || t.kind == Kind::var) operands += 1;
    if (t.kind == Kind::binary) operands -= 1;
    if (t.kind == Kind::func) operands -= static_cast<std::int64_t>(t.args) - 1;
    if (operands <= 0) return std::unexpected(rpn_error(fmt::format("Missing operands at token {}", index)));
  }
  if (operands > 1) return std::unexpected(rpn_error("Too many operands left at the end of expression."));
  return output;
}

std::optional<double (*)(double)> unary_function(std::string_view name) {
  struct Entry {
    std::string_view name;
    double (*fn)(double);
  };
  static const Entry table[] = {
      {"sqrt", [](double x) { return std::sqrt(x); }},   {"exp", [](double x) { return std::exp(x); }},
      {"ln", [](double x) { return std::log(x); }},       {"abs", [](double x) { return std::fabs(x); }},
      {"sin", [](double x) { return std::sin(x); }},      {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},      {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},    {"atan", [](double x) { return std::atan(x); }},
      {"sinh", [](double x) { return std::sinh(x); }},    {"cosh", [](double x) { return std::cosh(x); }},
      {"tanh", [](double x) { return std::tanh(x); }},    {"asinh", [](double x) { return std::asinh(x); }},
      {"acosh", [](double x) { return std::acosh(x); }},  {"atanh", [](double x) { return std::atanh(x); }},
      {"floor", [](double x) { return std::floor(x); }},  {"ceil", [](double x) { return std::ceil(x); }},
      // Halves round away from zero.
      {"round", [](double x) { return std::round(x); }},
      // 1 for positive numbers and +0, -1 for negative numbers and -0.
      {"signum", [](double x) { return std::isnan(x) ? x : std::copysign(1.0, x); }},
  };
  for (const Entry& e : table) {
    if (e.name == name) return e.fn;
  }
  return std::nullopt;
}

std::string function_error(std::string_view name, std::string_view what) {
  return fmt::format("Evaluation error: function `{}`: {}", name, what);
}

std::expected<double, std::string> call(const std::string& name, std::span<const double> args) {
  if (auto fn = unary_function(name)) {
    if (args.size() != 1) return std::unexpected(function_error(name, "Expected 1 arguments"));
    return (*fn)(args[0]);
  }
  if (name == "atan2") {
    if (args.size() != 2) return std::unexpected(function_error(name, "Expected 2 arguments"));
    return std::atan2(args[0], args[1]);
  }
  if (name == "max" || name == "min") {
    if (args.empty()) return std::unexpected(function_error(name, "Too few arguments"));
    double r = args[0];
    for (double a : args.subspan(1)) r = name == "max" ? std::fmax(r, a) : std::fmin(r, a);
    return r;
  }
  return std::unexpected(function_error(name, "Unknown function"));
}

double apply_binary(char op, double a, double b) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return a / b;
    case '%': return std::fmod(a, b);
    default: return std::pow(a, b);
  }
}

}  // namespace

std::expected<double, std::string> evaluate_expression(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  auto rpn = to_rpn(std::move(*tokens));
  if (!rpn) return std::unexpected(std::move(rpn).error());

  std::vector<double> stack;
  for (const Token& t : *rpn) {
    switch (t.kind) {
      case Kind::number: stack.push_back(t.number); break;
      case Kind::var:
        if (t.name == "pi") {
          stack.push_back(3.141592653589793);
        } else if (t.name == "e") {
          stack.push_back(2.718281828459045);
        } else {
          return std::unexpected(fmt::format("Evaluation error: unknown variable `{}`.", t.name));
        }
        break;
      case Kind::unary:
        if (t.op == '-') stack.back() = -stack.back();
        break;
      case Kind::binary: {
        double b = stack.back();
        stack.pop_back();
        stack.back() = apply_binary(t.op, stack.back(), b);
        break;
      }
      case Kind::func: {
        // to_rpn checked that enough operands are there.
        std::size_t first = stack.size() - t.args;
        auto r = call(t.name, std::span<const double>(stack).subspan(first));
        if (!r) return std::unexpected(std::move(r).error());
        stack.resize(first);
        stack.push_back(*r);
        break;
      }
      default: break;
    }
  }
  return stack.back();
}

}  // namespace qel::engine::agent_basics::detail
