// Lua: functions, methods, locals and assignments at the top level; `require`
// calls as imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class LuaExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(LuaExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Lua)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LuaExtractor, ::testing::Values(
    OutlineCase{"LocalRequireIsAnImportAliasedByTheLocal",
        "local M = require('mod.sub')", "import [mod.sub] alias=[M]\n"},
    OutlineCase{"RequireStatementHasNoAlias", "require 'x'\nrequire(\"y.z\")",
        "import [x]\nimport [y.z]\n"},
    OutlineCase{"GlobalRequireIsAliasedByItsTarget", "json = require \"cjson\"",
        "import [cjson] alias=[json]\n"},
    OutlineCase{"RequireWithoutAQuotedPathIsAVariable",
        "local x = require(name)", "Variable x [local x = require(name)]\n"},
    OutlineCase{"QuoteAfterRequireThatIsNeverClosedAgainGivesNoImport",
        "local s = 'require me'", "Variable s [local s = 'require me']\n"},
    OutlineCase{"RequireNestedInAnotherCallIsNoImport", "print(require('x'))", ""},
    OutlineCase{"LocalFunctionValueIsAFunction",
        "local f = function() end", "Function f [local f = function() end]\n"},
    OutlineCase{"LocalFunctionValueWithoutEndIsAVariable",
        "local f = function_table", "Variable f [local f = function_table]\n"},
    OutlineCase{"AssignmentMentioningFunctionIsAFunction",
        "handler = on_function_call(x)", "Function handler [handler = on_function_call(x)]\n"},
    OutlineCase{"PlainAssignments", "x = 5\na, b = 1",
        "Variable x [x = 5]\nVariable a, b [a, b = 1]\n"},
    OutlineCase{"LocalWithSeveralNamesIsNamedByTheWholeList",
        "local s, t = 1, 2", "Variable s, t [local s, t = 1, 2]\n"},
    OutlineCase{"LocalWithoutValue", "local cache", "Variable cache [local cache]\n"},
    OutlineCase{"MultiLineValueKeepsItsFirstLine",
        "local t = {\n  a = 1,\n}", "Variable t [local t = {]\n"},
    OutlineCase{"DottedFunctionIsAFunctionUnderTheFirstSegment",
        "function M.sub.f(x)\n  return x\nend",
        "Function f [function M.sub.f(x)] parent=[M]\n"},
    OutlineCase{"ColonFunctionIsAMethod",
        "function obj:m() return 1 end\nfunction a.b:c() return 2 end",
        "Method m [function obj:m()] parent=[obj]\nMethod c [function a.b:c()] parent=[a]\n"},
    OutlineCase{"FunctionWithAnEmptyBodyHasNoBodyToStopAt",
        "function g() end", "Function g [function g() end]\n"},
    OutlineCase{"LocalFunctionKeepsItsNameWhole",
        "local function helper(a)\n  return a\nend", "Function helper [local function helper(a)]\n"},
    OutlineCase{"NestedFunctionsAreNotSeen",
        "function outer()\n  local function inner() return 1 end\n  x = 1\nend\n"
        "if ok then function f() return 1 end end\ndo local y = require('z') end",
        "Function outer [function outer()]\n"},
    OutlineCase{"LuaCommentsAreNeverDocs",
        "--- Adds.\nfunction add(a, b) return a + b end\n-- note\nlocal x = 1",
        "Function add [function add(a, b)]\nVariable x [local x = 1]\n"}),
    testing::case_name);

TEST(LuaExtractorSpans, RequireStatementSpansTheCall) {
  const ParsedFile file = parse_ok("x = 1\n  require 'm'\n", SourceLanguage::Lua);
  ASSERT_EQ(file.imports.size(), 1u);
  EXPECT_EQ(file.imports[0].span(), (SourceSpan{8, 19, 1, 2, 1, 13}));
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{0, 5, 0, 0, 0, 5}));
}

TEST(LuaExtractorDepth, DeepNestingGivesTheTopLevelDeclaration) {
  using testing::nested;
  EXPECT_EQ(outline(parse_ok(nested("function f() ", "do ", "end ", "end"), SourceLanguage::Lua)),
            "Function f [function f()]\n");
  const ParsedFile tables = parse_ok(nested("local t = ", "{", "}", ""), SourceLanguage::Lua);
  ASSERT_EQ(tables.symbols.size(), 1u);
  EXPECT_EQ(tables.symbols[0].name, "t");
  const ParsedFile parens = parse_ok(nested("x = ", "(", ")", ""), SourceLanguage::Lua);
  ASSERT_EQ(parens.symbols.size(), 1u);
  EXPECT_EQ(parens.symbols[0].name, "x");
  EXPECT_TRUE(parse_source("function f() " + testing::repeat("{(", testing::kDeepNesting),
                           SourceLanguage::Lua, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
