// Bash: functions, assignments and declarations at the top level; `source` and
// `.` commands as imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Checks what the Bash extractor reports for short scripts. Each table row pairs a script with the
// full outline expected from it, and one parameterized test runs the rows. Separate tests cover
// exact positions and very deep nesting.
class BashExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(BashExtractor, Outline) {
  // Compared as one string, so a surplus entry or a changed order fails just as a missing one
  // does.
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Bash)), GetParam().expected);
}

// An empty expectation means that nothing may be reported. In `"${DIR}"/common.sh` the leading
// quote goes but the one after the brace stays. Signatures stop at the end of the first line, so
// the LIST array shows only `LIST=(a`. `export PATH` assigns nothing and gives no variable.
INSTANTIATE_TEST_SUITE_P(Cases, BashExtractor, ::testing::Values(
    OutlineCase{"SourceAndDot", "source ./lib.sh\n. ./lib.sh", "import [./lib.sh]\nimport [./lib.sh]\n"},
    OutlineCase{"QuotesAreRemovedAndVariablesKept",
        "source \"$HOME/env.sh\"\nsource 'a b.sh'\n. \"${DIR}\"/common.sh",
        "import [$HOME/env.sh]\nimport [a b.sh]\nimport [${DIR}\"/common.sh]\n"},
    OutlineCase{"OnlySourceAndDotAreImports", "bash ./x.sh\nexec ./x.sh\nsource\n. ''", ""},
    OutlineCase{"DeclarationGivesOneVariablePerAssignment",
        "local a=1 b=2\nexport PATH\nreadonly R=x", 
        "Variable a [local a=1 b=2]\nVariable b [local a=1 b=2]\nVariable R [readonly R=x]\n"},
    OutlineCase{"Assignment", "NAME=value\nLIST=(a\n  b)",
        "Variable NAME [NAME=value]\nVariable LIST [LIST=(a]\n"},
    OutlineCase{"AssignmentBeforeACommandIsNoVariable", "X=1 make", ""},
    OutlineCase{"FunctionsInBothForms",
        "deploy() {\n  echo hi\n}\nfunction build {\n  :\n}\nfunction test() ( : )",
        "Function deploy [deploy() {]\nFunction build [function build {]\n"
        "Function test [function test() ( : )]\n"},
    OutlineCase{"NestedStatementsAreNotSeen",
        "if true; then\n  f() { :; }\n  source in_if.sh\nfi\n"
        "g() {\n  source in_body.sh\n  X=1\n}\nfor i in 1; do Y=2; done\ntrue && source piped.sh",
        "Function g [g() {]\n"},
    OutlineCase{"DocCommentNeedsTwoHashesAndASpace",
        "## Deploys.\ndeploy() { :; }\n# plain\nbuild() { :; }\n##no space\nX=1\n## Mode.\nMODE=fast",
        "Function deploy [deploy() { :; }] doc=[## Deploys.]\nFunction build [build() { :; }]\n"
        "Variable X [X=1]\nVariable MODE [MODE=fast] doc=[## Mode.]\n"},
    OutlineCase{"InvalidUtf8ReadsAsEmpty", "X=\xff\nsource \"\xfe.sh\"", "Variable X []\n"},
    OutlineCase{"ShebangIsNoDoc", "#!/bin/bash\nmain() { :; }", "Function main [main() { :; }]\n"}),
    testing::case_name);

TEST(BashExtractorSpans, ImportSpansTheCommandAndDeclaredVariablesTheirAssignment) {
  const ParsedFile file = parse_ok("x=1\nexport A=2 B=3\n  . ./a.sh\n", SourceLanguage::Bash);
  ASSERT_EQ(file.imports.size(), 1u);
  // Start and end byte, then row and column of each end, from 0. The third line starts at byte 19
  // and is indented by 2, so the command covers bytes 21 to 29.
  EXPECT_EQ(file.imports[0].span(), (SourceSpan{21, 29, 2, 2, 2, 10}));
  ASSERT_EQ(file.symbols.size(), 3u);
  // Index 2 is B, after x and A. Its line starts at byte 4, so column 11 is byte 15, past `export
  // A=2`.
  EXPECT_EQ(file.symbols[2].span(), (SourceSpan{15, 18, 1, 11, 1, 14}));
}

TEST(BashExtractorDepth, DeepNestingGivesTheTopLevelDeclaration) {
  using testing::nested;
  const ParsedFile blocks = parse_ok(nested("f() ", "{ ", "}; ", ""), SourceLanguage::Bash);
  // The inner blocks must add no symbols of their own.
  ASSERT_EQ(blocks.symbols.size(), 1u);
  EXPECT_EQ(blocks.symbols[0].name, "f");
  const ParsedFile substitutions = parse_ok(nested("X=", "$(", ")", ""), SourceLanguage::Bash);
  ASSERT_EQ(substitutions.symbols.size(), 1u);
  EXPECT_EQ(substitutions.symbols[0].name, "X");
  const ParsedFile expansions = parse_ok(nested("X=\"", "${a:-", "}", "\""), SourceLanguage::Bash);
  ASSERT_EQ(expansions.symbols.size(), 1u);
  EXPECT_EQ(expansions.symbols[0].name, "X");
  // These brackets are never closed, so only a result is required: parse_source returns none if
  // the step budget stops the parse.
  EXPECT_TRUE(parse_source("f() { " + testing::repeat("{(", testing::kDeepNesting),
                           SourceLanguage::Bash, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
