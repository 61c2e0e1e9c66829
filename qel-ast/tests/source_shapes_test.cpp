// Shapes of real files that extractors once read wrongly: comments between a
// declaration's header and its body, doc comments that the grammar places one
// level up from what they document, and C and C++ declarations inside
// conditional directives (include guards above all).
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::outline;
using testing::parse_ok;

struct ShapeCase {
  const char* name;
  SourceLanguage language;
  const char* source;
  const char* expected;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

std::string shape_name(const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; }

class SourceShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SourceShapes, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, GetParam().language)), GetParam().expected);
}

// The header ends where the declaration's own text says it does; a comment
// opening the body is not part of it.
INSTANTIATE_TEST_SUITE_P(CommentBetweenHeaderAndBody, SourceShapes, ::testing::Values(
    // Python's mailcap.py, from its line 16.
    ShapeCase{"PythonFunction", SourceLanguage::Python,
        "def lineno_sort_key(entry):\n"
        "    # Sort in ascending order, with unspecified entries at the end\n"
        "    if 'lineno' in entry:\n"
        "        return 0, entry['lineno']\n"
        "    else:\n"
        "        return 1, 0\n",
        "Function lineno_sort_key [def lineno_sort_key(entry):]\n"},
    ShapeCase{"PythonClassAndMethodWithTrailingComments", SourceLanguage::Python,
        "class Reader(Base):  # not thread-safe\n"
        "    # state\n"
        "    x = 1\n"
        "    def read(self, n=-1) -> bytes:  # may block\n"
        "        # one call\n"
        "        return b''\n",
        "Class Reader [class Reader(Base):]\n"
        "  Method read [def read(self, n=-1) -> bytes:] parent=[Reader]\n"},
    ShapeCase{"PythonCommentInsideTheHeaderStays", SourceLanguage::Python,
        "def f(a,  # first\n      b):\n    # body\n    pass\n",
        "Function f [def f(a,  # first\\n      b):]\n"},
    ShapeCase{"RubyMethod", SourceLanguage::Ruby,
        "class Shape < Base\n"
        "  # tracks nothing\n"
        "  attr = 1\n"
        "  def area(w, h)\n"
        "    # width times height\n"
        "    w * h\n"
        "  end\n"
        "end\n",
        "Class Shape [class Shape < Base]\n"
        "  Method area [def area(w, h)] parent=[Shape]\n"},
    ShapeCase{"LuaFunctions", SourceLanguage::Lua,
        "function M.new(name)\n"
        "  -- a fresh table\n"
        "  return setmetatable({ name = name }, M)\n"
        "end\n"
        "local function helper(x) -- small\n"
        "  return x\n"
        "end\n",
        "Function new [function M.new(name)] parent=[M]\n"
        "Function helper [local function helper(x)]\n"},
    ShapeCase{"ScalaDefWithEquals", SourceLanguage::Scala,
        "object Maths {\n"
        "  def inc(x: Int): Int =\n"
        "    // one more\n"
        "    x + 1\n"
        "  def two = {\n"
        "    // a block keeps its comment\n"
        "    2 }\n"
        "}\n",
        "Class Maths [object Maths]\n"
        "  Method inc [def inc(x: Int): Int =] parent=[Maths]\n"
        "  Method two [def two =] parent=[Maths]\n"},
    ShapeCase{"RustCommentBeforeTheBrace", SourceLanguage::Rust,
        "fn f(a: u8) -> u8 // returns a\n{\n    a\n}\n",
        "Function f [fn f(a: u8) -> u8]\n"}),
    shape_name);

