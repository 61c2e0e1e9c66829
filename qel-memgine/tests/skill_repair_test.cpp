// The repair prompt of a failing skill.
#include <gtest/gtest.h>

#include "qel/memgine/skill_repair.hpp"

namespace qel::memgine {
namespace {

TEST(QuotedKeywordList, EscapesLikeADebugList) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{}, "[]"},
      {{"login"}, R"(["login"])"},
      {{"a", "b c"}, R"(["a", "b c"])"},
      {{"say \"hi\"", "C:\\dir"}, R"(["say \"hi\"", "C:\\dir"])"},
      {{std::string("n\0t\t\r\n", 6)}, R"(["n\0t\t\r\n"])"},
      {{"\x1b[0m"}, R"(["\u{1b}[0m"])"},
      {{"caf\xc3\xa9 \xe2\x82\xac"}, "[\"caf\xc3\xa9 \xe2\x82\xac\"]"},  // letters and symbols print
      {{"\xc2\xa0\xe2\x80\x8b"}, R"(["\u{a0}\u{200b}"])"},            // no-break space, zero-width space
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_keyword_list(c.in), c.out);
}

TEST(RepairPrompt, FillsEveryPlaceholderInOrder) {
  SkillMeta s;
  s.name = "login";
  s.platform = "browser";
  s.code = "click('#go')";
  s.description = "Log in";
  s.trigger = SkillTrigger{"web agent", "example.com/*", {"log in", "sign"}};
  s.stats.success_count = 2;
  s.stats.fail_count = 7;
  EXPECT_EQ(repair_prompt(s),
            "The following browser skill is failing (success: 2, fail: 7).\n"
            "Current code:\n```\nclick('#go')\n```\n\n"
            "Trigger: persona=web agent, url=example.com/*, keywords=[\"log in\", \"sign\"]\n"
            "Description: Log in\n\n"
            "Suggest a revised version of the code that is more likely to succeed. Output ONLY the revised code, "
            "no explanation.");
}

}  // namespace
}  // namespace qel::memgine
