/*
 * Fills a fixed prompt with a failing skill's counts, code, trigger and description, asking for
 * revised code. The trigger keywords go in as one bracketed list, quoted and escaped so that a
 * quote, line break or invisible character inside a keyword can't blur where it ends. The other
 * fields go in unchanged.
 */
#include "qel/memgine/skill_repair.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "qel/base/text.hpp"

namespace qel::memgine {

namespace {

// The plain space must be let through first: it belongs to U_SPACE_SEPARATOR, which is refused
// below, so a no-break space is escaped while ' ' is not.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char32_t c : text::chars(s)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (printable(c)) {
          text::append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out += '"';
}

}  // namespace

// An empty vector gives "[]"; the words log in and buy give ["log in", "buy"].
std::string quoted_keyword_list(const std::vector<std::string>& keywords) {
  std::string out = "[";
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, keywords[i]);
  }
  out += ']';
  return out;
}

std::string repair_prompt(const SkillMeta& skill) {
  return fmt::format(
      "The following {} skill is failing (success: {}, fail: {}).\n"
      "Current code:\n"
      "```\n"
      "{}\n"
      "```\n"
      "\n"
      "Trigger: persona={}, url={}, keywords={}\n"
      "Description: {}\n"
      "\n"
      "Suggest a revised version of the code that is more likely to succeed. Output ONLY the revised code, no "
      "explanation.",
      skill.platform, skill.stats.success_count, skill.stats.fail_count, skill.code, skill.trigger.persona,
      skill.trigger.url_pattern, quoted_keyword_list(skill.trigger.task_keywords), skill.description);
}

}  // namespace qel::memgine
