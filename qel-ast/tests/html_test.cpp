// HTML: elements with an id, templates, inline styles and scripts anywhere in
// the document; stylesheet links and external scripts as imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class HtmlExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(HtmlExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Html)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HtmlExtractor, ::testing::Values(
    OutlineCase{"IdAnywhereIsAVariableSignedByItsLowerCaseTag",
        "<html><body><main><div id='main'><DIV id=\"up\"></DIV></div></main></body></html>",
        "Variable main [<div>]\nVariable up [<div>]\n"},
    OutlineCase{"UnquotedIdGivesNothing", "<section id=intro></section>", ""},
    OutlineCase{"OtherCaseOfTheAttributeNameIsNotMatched", "<p ID='x'></p>", ""},
    OutlineCase{"FirstQuotedIdWins", "<p id=a id='b' id='c'></p>", "Variable b [<p>]\n"},
    OutlineCase{"EmptyIdStillGivesASymbol", "<p id=\"\"></p>", "Variable  [<p>]\n"},
    OutlineCase{"StylesheetLinkIsAnImportBeforeItsId",
        "<head><link rel='stylesheet' href='site.css'><link href=\"a.css\" id=\"theme\"></head>",
        "Variable theme [<link>]\nimport [site.css]\nimport [a.css]\n"},
    OutlineCase{"SelfClosingTagsCountLikeStartTags",
        "<link rel=\"stylesheet\" href=\"x.css\" /><img id=\"logo\"/>",
        "Variable logo [<img>]\nimport [x.css]\n"},
    OutlineCase{"ExternalScriptIsAnImportAndInlineScriptAModule",
        "<script src='app.js'></script><script>var s = '<div id=\"no\">';</script>",
        "Module script []\nimport [app.js]\n"},
    OutlineCase{"ScriptWithAnIdIsStillJustAScript", "<script id='s'>x()</script>", "Module script []\n"},
    OutlineCase{"StyleIsAModuleAndItsTextIsNotVisited",
        "<style id='st'>#a { color: red }</style>", "Module style []\n"},
    OutlineCase{"TemplateThenItsIdThenItsContent",
        "<template id='row'><tr id='r1'></tr></template>",
        "Module template []\nVariable row [<template>]\nVariable r1 [<tr>]\n"},
    OutlineCase{"DocumentOrderAcrossNesting",
        "<div id='a'><p id='b'></p></div><div id='c'></div>",
        "Variable a [<div>]\nVariable b [<p>]\nVariable c [<div>]\n"},
    OutlineCase{"CommentsAndDoctypeGiveNothing",
        "<!DOCTYPE html><!-- <div id='x'> --><p>text</p>", ""}),
    testing::case_name);

TEST(HtmlExtractorSpans, RecordsSpanTheWholeElement) {
  const ParsedFile file = parse_ok("<ul>\n  <li id=\"a\">x</li>\n</ul>", SourceLanguage::Html);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{7, 24, 1, 2, 1, 19}));
}

TEST(HtmlExtractorDepth, DeepTagsAreWalkedWithoutOverflow) {
  // The grammar's scanner reloads its whole stack of open tags at every step,
  // so parsing costs the square of the depth; ten thousand levels keep the test
  // short while making a tree far deeper than any real page.
  constexpr int kDepth = 10000;
  const std::string tags = testing::repeat("<div>", kDepth) + "<p id='deep'></p>" +
                           testing::repeat("</div>", kDepth) + "<p id='after'></p>";
  EXPECT_EQ(outline(parse_ok(tags, SourceLanguage::Html)),
            "Variable deep [<p>]\nVariable after [<p>]\n");
  EXPECT_TRUE(
      parse_source(testing::repeat("<b>", kDepth), SourceLanguage::Html, testing::kNoBudget).has_value());
}

}  // namespace
}  // namespace qel::ast