// "## " comments above the first member of a class, which the grammar puts in
// front of the class body, and above a decorator, which it puts in front of
// the decorated definition: each documents the declaration below it.
INSTANTIATE_TEST_SUITE_P(DocOneLevelUp, SourceShapes, ::testing::Values(
    ShapeCase{"PythonFirstMethod", SourceLanguage::Python,
        "## A point.\n"
        "class Point:\n"
        "    ## Builds a point.\n"
        "    ## At the origin by default.\n"
        "    def __init__(self, x=0):\n"
        "        self.x = x\n"
        "\n"
        "    ## Its length.\n"
        "    def length(self):\n"
        "        return abs(self.x)\n",
        "Class Point [class Point:] doc=[## A point.]\n"
        "  Method __init__ [def __init__(self, x=0):] doc=[## Builds a point.\\n## At the origin by "
        "default.] parent=[Point]\n"
        "  Method length [def length(self):] doc=[## Its length.] parent=[Point]\n"},
    ShapeCase{"PythonPlainCommentAboveTheFirstMethodEndsIt", SourceLanguage::Python,
        "class A:\n"
        "    ## kept\n"
        "    # plain\n"
        "    def f(self): ...\n",
        "Class A [class A:]\n"
        "  Method f [def f(self):] parent=[A]\n"},
    ShapeCase{"PythonDocstringIsTheClassesFirstMethodKeepsItsComment", SourceLanguage::Python,
        "class A:\n"
        "    \"\"\"Doc of A.\"\"\"\n"
        "    ## of f\n"
        "    def f(self): ...\n",
        "Class A [class A:] doc=[\"\"\"Doc of A.\"\"\"]\n"
        "  Method f [def f(self):] doc=[## of f] parent=[A]\n"},
    ShapeCase{"PythonAboveADecorator", SourceLanguage::Python,
        "## Cached square.\n"
        "@functools.cache\n"
        "def square(x):\n"
        "    return x * x\n"
        "\n"
        "## A record.\n"
        "@dataclass\n"
        "## Its fields.\n"
        "class Record:\n"
        "    ## The first method, decorated.\n"
        "    @property\n"
        "    def size(self): ...\n",
        "Function square [@functools.cache\\ndef square(x):] doc=[## Cached square.]\n"
        "Class Record [class Record:] doc=[## A record.\\n## Its fields.]\n"
        "  Method size [@property\\ndef size(self):] doc=[## The first method, decorated.] "
        "parent=[Record]\n"},
    ShapeCase{"PythonAboveTwoDecoratorsWithAPlainCommentAbove", SourceLanguage::Python,
        "# plain\n"
        "## doc\n"
        "@a\n"
        "@b\n"
        "def f(): ...\n",
        "Function f [@b\\ndef f():] doc=[## doc]\n"},
    ShapeCase{"PythonDocAboveTheClassIsNotTheFirstMethods", SourceLanguage::Python,
        "## of A\n"
        "class A:\n"
        "    def f(self): ...\n",
        "Class A [class A:] doc=[## of A]\n"
        "  Method f [def f(self):] parent=[A]\n"},
    ShapeCase{"RubyFirstMethod", SourceLanguage::Ruby,
        "## Shapes.\n"
        "module Geometry\n"
        "  ## A square.\n"
        "  class Square < Shape\n"
        "    ## Its area.\n"
        "    def area\n"
        "      @side * @side\n"
        "    end\n"
        "\n"
        "    ## Its side.\n"
        "    def side = @side\n"
        "  end\n"
        "end\n",
        "Module Geometry [module Geometry] doc=[## Shapes.]\n"
        "  Class Square [class Square < Shape] doc=[## A square.] parent=[Geometry]\n"
        "    Method area [def area] doc=[## Its area.] parent=[Square]\n"
        "    Method side [def side =] doc=[## Its side.] parent=[Square]\n"}),
    shape_name);

