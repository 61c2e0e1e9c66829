#pragma once
// The prompt that asks a model for a revised version of a failing skill.
#include <string>
#include <string_view>
#include <vector>

#include "qel/memgine/skill.hpp"

namespace qel::memgine {

// The keywords as a bracketed list of quoted texts: ["a", "b \"c\""], with
// backslash escapes for quotes, backslashes, NUL, tab, CR, LF and \u{hex} for
// other characters that do not print; [] for none.
std::string quoted_keyword_list(const std::vector<std::string>& keywords);

// Platform, counts, code, trigger and description of the skill, and the
// request to answer with the revised code only.
std::string repair_prompt(const SkillMeta& skill);

}  // namespace qel::memgine
