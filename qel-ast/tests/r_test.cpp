// R: assignments as functions and variables, anonymous functions, and library,
// require and source calls as imports, all at the top level.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class RExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(RExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::R)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RExtractor, ::testing::Values(
    OutlineCase{"LibraryRequireAndSource",
        "library(dplyr)\nrequire(\"dplyr\")\nsource('utils.R')",
        "import [dplyr]\nimport [dplyr]\nimport [utils.R]\n"},
    OutlineCase{"NamedArgumentGivesItsValue",
        "library(package = \"dplyr\")\nlibrary(, quietly = TRUE)",
        "import [dplyr]\nimport [TRUE]\n"},
    OutlineCase{"CommentInTheArgumentsIsNoPath",
        "library( # the grammar of data\n  dplyr)", "import [dplyr]\n"},
    OutlineCase{"CallWithoutAUsableArgumentGivesNothing",
        "library()\nlibrary(\"\")\nsuppressMessages(library(x))\nbase::library(z)", ""},
    OutlineCase{"LibraryInsideAFunctionBodyIsNotSeen",
        "f <- function() {\n  library(x)\n}", "Function f [f <- function()]\n"},
    OutlineCase{"FunctionAssignmentsBuildTheirSignature",
        "add <- function(x, y) x + y\nmul = function(a, b = 2) {\n  a * b\n}\nfunction(z) z -> g\n"
        "h <<- function() NULL",
        "Function add [add <- function(x, y)]\nFunction mul [mul = function(a, b = 2)]\n"
        "Function <anonymous> [function(z) z -> g]\nFunction h [h <<- function()]\n"},
    OutlineCase{"RightAssignmentOfAFunction",
        "(function(x) x) -> g", "Variable g [(function(x) x) -> g]\n"},
    OutlineCase{"LambdaIsWrittenAsFunction", "sq <- \\(x) x^2", "Function sq [sq <- function(x)]\n"},
    OutlineCase{"VariablesKeepTheirFirstLine",
        "x <- 5\ncfg <- list(\n  a = 1\n)\n10 -> y\nz <<- 'q'",
        "Variable x [x <- 5]\nVariable cfg [cfg <- list(]\nVariable y [10 -> y]\nVariable z [z <<- 'q']\n"},
    OutlineCase{"AssignedLibraryCallGivesNothing", "pkgs <- library(dplyr)", ""},
    OutlineCase{"AssignedOtherCallIsAVariable", "df <- read.csv(\"a.csv\")",
        "Variable df [df <- read.csv(\"a.csv\")]\n"},
    OutlineCase{"OtherOperatorsGiveNothing", "x + 1\na == b", ""},
    OutlineCase{"DocCommentsWithTwoHashesAndASpace",
        "## Adds.\n## Twice.\nadd <- function(x) x\n# plain\nx <- 1\n#' roxygen\ny <- 2",
        "Function add [add <- function(x)] doc=[## Adds.\\n## Twice.]\n"
        "Variable x [x <- 1]\nVariable y [y <- 2]\n"}),
    testing::case_name);

TEST(RExtractorSpans, SymbolSpansTheWholeAssignment) {
  const ParsedFile file = parse_ok("x <- 1\nadd <- function(a) a\n", SourceLanguage::R);
  ASSERT_EQ(file.symbols.size(), 2u);
  EXPECT_EQ(file.symbols[1].span(), (SourceSpan{7, 27, 1, 0, 1, 20}));
}

TEST(RExtractorDepth, DeepNestingGivesAResultWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  // The grammar's scanner tracks at most about a thousand open brackets; deeper
  // than that the text is an error and gives nothing, but still a result.
  EXPECT_EQ(outline(parse_ok("f <- function() " + repeat("{", 900) + repeat("}", 900), SourceLanguage::R)),
            "Function f [f <- function()]\n");
  EXPECT_TRUE(parse_source(nested("f <- function() ", "{", "}", ""), SourceLanguage::R, testing::kStepsOnly).has_value());
  EXPECT_TRUE(parse_source(nested("x <- ", "(", ")", ""), SourceLanguage::R, testing::kStepsOnly).has_value());
  EXPECT_TRUE(parse_source("f <- function() " + repeat("{(", kDeepNesting), SourceLanguage::R, testing::kStepsOnly).has_value());
  // Operator and definition chains it parses to any depth.
  const ParsedFile unary = parse_ok("x <- " + repeat("-", kDeepNesting) + "1", SourceLanguage::R);
  ASSERT_EQ(unary.symbols.size(), 1u);
  EXPECT_EQ(unary.symbols[0].name, "x");
  const ParsedFile definitions =
      parse_ok("f <- " + repeat("function() ", kDeepNesting) + "1", SourceLanguage::R);
  EXPECT_EQ(outline(definitions), "Function f [f <- function()]\n");
}

}  // namespace
}  // namespace qel::ast
