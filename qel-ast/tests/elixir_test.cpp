// Elixir: modules with their functions, macros and structs as children, nested
// modules, declarations found inside other calls, and alias/import/require/use
// calls as imports.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Checks what is extracted from Elixir, where declarations are ordinary calls such as defmodule
// and def, so they can turn up inside other calls. The table compares printed outlines, the span
// test checks positions, and the depth test separates two kinds of descent. Nested modules are cut
// at kMaxScopeDepth, while the search through other calls has to reach the innermost declaration.
class ElixirExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(ElixirExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Elixir)), GetParam().expected);
}

// Signatures are the first line of the call, so a one-line module shows its whole body and a
// longer one ends at "do". A function found inside another call belongs to the nearest module: b,
// within a case clause, has parent W. A nested module is indented under the outer one but has no
// parent. A struct borrows its module's name, so a defstruct outside a module gives nothing.
// Imports made inside a module go to the file's list, and their options are dropped. A doc comment
// needs two hashes; a single hash or a @doc attribute doesn't count.
INSTANTIATE_TEST_SUITE_P(Cases, ElixirExtractor, ::testing::Values(
    OutlineCase{"ModuleWithAFunction",
        "defmodule A.B do def f(x), do: x end",
        "Module A.B [defmodule A.B do def f(x), do: x end]\n"
        "  Function f [def f(x), do: x] parent=[A.B]\n"},
    OutlineCase{"NestedModuleIsAChildWithoutParent",
        "defmodule Outer do\n  defmodule Inner do\n    def g, do: 1\n  end\n  def h do\n    :ok\n  end\nend",
        "Module Outer [defmodule Outer do]\n"
        "  Module Inner [defmodule Inner do]\n"
        "    Function g [def g, do: 1] parent=[Inner]\n"
        "  Function h [def h do] parent=[Outer]\n"},
    OutlineCase{"StructIsNamedAfterItsModule",
        "defmodule Foo do\n  defstruct [:a, :b]\nend\ndefstruct [:c]",
        "Module Foo [defmodule Foo do]\n  Struct Foo [defstruct [:a, :b]] parent=[Foo]\n"},
    OutlineCase{"MacrosAreFunctions",
        "defmodule M do\n  defmacro m(a), do: a\n  defmacrop n(a), do: a\n  defp p(a), do: a\nend",
        "Module M [defmodule M do]\n"
        "  Function m [defmacro m(a), do: a] parent=[M]\n"
        "  Function n [defmacrop n(a), do: a] parent=[M]\n"
        "  Function p [defp p(a), do: a] parent=[M]\n"},
    OutlineCase{"GuardedHeaderIsNamedFromItsText",
        "defp check(x) when is_integer(x) do\n  x\nend",
        "Function check [defp check(x) when is_integer(x) do]\n"},
    OutlineCase{"BodilessHeaderIsNamedByItsArgument", "def foo", "Function foo [def foo]\n"},
    OutlineCase{"HeaderReadFromTextWithNothingAfterTheNameGivesNothing", "def @foo", ""},
    OutlineCase{"UseInAModuleIsAFileImportAndNoChild",
        "defmodule S do\n  use GenServer\n  require Logger\nend",
        "Module S [defmodule S do]\nimport [GenServer]\nimport [Logger]\n"},
    OutlineCase{"AliasAndImportOptionsAreNotKept",
        "alias Foo.Bar, as: Baz\nimport Foo, only: [bar: 1]\nimport Foo.{A, B}\nimport :lists",
        "import [Foo.Bar]\nimport [Foo]\nimport [Foo.{A, B}]\nimport [:lists]\n"},
    OutlineCase{"ImportWithoutAModuleArgumentFallsBackToItsText",
        "import unquote(mod), only: [x: 1]", "import [unquote(mod)]\n"},
    OutlineCase{"DeclarationsInsideOtherCallsAreFound",
        "if Code.ensure_loaded?(X) do\n  def a, do: 1\nend\n"
        "quote do\n  def q(x), do: x\nend\n"
        "defmodule W do\n  case x do\n    _ -> def b, do: 2\n  end\nend",
        "Function a [def a, do: 1]\nFunction q [def q(x), do: x]\n"
        "Module W [defmodule W do]\n  Function b [def b, do: 2] parent=[W]\n"},
    OutlineCase{"TopLevelFunctionHasNoParent", "def top(a) do a end", "Function top [def top(a) do a end]\n"},
    OutlineCase{"DocCommentsWithTwoHashesAndASpace",
        "## The server.\ndefmodule Srv do\n  # plain\n  def a, do: 1\n  ## Second.\n  def b, do: 2\nend",
        "Module Srv [defmodule Srv do] doc=[## The server.]\n"
        "  Function a [def a, do: 1] parent=[Srv]\n"
        "  Function b [def b, do: 2] doc=[## Second.] parent=[Srv]\n"},
    OutlineCase{"DocAttributeIsNoDoc",
        "defmodule D do\n  @doc \"F.\"\n  def f, do: 1\nend",
        "Module D [defmodule D do]\n  Function f [def f, do: 1] parent=[D]\n"},
    OutlineCase{"ModuleWithoutAReadableNameIsAQuestionMark",
        "defmodule\tdo\nend", "Module ? [defmodule\tdo]\n"},
    OutlineCase{"ModuleNameFromTheTextCanBeTheDoKeyword",
        "defmodule do\nend", "Module do [defmodule do]\n"},
    OutlineCase{"ModuleNamedByTheFirstWordAfterTheKeyword",
        "defmodule()", "Module () [defmodule()]\n"},
    OutlineCase{"OtherTopLevelCodeGivesNothing",
        "x = [1, [2, %{a: 3}]]\nIO.puts(\"hi\")\n@attr 1", ""}),
    testing::case_name);

