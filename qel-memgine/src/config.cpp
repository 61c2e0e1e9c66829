#include <charconv>
#include <cmath>

#include "qel/memgine/config.hpp"
#include "qel/memgine/node.hpp"

namespace qel::memgine {

namespace {

// The plain decimal form of a double, never in exponent notation: the
// shortest digits that read back to the same value (1.1, 0.9500000000000001, 2).
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

std::expected<void, std::string> MemgineConfig::validate() const {
  const double sum = identity_fraction + facts_fraction + conversation_fraction + environment_fraction;
  if (std::fabs(sum - 1.0) > 0.01) {
    return std::unexpected("Layer fractions must sum to 1.0, got " + plain_decimal(sum));
  }
  if (soft_threshold >= hard_threshold) return std::unexpected(std::string("Soft threshold must be < hard threshold"));
  return {};
}

std::string_view code_language_name(CodeLanguage l) {
  static constexpr std::string_view names[] = {"Rust", "Python", "JavaScript", "TypeScript", "Go",
                                               "Java", "Cpp",    "Shell",      "Sql",        "Other"};
  const auto i = static_cast<std::size_t>(l);
  return i < kCodeLanguageCount ? names[i] : "Other";
}

std::uint8_t ContentType::stored_value() const {
  switch (kind) {
    case Kind::natural_language: return 10;
    case Kind::code: return static_cast<std::uint8_t>(language);
    case Kind::structured_data: return 12;
  }
  return 10;
}

std::string_view ContentType::text() const {
  switch (kind) {
    case Kind::natural_language: return "natural_language";
    case Kind::code: return "code";
    case Kind::structured_data: return "structured_data";
  }
  return "natural_language";
}

}  // namespace qel::memgine
