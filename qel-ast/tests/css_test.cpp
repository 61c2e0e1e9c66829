// CSS: class and id selectors, media statements and keyframes at the top level;
// @import statements as imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Parses short style sheets and compares the printed list of symbols and imports with the expected
// text. The results are flat, since rules inside a block are not entered, so what matters is which
// selectors are kept and what text names them. Separate tests cover the positions of selectors and
// heavily nested input.
class CssExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(CssExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Css)), GetParam().expected);
}

// In these rows a selector counts if it begins with a dot or a hash: "#main > .item" is kept
// whole, while "a.link" and "body .x" give nothing. A list is split at its commas, so one rule can
// give several Variables. Import paths lose their quotes, url() wrapper and media words. An empty
// url() gives an empty path, but a statement with no path at all falls back to its full text.
INSTANTIATE_TEST_SUITE_P(Cases, CssExtractor, ::testing::Values(
    OutlineCase{"ClassAndIdSelectorsOfAList",
        ".btn, .btn-primary:hover, a.link { color: red }",
        "Variable .btn [.btn]\nVariable .btn-primary:hover [.btn-primary:hover]\n"},
    OutlineCase{"CompoundSelectorKeepsItsWholeText",
        "#main > .item { }\n#a .b,\n  #c{}", 
        "Variable #main > .item [#main > .item]\nVariable #a .b [#a .b]\nVariable #c [#c]\n"},
    OutlineCase{"ElementAttributeAndUniversalSelectorsGiveNothing",
        "a { }\n[type=text] { }\n* { }\nbody .x { }", ""},
    OutlineCase{"MediaStatementIsAModuleAndItsRulesAreNotVisited",
        "@media screen and (max-width: 600px) {\n  .x { color: red }\n}",
        "Module @media screen and (max-width: 600px) [@media screen and (max-width: 600px)]\n"},
    OutlineCase{"Imports",
        "@import url('theme.css') screen;\n@import url(theme.css);\n@import 'print.css';\n"
        "@import \"a.css\" print;\n@import url(\"b.css\");\n@import url();",
        "import [theme.css]\nimport [theme.css]\nimport [print.css]\nimport [a.css]\nimport [b.css]\n"
        "import []\n"},
    OutlineCase{"ImportWithoutAPathIsItsWholeText", "@import foo;", "import [@import foo;]\n"},
    OutlineCase{"Keyframes", "@keyframes spin { from { } to { } }",
        "Function spin [@keyframes spin]\n"},
    OutlineCase{"OtherAtRulesGiveNothing",
        "@charset \"utf-8\";\n@font-face { font-family: x }\n@supports (display: grid) { .g {} }", ""},
    OutlineCase{"SymbolsAndImportsInSourceOrder",
        ".a{}\n@import 'x.css';\n@media print { }\n#b{}",
        "Variable .a [.a]\nModule @media print [@media print]\nVariable #b [#b]\nimport [x.css]\n"}),
    testing::case_name);

TEST(CssExtractorSpans, EverySelectorSpansTheWholeRuleSet) {
  const ParsedFile file = parse_ok("p {}\n.a, #b {\n}\n", SourceLanguage::Css);
  ASSERT_EQ(file.symbols.size(), 2u);
  // The span covers the list and its block, not the single selector. "p {}" and a newline take
  // bytes 0 to 4, so the rule starts at 5, and its closing brace at 14 gives the end 15.
  const SourceSpan rule{5, 15, 1, 0, 2, 1};
  EXPECT_EQ(file.symbols[0].span(), rule);
  EXPECT_EQ(file.symbols[1].span(), rule);
}

TEST(CssExtractorDepth, DeepNestingGivesTheTopLevelStatement) {
  using testing::nested;
  // Nesting inside a property value must not disturb the selector in front of it.
  const ParsedFile calls = parse_ok(nested(".a { width: ", "calc(", ")", "; }"), SourceLanguage::Css);
  EXPECT_EQ(outline(calls), "Variable .a [.a]\n");
  // A single Module is expected because the inner media blocks are not visited.
  const ParsedFile media = parse_ok(nested("", "@media screen { ", "} ", ""), SourceLanguage::Css);
  EXPECT_EQ(outline(media), "Module @media screen [@media screen]\n");
  const ParsedFile rules = parse_ok(nested(".a ", "{ .b ", "} ", ""), SourceLanguage::Css);
  // The number of symbols is left open for nested rules. The list just has to be non-empty before
  // its first entry is read.
  ASSERT_FALSE(rules.symbols.empty());
  EXPECT_EQ(rules.symbols[0].name, ".a");
  EXPECT_TRUE(parse_source(".a " + testing::repeat("{(", testing::kDeepNesting), SourceLanguage::Css, testing::kStepsOnly)
                  .has_value());
}

}  // namespace
}  // namespace qel::ast
