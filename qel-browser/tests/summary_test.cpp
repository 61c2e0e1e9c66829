// The perception summary text: banners, visible texts, the listed elements,
// and cuts that count bytes without splitting a character.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qel/browser/summary.hpp"

namespace qel::browser {
namespace {

PerceivedElement element(std::string role, std::optional<std::string> name, Bounds b = {1, 1, 20, 20}) {
  PerceivedElement e;
  e.role = classify_ax_role(role);
  e.name = std::move(name);
  e.bounds = b;
  return e;
}

std::string render(std::vector<PerceivedElement> elements, PageState state = {}) {
  PagePerception p;
  for (size_t i = 0; i < elements.size(); ++i) elements[i].id = "el_" + std::to_string(i);
  p.elements = std::move(elements);
  p.page_state = std::move(state);
  return render_perception_text(p);
}

const std::string kEmpty = "\n## Visible Text\n\n## Interactive Elements\n";

TEST(PerceptionSummary, Banners) {
  struct Row {
    PageState state;
    std::string head;
  };
  const Row rows[] = {
      {{}, ""},
      {{std::nullopt, true, false, false, false, 0}, "\u26a0 Modal dialog present\n"},
      {{std::nullopt, false, true, false, false, 0}, "\u26a0 Cookie banner present\n"},
      {{std::nullopt, false, false, false, true, 0}, "\u23f3 Page loading...\n"},
      {{std::nullopt, true, true, true, true, 0},
       "\u26a0 Modal dialog present\n\u26a0 Cookie banner present\n\u23f3 Page loading...\n"},
      // An error alert and a page type give no banner.
      {{std::string("login"), false, false, true, false, 0}, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(render({}, row.state), row.head + kEmpty);
}

TEST(PerceptionSummary, WholeTexts) {
  auto focused = element("textbox", "Email");
  focused.focused = true;
  auto checked = element("checkbox", "Remember me");
  checked.checked = true;
  checked.expanded = false;
  auto all_flags = element("menuitemcheckbox", std::nullopt);
  all_flags.focused = true;
  all_flags.checked = true;
  all_flags.expanded = true;
  auto disabled = element("button", "Disabled button");
  disabled.enabled = false;
  struct Row {
    const char* what;
    std::vector<PerceivedElement> elements;
    std::string text;
  };
  const Row rows[] = {
      {"blank-surrounded duplicate", {element("button", "Search"), element("link", " Search ")},
       "\n## Visible Text\n  (button) Search\n\n## Interactive Elements\n[el_0] button \"Search\"\n[el_1] link \" Search \"\n"},
      {"one letter", {element("button", "X")},
       "\n## Visible Text\n\n## Interactive Elements\n[el_0] button \"X\"\n"},
      {"two bytes of one character", {element("button", "\u00e9")},
       "\n## Visible Text\n  (button) \u00e9\n\n## Interactive Elements\n[el_0] button \"\u00e9\"\n"},
      {"no name", {element("button", std::nullopt)}, "\n## Visible Text\n\n## Interactive Elements\n[el_0] button\n"},
      {"empty name", {element("button", "")}, "\n## Visible Text\n\n## Interactive Elements\n[el_0] button \"\"\n"},
      {"flags", {focused, checked, all_flags},
       "\n## Visible Text\n  (text_input) Email\n  (checkbox) Remember me\n\n## Interactive Elements\n"
       "[el_0] text_input \"Email\" focused\n[el_1] checkbox \"Remember me\" checked\n"
       "[el_2] menu_item focused checked expanded\n"},
      {"visible but not listed",
       {disabled, element("heading", "Welcome"), element("button", "Zero", {1, 1, 0, 20}),
        element("link", "NaN", {1, 1, std::numeric_limits<double>::quiet_NaN(), 20}), element("menu", "Menu")},
       "\n## Visible Text\n  (button) Disabled button\n  (text) Welcome\n  (button) Zero\n  (link) NaN\n  (menu) Menu\n"
       "\n## Interactive Elements\n"},
      {"other role", {element("Navigation", "Main nav")},
       "\n## Visible Text\n  (other:navigation) Main nav\n\n## Interactive Elements\n"},
      {"white space trimmed for the text only", {element("button", "\u3000\tGo on\n")},
       "\n## Visible Text\n  (button) Go on\n\n## Interactive Elements\n[el_0] button \"\u3000\tGo on\n\"\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(render(row.elements), row.text) << row.what;
}

// Visible texts of 81 bytes or more keep at most 77 bytes; list names of 41
// bytes or more keep at most 37; both then end in "...".
TEST(PerceptionSummary, Cuts) {
  const std::string e2 = "\u00e9";       // 2 bytes
  const std::string e3 = "\u20ac";       // 3 bytes
  const std::string e4 = "\U0001F600";   // 4 bytes
  struct Row {
    const char* what;
    std::string name;
    std::string visible;  // the text after "  (button) "
    std::string listed;   // between the quotation marks
  };
  const std::string a100(100, 'a');
  const Row rows[] = {
      {"100 letters", a100, std::string(77, 'a') + "...", std::string(37, 'a') + "..."},
      {"80 bytes whole", std::string(80, 'b'), std::string(80, 'b'), std::string(37, 'b') + "..."},
      {"81 bytes cut", std::string(81, 'b'), std::string(77, 'b') + "...", std::string(37, 'b') + "..."},
      {"40 bytes whole in the list", std::string(40, 'c'), std::string(40, 'c'), std::string(40, 'c')},
      {"41 bytes cut in the list", std::string(41, 'c'), std::string(41, 'c'), std::string(37, 'c') + "..."},
      // Byte 77 inside a two-byte character: the character goes.
      {"two-byte at 76", std::string(76, 'd') + e2 + std::string(10, 'd'), std::string(76, 'd') + "...",
       std::string(37, 'd') + "..."},
      // A two-byte character that ends exactly at 77 stays.
      {"two-byte at 75", std::string(75, 'd') + e2 + std::string(10, 'd'), std::string(75, 'd') + e2 + "...",
       std::string(37, 'd') + "..."},
      {"three-byte across 77", std::string(75, 'f') + e3 + std::string(10, 'f'), std::string(75, 'f') + "...",
       std::string(37, 'f') + "..."},
      {"four-byte across 37", std::string(35, 'g') + e4 + std::string(50, 'g'),
       std::string(35, 'g') + e4 + std::string(38, 'g') + "...", std::string(35, 'g') + "..."},
      {"three-byte ending at 37", std::string(34, 'h') + e3 + std::string(10, 'h'), std::string(34, 'h') + e3 + std::string(10, 'h'),
       std::string(34, 'h') + e3 + "..."},
      {"all multi-byte", [&] { std::string s; for (int i = 0; i < 30; ++i) s += e3; return s; }(),
       [&] { std::string s; for (int i = 0; i < 25; ++i) s += e3; return s + "..."; }(),
       [&] { std::string s; for (int i = 0; i < 12; ++i) s += e3; return s + "..."; }()},
      // Trimming comes before the length test of the visible text, not of the list.
      {"trimmed to 80", "  " + std::string(80, 'k') + "  ", std::string(80, 'k'), "  " + std::string(35, 'k') + "..."},
  };
  for (const Row& row : rows) {
    const std::string expected = "\n## Visible Text\n  (button) " + row.visible + "\n\n## Interactive Elements\n[el_0] button \"" +
                                 row.listed + "\"\n";
    EXPECT_EQ(render({element("button", row.name)}), expected) << row.what;
  }
}

TEST(PerceptionSummary, AtMostFiftyListed) {
  std::vector<PerceivedElement> elements;
  elements.push_back(element("heading", "Results"));  // el_0, not listed
  for (int i = 0; i < 53; ++i) elements.push_back(element("link", "L" + std::to_string(i)));
  const std::string text = render(elements);
  EXPECT_NE(text.find("[el_50] link \"L49\"\n"), std::string::npos);
  EXPECT_EQ(text.find("[el_51]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("[el_50] link \"L49\"\n  ... and 3 more interactive elements\n")) << text;
  // Visible texts are not limited.
  EXPECT_NE(text.find("  (link) L52\n"), std::string::npos);

  elements.resize(51);  // exactly 50 listed: no closing line
  EXPECT_TRUE(render(elements).ends_with("[el_50] link \"L49\"\n"));
}

}  // namespace
}  // namespace qel::browser

namespace qel::browser {
namespace {

// A page of thousands of texts gives a summary of bounded size that says how
// much it left out; below the caps nothing is cut.
TEST(PerceptionSummary, VisibleTextIsCappedAndSaysWhatWasLeftOut) {
  struct Row {
    int texts;
    std::size_t width;  // bytes of each text
    int kept;           // lines in the section
  };
  for (const Row& row : {Row{200, 4, 200}, Row{201, 4, 200}, Row{50000, 6, 200}, Row{300, 79, 184}}) {
    std::vector<PerceivedElement> elements;
    for (int i = 0; i < row.texts; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, row.width - name.size(), 'x');
      elements.push_back(element("heading", name));
    }
    const std::string text = render(elements);
    const auto start = text.find("## Visible Text\n") + 16;
    const std::string section = text.substr(start, text.find("\n## Interactive") - start);
    int lines = 0;
    std::size_t kept_bytes = 0;
    for (std::size_t at = 0; at < section.size();) {
      auto nl = section.find('\n', at);
      if (section.compare(at, 10, "  ... and ") != 0) {
        ++lines;
        kept_bytes += nl + 1 - at;
      }
      at = nl + 1;
    }
    EXPECT_EQ(lines, row.kept) << row.texts;
    EXPECT_LE(kept_bytes, 16u * 1024u);
    const int left = row.texts - row.kept;
    const std::size_t line_bytes = std::string("  (text) ").size() + row.width + 1;
    if (left == 0) {
      EXPECT_EQ(section.find("more texts left out"), std::string::npos);
    } else {
      EXPECT_TRUE(section.ends_with("  ... and " + std::to_string(left) + " more texts left out (" +
                                    std::to_string(left * line_bytes) + " bytes)\n"))
          << section.substr(section.size() - 200);
    }
  }
}

}  // namespace
}  // namespace qel::browser
