#pragma once
// Numeric settings from the environment: every QEL_* variable that holds a
// number (time limits, byte limits, thread counts) is read here, by one rule,
// so that a value means the same to every component.
//
// The rule: the value is ASCII digits only (no blank, no sign, no point, no
// unit). A number below the setting's least value (0 where 0 means nothing)
// cannot be used; a number above its cap, however many digits it has, means
// the cap. An unset or empty variable is the default without a word; a value
// that cannot be used is reported as a warning naming both, once for each of
// the last few such values of that variable (a process switching between two
// bad values is not told on every read), and the default applies.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qel::env {

struct NumberRule {
  std::uint64_t least = 1;                                     // smaller numbers cannot be used
  std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();  // larger numbers mean this
};

// Milliseconds of a time limit: any more than a hundred years is a hundred
// years, a time point that far ahead still fits the clocks.
inline constexpr std::uint64_t kHundredYearsMs = 100ull * 365 * 24 * 3600 * 1000;
inline constexpr NumberRule kMilliseconds{1, kHundredYearsMs};
inline constexpr NumberRule kSeconds{1, kHundredYearsMs / 1000};

// The number the text stands for under the rule, or nullopt when it cannot be
// used (empty text included). No environment, no logging.
std::optional<std::uint64_t> parse_number(std::string_view text, NumberRule rule);

// The variable's number, or nullopt for the default: unset, empty, or a value
// that cannot be used (then a warning, target "qel_base::env", once).
std::optional<std::uint64_t> number(const char* name, NumberRule rule = {});

}  // namespace qel::env
