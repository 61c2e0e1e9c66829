// Python: classes with methods, functions, module constants, imports, docstrings.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class PythonExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(PythonExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Python)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonExtractor, ::testing::Values(
    OutlineCase{"DocstringAndImportsOnly",
        "\"\"\"Module doc.\"\"\"\nimport os, sys\nfrom .models import User as U\n",
        "import [import os, sys]\nimport [from .models import User as U]\n"},
    OutlineCase{"ClassWithPlainAndDecoratedMethods",
        "class A:\n"
        "    x = 1\n"
        "    def f(self): ...\n"
        "    @property\n"
        "    def g(self):\n"
        "        pass\n",
        "Class A [class A:]\n"
        "  Method f [def f(self):] parent=[A]\n"
        "  Method g [@property\\ndef g(self):] parent=[A]\n"},
    OutlineCase{"NestedDefinitionsAreNotExtracted",
        "class A:\n    class B:\n        def m(self): pass\n"
        "def f():\n    def g(): pass\n    class C: pass\n",
        "Class A [class A:]\nFunction f [def f():]\n"},
    OutlineCase{"TwoDecoratorsGiveTheNearestInTheSignature",
        "@first\n@second(1)\ndef f(x) -> int:\n    return x\n",
        "Function f [@second(1)\\ndef f(x) -> int:]\n"},
    OutlineCase{"DecoratedClassKeepsItsDecoratorsOutOfTheSignature",
        "@dataclass\nclass P(Base, metaclass=M):\n    x: int\n",
        "Class P [class P(Base, metaclass=M):]\n"},
    OutlineCase{"AsyncFunction",
        "async def fetch(url: str) -> bytes:\n    ...\n",
        "Function fetch [async def fetch(url: str) -> bytes:]\n"},
    OutlineCase{"ModuleConstants",
        "DEBUG = False\n_PRIVATE_CONST = 1\nTIMEOUT: int = 30\n",
        "Variable DEBUG [DEBUG = False]\n"
        "Variable _PRIVATE_CONST [_PRIVATE_CONST = 1]\n"
        "Variable TIMEOUT [TIMEOUT: int = 30]\n"},
    OutlineCase{"NamesThatAreNotConstants",
        "Debug = False\nMAX_2 = 1\nX, Y = 1, 2\nMAX_SIZE += 1\nos.SEP = 1\n",
        ""},
    OutlineCase{"NonAsciiUpperCaseConstant", "ÄÖ_Ü = 1\n", "Variable ÄÖ_Ü [ÄÖ_Ü = 1]\n"},
    OutlineCase{"ChainedAssignmentGivesTheOuterName", "A = B = 1\n", "Variable A [A = B = 1]\n"},
    OutlineCase{"ImportWithAlias", "import a.b as c\n", "import [import a.b as c]\n"},
    OutlineCase{"ImportsInCompoundStatementsAreNotExtracted",
        "try:\n    import fast\nexcept ImportError:\n    import slow\n"
        "if TYPE_CHECKING:\n    from x import Y\n",
        ""},
    OutlineCase{"FutureImportIsPassedOver", "from __future__ import annotations\n", ""},
    OutlineCase{"DocstringsKeepTheirQuotes",
        "def f():\n    r'''Raw doc.'''\n    return 1\n"
        "class C:\n    \"Short.\"\n",
        "Function f [def f():] doc=[r'''Raw doc.''']\n"
        "Class C [class C:] doc=[\"Short.\"]\n"},
    OutlineCase{"MethodDocstring",
        "class C:\n    def m(self):\n        \"\"\"Doc.\n\n        More.\n        \"\"\"\n",
        "Class C [class C:]\n"
        "  Method m [def m(self):] doc=[\"\"\"Doc.\\n\\n        More.\\n        \"\"\"] parent=[C]\n"},
    OutlineCase{"HashHashSpaceCommentIsADocWithoutDocstring",
        "## Helper.\n## More.\ndef f():\n    return 1\n",
        "Function f [def f():] doc=[## Helper.\\n## More.]\n"},
    OutlineCase{"PlainHashCommentIsNoDoc", "# plain\ndef f(): pass\n", "Function f [def f():]\n"},
    OutlineCase{"HashHashWithoutSpaceIsNoDoc", "##no space\ndef f(): pass\n",
        "Function f [def f():]\n"},
    OutlineCase{"DocCommentBetweenDecoratorAndDef",
        "@d\n## Doc.\ndef f(): pass\n",
        "Function f [def f():] doc=[## Doc.]\n"},
    OutlineCase{"FirstStatementNotAStringFallsBackToComments",
        "## Doc.\ndef f():\n    x = \"not a docstring\"\n",
        "Function f [def f():] doc=[## Doc.]\n"},
    OutlineCase{"SyntaxErrorsKeepWhatParses",
        "def ok():\n    pass\n\n@@@ !!! $$$ (((\n\nclass Fine:\n    pass\n",
        "Function ok [def ok():]\nClass Fine [class Fine:]\n"}),
    testing::case_name);

TEST(PythonExtractorSpans, DecoratedFunctionSpanExcludesTheDecorators) {
  const ParsedFile file = parse_ok("@d\ndef f(): pass\n", SourceLanguage::Python);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{3, 16, 1, 0, 1, 13}));
}

TEST(PythonExtractorSpans, ConstantSpanIsTheAssignment) {
  const ParsedFile file = parse_ok("X = 1;\n", SourceLanguage::Python);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{0, 5, 0, 0, 0, 5}));
  EXPECT_FALSE(file.symbols[0].doc.has_value());
}

}  // namespace
}  // namespace qel::ast
