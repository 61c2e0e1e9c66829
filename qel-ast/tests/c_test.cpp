// C: file-level functions, prototypes, specifiers, typedefs, macros and includes.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Checks which file-level C constructs become symbols or imports, and with what name, signature
// and doc comment. Table rows pair a source text with its complete outline, and one parameterized
// test compares the two. The remaining tests cover what the rows do not: byte positions after
// non-ASCII text, and nesting deep enough to exhaust the stack of a recursive walk.
class CExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(CExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::C)), GetParam().expected);
}

// An empty expectation means that nothing may be reported. A function's signature ends before its
// body, and a prototype's before its semicolon, while typedefs and macros keep their whole text;
// for a macro that includes the line break, shown escaped as `\n`. In `struct P { int x; } p;` the
// symbol is the struct specifier inside the declaration, so its signature stops at the closing
// brace and the comment above the declaration is not its doc. A union gives no symbol.
INSTANTIATE_TEST_SUITE_P(Cases, CExtractor, ::testing::Values(
    OutlineCase{"IncludesKeepTheirDelimiters",
        "#include <stdio.h>\n#include \"util/a.h\"\n",
        "import [<stdio.h>]\nimport [\"util/a.h\"]\n"},
    OutlineCase{"FunctionDefinitionWithDoc",
        "/** Adds. */\nstatic inline int add(int a, int b) { return a + b; }",
        "Function add [static inline int add(int a, int b)] doc=[/** Adds. */]\n"},
    OutlineCase{"PrototypeLosesItsSemicolonAndIsTrimmed",
        "int area(int w, int h) ;;", "Function area [int area(int w, int h)]\n"},
    OutlineCase{"PrototypeReturningAPointerGivesNothingButItsDefinitionDoes",
        "char *dup(const char *s);\nchar *dup(const char *s) { return 0; }",
        "Function dup [char *dup(const char *s)]\n"},
    OutlineCase{"NameReachedThroughParenthesesAndPointers",
        "int ((f))(void) {}\nstatic int *(*g(void)) { return 0; }",
        "Function f [int ((f))(void)]\nFunction g [static int *(*g(void))]\n"},
    OutlineCase{"FunctionPointerVariableHasAFunctionDeclarator",
        "int (*handler)(int);", "Function handler [int (*handler)(int)]\n"},
    OutlineCase{"VariableDeclarationGivesNothing", "int counter = 0;\nconst char *names[4];", ""},
    OutlineCase{"NamedStructUseGivesTheStructWithoutBody",
        "struct Point origin;", "Struct Point [struct Point]\n"},
    OutlineCase{"StructDefinedWithAVariableGivesTheStructOnly",
        "/** Not the struct's. */\nstruct P { int x; } p;", "Struct P [struct P { int x; }]\n"},
    OutlineCase{"TopLevelSpecifiersKeepTheirWholeText",
        "/** A pair. */\nstruct Pair { int a; int b; };\nenum Color { RED, GREEN };",
        "Struct Pair [struct Pair { int a; int b; }] doc=[/** A pair. */]\n"
        "Enum Color [enum Color { RED, GREEN }]\n"},
    OutlineCase{"AnonymousSpecifiersGiveNothing", "struct { int x; } a;\nenum { A, B } e;", ""},
    OutlineCase{"TypedefOfAnAnonymousStructIsOneAlias",
        "typedef struct { int y; } T;\ntypedef unsigned long size_type;",
        "TypeAlias T [typedef struct { int y; } T;]\nTypeAlias size_type [typedef unsigned long size_type;]\n"},
    OutlineCase{"TypedefOfAFunctionPointerIsNamedInside",
        "typedef int (*cmp)(const void *, const void *);",
        "TypeAlias cmp [typedef int (*cmp)(const void *, const void *);]\n"},
    OutlineCase{"ObjectLikeMacroOnlyAndItsWholeText",
        "#define MAX 10\n#define SQUARE(x) ((x) * (x))\n#define EMPTY\n",
        "Variable MAX [#define MAX 10\\n]\nVariable EMPTY [#define EMPTY\\n]\n"},
    OutlineCase{"NothingInsideBodiesIsVisited",
        "void f(void) { struct L { int a; }; int g(void); }\nunion U { int a; };", "Function f [void f(void)]\n"},
    OutlineCase{"PlainCommentIsNoDoc", "// add\nint add(void);", "Function add [int add(void)]\n"}),
    testing::case_name);

TEST(CExtractorSpans, PositionsCountBytes) {
  // "é" is two bytes, so columns and offsets after it are one more than its
  // character count.
  const ParsedFile file = parse_ok("//\xC3\xA9\nint f(void) {}\n/*\xC3\xA9*/ int g;\n/*\xC3\xA9*/ int h(void);",
                                   SourceLanguage::C);
  // Three declarations but two symbols: the variable g gives none, which puts h at index 1.
  ASSERT_EQ(file.symbols.size(), 2u);
  // The comment line takes 5 bytes with its line break, since "é" counts as two, so f starts at
  // byte 5. Its 14 bytes end at 19.
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{5, 19, 1, 0, 1, 14}));
  EXPECT_EQ(file.symbols[1].name, "h");
  // The last line starts at byte 34. The comment is 6 bytes long and a space follows, so h starts
  // at column 7, byte 41; its 12 bytes, semicolon included, end at 53.
  EXPECT_EQ(file.symbols[1].span(), (SourceSpan{41, 53, 3, 7, 3, 19}));
}

TEST(CExtractorDepth, DeepNestingGivesAResultWithoutOverflow) {
  using testing::nested;
  using testing::repeat;
  using testing::kDeepNesting;
  EXPECT_EQ(outline(parse_ok(nested("int f(void) ", "{", "}", ""), SourceLanguage::C)),
            "Function f [int f(void)]\n");
  // The declarator chain is followed in a loop.
  const ParsedFile parenthesized =
      parse_ok("int " + repeat("(", kDeepNesting) + "g" + repeat(")", kDeepNesting) + "(void) {}",
               SourceLanguage::C);
  // The name must still be found at the bottom of the whole chain of parentheses, not given up at
  // some depth.
  ASSERT_EQ(parenthesized.symbols.size(), 1u);
  EXPECT_EQ(parenthesized.symbols[0].name, "g");
  // The same for a typedef, whose name lies below one pointer declarator per star.
  const ParsedFile pointers =
      parse_ok("typedef int " + repeat("*", kDeepNesting) + "P;", SourceLanguage::C);
  ASSERT_EQ(pointers.symbols.size(), 1u);
  EXPECT_EQ(pointers.symbols[0].name, "P");
  // Never closed, so the source is malformed. The test asks only that the parse finishes within
  // its step budget and yields a result, not what the result holds.
  EXPECT_TRUE(parse_source("int x = " + repeat("(", kDeepNesting), SourceLanguage::C, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
