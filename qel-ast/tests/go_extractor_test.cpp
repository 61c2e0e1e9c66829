// Go: functions, methods with receivers, types, constants, variables and imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

// Compares the outline of short Go sources with expected text and then checks exact positions. In
// Go one keyword can introduce a whole group of declarations, so much of the table is about what
// belongs to the group and what to its single specs. The span tests show the same split: a type is
// located by its spec, a method by its full declaration.
class GoExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(GoExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Go)), GetParam().expected);
}

// Signatures of types, constants and variables leave out the keyword. A method's parent is the
// receiver as written, "(s *Server)", parentheses included, so it does not equal the bare type
// name. Types in a group share the doc above the group, while a grouped constant takes the one
// directly above itself. "a, b int = 1, 2" gives one symbol, a. A grouped import is a single entry
// whose line breaks are printed as a backslash and n, but tabs stay as they are.
INSTANTIATE_TEST_SUITE_P(Cases, GoExtractor, ::testing::Values(
    OutlineCase{"MethodReceiverIsTheParent",
        "package p\nfunc (s *Server) Start(ctx context.Context) error { return nil }",
        "Method Start [func (s *Server) Start(ctx context.Context) error] parent=[(s *Server)]\n"},
    OutlineCase{"Function", "package main\nfunc main() {}", "Function main [func main()]\n"},
    OutlineCase{"GenericFunction", "func Map[T, U any](xs []T, f func(T) U) []U { return nil }",
        "Function Map [func Map[T, U any](xs []T, f func(T) U) []U]\n"},
    OutlineCase{"InterfaceWithMethodElements",
        "type Reader interface { Read(p []byte) (int, error); io.Closer }",
        "Interface Reader [Reader interface { Read(p []byte) (int, error); io.Closer }]\n"
        "  Method Read [Read(p []byte) (int, error)] parent=[Reader]\n"},
    OutlineCase{"StructSignatureIsTheWholeSpec",
        "type Point struct { X, Y int }", "Struct Point [Point struct { X, Y int }]\n"},
    OutlineCase{"OtherTypesAreAliases",
        "type ID string\ntype Handler func(w Writer)\ntype List[T any] []T",
        "TypeAlias ID [ID string]\nTypeAlias Handler [Handler func(w Writer)]\n"
        "TypeAlias List [List[T any] []T]\n"},
    OutlineCase{"TrueAliasGivesNothing", "type A = B", ""},
    OutlineCase{"GroupedTypesShareTheDeclarationDoc",
        "/// Types.\ntype (\n\tA int\n\tB struct{}\n)",
        "TypeAlias A [A int] doc=[/// Types.]\nStruct B [B struct{}] doc=[/// Types.]\n"},
    OutlineCase{"ConstGroupGivesEverySpec",
        "const (\n\tA = iota\n\t/// Second.\n\tB\n)",
        "Variable A [A = iota]\nVariable B [B] doc=[/// Second.]\n"},
    OutlineCase{"VarGroupGivesNothingButSingleVarDoes",
        "var (\n\tx = 1\n)\nvar y = 2",
        "Variable y [y = 2]\n"},
    OutlineCase{"SpecWithSeveralNamesIsRecordedOnce",
        "const a, b int = 1, 2", "Variable a [a, b int = 1, 2]\n"},
    OutlineCase{"SingleLineSpecNeverGetsADoc",
        "/// No.\nconst Max = 10", "Variable Max [Max = 10]\n"},
    OutlineCase{"GroupedImportIsOneImport",
        "package p\n\nimport (\n\t\"fmt\"\n\tio \"os\"\n)\nimport \"strings\"",
        "import [import (\\n\t\"fmt\"\\n\tio \"os\"\\n)]\nimport [import \"strings\"]\n"},
    OutlineCase{"LineCommentIsNoDoc", "// F does things.\nfunc F() {}", "Function F [func F()]\n"},
    OutlineCase{"DocStyleCommentIsADoc", "/** F. */\nfunc F() {}", "Function F [func F()] doc=[/** F. */]\n"}),
    testing::case_name);

TEST(GoExtractorSpans, TypeSpecSpanExcludesTheKeyword) {
  const ParsedFile file = parse_ok("type (\n\tA int\n)\ntype B struct{}", SourceLanguage::Go);
  ASSERT_EQ(file.symbols.size(), 2u);
  // "type (", its newline and a tab fill bytes 0 to 7, so A starts at 8. The tab counts as one
  // column.
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{8, 13, 1, 1, 1, 6}));
  // The keyword starts at byte 16, but the span begins five bytes later, at B, even without a
  // group.
  EXPECT_EQ(file.symbols[1].span(), (SourceSpan{21, 31, 3, 5, 3, 15}));
}

TEST(GoExtractorSpans, MethodSpanIsTheDeclaration) {
  const ParsedFile file = parse_ok("package p\n\nfunc (r R) M() {}\n", SourceLanguage::Go);
  ASSERT_EQ(file.symbols.size(), 1u);
  // Two newlines follow the nine characters of the package clause, so func starts at 11. The 17
  // characters up to the closing brace include the body.
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{11, 28, 2, 0, 2, 17}));
}

}  // namespace
}  // namespace qel::ast
