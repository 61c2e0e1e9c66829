/*
 * Turns key modifiers into a bit mask and the text of a wait condition into its typed form.
 */
#include "qel/browser/page_types.hpp"

namespace qel::browser {

// Bits are joined with OR, so order and repeats don't matter: Ctrl and Shift give 2 | 8 = 10, and
// an empty list gives 0.
int modifier_mask(const std::vector<KeyModifier>& modifiers) noexcept {
  int mask = 0;
  for (auto m : modifiers) {
    switch (m) {
      case KeyModifier::Alt: mask |= 1; break;
      case KeyModifier::Ctrl: mask |= 2; break;
      case KeyModifier::Meta: mask |= 4; break;
      case KeyModifier::Shift: mask |= 8; break;
    }
  }
  return mask;
}

// Matching is exact and case-sensitive. Whatever follows a prefix is kept untrimmed, even when it
// is empty.
std::optional<WaitCondition> WaitCondition::parse(std::string_view text) {
  constexpr std::string_view name_prefix = "element_with_name:";
  constexpr std::string_view text_prefix = "a11y_contains_text:";
  if (text == "url_changed") return WaitCondition{UrlChanged{}};
  if (text == "page_loaded") return WaitCondition{PageLoaded{}};
  if (text.starts_with(name_prefix)) return WaitCondition{ElementWithName{std::string(text.substr(name_prefix.size()))}};
  if (text.starts_with(text_prefix)) return WaitCondition{A11yContainsText{std::string(text.substr(text_prefix.size()))}};
  return std::nullopt;
}

}  // namespace qel::browser