// Headers: the include guard's #ifndef block is the file's only top-level
// node, and declarations often sit in #if/#else branches.
INSTANTIATE_TEST_SUITE_P(ConditionalDirectives, SourceShapes, ::testing::Values(
    // The shape of /usr/include/zlib.h.
    ShapeCase{"CIncludeGuard", SourceLanguage::C,
        "#ifndef ZLIB_H\n"
        "#define ZLIB_H\n"
        "\n"
        "#include \"zconf.h\"\n"
        "\n"
        "#ifdef __cplusplus\n"
        "extern \"C\" {\n"
        "#endif\n"
        "\n"
        "#define ZLIB_VERSION \"1.2.13\"\n"
        "\n"
        "typedef voidpf (*alloc_func)(voidpf opaque, uInt items, uInt size);\n"
        "\n"
        "/** The stream state. */\n"
        "typedef struct z_stream_s {\n"
        "    z_const Bytef *next_in;\n"
        "} z_stream;\n"
        "\n"
        "ZEXTERN int ZEXPORT deflate(z_streamp strm, int flush);\n"
        "\n"
        "#ifdef __cplusplus\n"
        "}\n"
        "#endif\n"
        "\n"
        "#endif /* ZLIB_H */\n",
        "Variable ZLIB_H [#define ZLIB_H\\n]\n"
        "Variable ZLIB_VERSION [#define ZLIB_VERSION \"1.2.13\"\\n]\n"
        "TypeAlias alloc_func [typedef voidpf (*alloc_func)(voidpf opaque, uInt items, uInt size);]\n"
        "TypeAlias z_stream [typedef struct z_stream_s {\\n    z_const Bytef *next_in;\\n} z_stream;] "
        "doc=[/** The stream state. */]\n"
        "Function deflate [ZEXPORT deflate(z_streamp strm, int flush)]\n"
        "import [\"zconf.h\"]\n"},
    ShapeCase{"CEveryBranch", SourceLanguage::C,
        "#if defined(_WIN32)\n"
        "#include <windows.h>\n"
        "int win(void);\n"
        "#elif defined(__linux__)\n"
        "#include <unistd.h>\n"
        "int lin(void);\n"
        "#else\n"
        "# ifdef HAVE_POSIX\n"
        "struct posix { int fd; };\n"
        "# endif\n"
        "enum other { A };\n"
        "#endif\n"
        "void after(void) {}\n",
        "Function win [int win(void)]\n"
        "Function lin [int lin(void)]\n"
        "Struct posix [struct posix { int fd; }]\n"
        "Enum other [enum other { A }]\n"
        "Function after [void after(void)]\n"
        "import [<windows.h>]\n"
        "import [<unistd.h>]\n"},
    ShapeCase{"CDefinitionInsideAFunctionBranchIsNotFileLevel", SourceLanguage::C,
        "void f(void) {\n#ifdef X\n  int g(void);\n#endif\n}\n",
        "Function f [void f(void)]\n"},
    // The shape of a googletest header.
    ShapeCase{"CppGuardAndNamespaces", SourceLanguage::Cpp,
        "#ifndef GOOGLETEST_INCLUDE_GTEST_GTEST_MESSAGE_H_\n"
        "#define GOOGLETEST_INCLUDE_GTEST_GTEST_MESSAGE_H_\n"
        "#include <limits>\n"
        "namespace testing {\n"
        "#if GTEST_HAS_STD_WSTRING\n"
        "#include <string>\n"
        "class Message {\n"
        " public:\n"
        "  Message();\n"
        "};\n"
        "#else\n"
        "int fallback();\n"
        "#endif\n"
        "}  // namespace testing\n"
        "#endif  // GOOGLETEST_INCLUDE_GTEST_GTEST_MESSAGE_H_\n",
        "Variable GOOGLETEST_INCLUDE_GTEST_GTEST_MESSAGE_H_ [#define "
        "GOOGLETEST_INCLUDE_GTEST_GTEST_MESSAGE_H_\\n]\n"
        "Module testing [namespace testing]\n"
        "  Class Message [class Message]\n"
        "    Method Message [Message()] parent=[Message]\n"
        "  Function fallback [int fallback()]\n"
        "import [<limits>]\n"},
    ShapeCase{"CppPragmaOnceWithTemplateInABranch", SourceLanguage::Cpp,
        "#pragma once\n"
        "#ifdef __cpp_concepts\n"
        "template <class T> T twice(T x) { return x + x; }\n"
        "#endif\n",
        "Function twice [T twice(T x)]\n"}),
    shape_name);

}  // namespace
}  // namespace qel::ast