TEST(ElixirExtractorSpans, FunctionSpanIsItsCallInsideTheModule) {
  const ParsedFile file = parse_ok("defmodule M do\n  def f, do: 1\nend\n", SourceLanguage::Elixir);
  ASSERT_EQ(file.symbols.size(), 1u);
  // The module runs from byte 0 to the end of "end" on row 2. The newline after it, at byte 33, is
  // not part of the span.
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{0, 33, 0, 0, 2, 3}));
  ASSERT_EQ(file.symbols[0].children.size(), 1u);
  // The first line with its newline takes 15 bytes and the indent two, so def starts at 17. The
  // call's twelve characters give the end 29 and columns 2 to 14.
  EXPECT_EQ(file.symbols[0].children[0].span(), (SourceSpan{17, 29, 1, 2, 1, 14}));
}

TEST(ElixirExtractorDepth, DeepNestingIsWalkedWithoutOverflow) {
  using testing::nested;
  const ParsedFile modules =
      parse_ok(nested("", "defmodule M do\n", "end\n", ""), SourceLanguage::Elixir);
  // Guards the symbols[0] access below, and shows that the nested modules hang from one root.
  ASSERT_EQ(modules.symbols.size(), 1u);
  EXPECT_EQ(modules.symbols[0].name, "M");
  // This is an exact match, unlike the ranges used for C++ and C#, so moving the cut by a single
  // level fails here.
  EXPECT_EQ(testing::symbol_depth(modules), static_cast<std::size_t>(kMaxScopeDepth));

  // Search through other calls and plain expressions has no depth bound.
  const ParsedFile ifs =
      parse_ok(nested("", "if a do\n", "end\n", "") + "def last, do: 1", SourceLanguage::Elixir);
  // The declaration after the closed chain must still be found, which shows that the walk returns
  // to the top level and goes on.
  EXPECT_EQ(outline(ifs), "Function last [def last, do: 1]\n");
  // Here the declaration sits below kDeepNesting calls. If the module limit were applied to this
  // search, deep would be lost.
  const ParsedFile deep_def = parse_ok(
      testing::repeat("if a do\n", testing::kDeepNesting) + "def deep, do: 1\n" +
          testing::repeat("end\n", testing::kDeepNesting),
      SourceLanguage::Elixir);
  // The surrounding if calls add no level, so deep is printed without indent or parent.
  EXPECT_EQ(outline(deep_def), "Function deep [def deep, do: 1]\n");
  // Lists are plain expressions and take another path through the walk than calls with a do block.
  const ParsedFile lists = parse_ok(nested("x = ", "[", "]", "\ndef f, do: 1"), SourceLanguage::Elixir);
  EXPECT_EQ(outline(lists), "Function f [def f, do: 1]\n");

  // Neither the module nor the brackets are closed, so the symbols are not examined.
  EXPECT_TRUE(parse_source("defmodule M do\n" + testing::repeat("[(", testing::kDeepNesting),
                           SourceLanguage::Elixir, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
