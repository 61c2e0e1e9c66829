// Zig: functions, tests, containers and constants at the top level; @import
// constants as imports with their name as alias.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class ZigExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(ZigExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Zig)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZigExtractor, ::testing::Values(
    OutlineCase{"ImportOfStdIsAnImportAliasedByTheConstant",
        "const std = @import(\"std\");", "import [std] alias=[std]\n"},
    OutlineCase{"ImportOfAFileKeepsItsExtension",
        "const parse = @import(\"parse.zig\");", "import [parse.zig] alias=[parse]\n"},
    OutlineCase{"ImportWithoutAStringLiteralIsTheWholeDeclaration",
        "const m = @import(name);", "import [const m = @import(name);] alias=[m]\n"},
    OutlineCase{"OtherBuiltinCallIsAVariable",
        "const Self = @This();", "Variable Self [const Self = @This();]\n"},
    OutlineCase{"ImportBehindAFieldAccessIsAVariable",
        "const mem = @import(\"std\").mem;", "Variable mem [const mem = @import(\"std\").mem;]\n"},
    OutlineCase{"StructEnumAndUnion",
        "const Point = struct {\n    x: i32,\n    fn len(self: Point) i32 { return 0; }\n};\n"
        "const Color = enum { red, green };\n"
        "const Value = union { int: i64 };",
        "Struct Point [const Point = struct {]\n"
        "Enum Color [const Color = enum { red, green };]\n"
        "Variable Value [const Value = union { int: i64 };]\n"},
    OutlineCase{"PublicFunctionSignatureStopsBeforeTheBody",
        "pub fn main() void {\n    const inner = 1;\n}",
        "Function main [pub fn main() void]\n"},
    OutlineCase{"FunctionWithoutBodyKeepsItsWholeText",
        "extern fn write(fd: i32) isize;", "Function write [extern fn write(fd: i32) isize;]\n"},
    OutlineCase{"TestsAreFunctionsNamedByTheirString",
        "test \"adds numbers\" {\n    try expect(true);\n}\ntest {}\ntest helper { }",
        "Function adds numbers [test \"adds numbers\" {]\n"
        "Function test [test {}]\n"
        "Function test [test helper { }]\n"},
    OutlineCase{"DocCommentAndPlainComment",
        "/// Entry point.\npub fn main() void {}\n// plain\nvar count: u32 = 0;",
        "Function main [pub fn main() void] doc=[/// Entry point.]\n"
        "Variable count [var count: u32 = 0;]\n"},
    OutlineCase{"TopLevelDocCommentIsNoDoc", "//! Module.\nfn f() void {}", "Function f [fn f() void]\n"},
    OutlineCase{"SignatureIsTheUntrimmedFirstLineWithCarriageReturnRemoved",
        "const T = struct {\r\n};", "Struct T [const T = struct {]\n"},
    OutlineCase{"DeclarationsInsideBodiesAreNotSeen",
        "fn outer() void {\n    const x = @import(\"y\");\n    const S = struct {};\n}",
        "Function outer [fn outer() void]\n"},
    OutlineCase{"DeclarationWithoutANameGivesNothing",
        "const = @import(\"x\");\nconst = 5;\nfn () void {}", ""},
    OutlineCase{"ImportsAndSymbolsKeepSourceOrder",
        "const a = 1;\nconst std = @import(\"std\");\nconst b = 2;",
        "Variable a [const a = 1;]\nVariable b [const b = 2;]\nimport [std] alias=[std]\n"}),
    testing::case_name);

TEST(ZigExtractorSpans, ImportSpanIsTheDeclaration) {
  const ParsedFile file = parse_ok("fn f() void {}\nconst std = @import(\"std\");", SourceLanguage::Zig);
  ASSERT_EQ(file.imports.size(), 1u);
  EXPECT_EQ(file.imports[0].span(), (SourceSpan{15, 42, 1, 0, 1, 27}));
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{0, 14, 0, 0, 0, 14}));
}

TEST(ZigExtractorDepth, DeepNestingGivesTheTopLevelDeclaration) {
  using testing::nested;
  EXPECT_EQ(outline(parse_ok(nested("fn f() void ", "{", "}", ""), SourceLanguage::Zig)),
            "Function f [fn f() void]\n");
  const ParsedFile brackets = parse_ok(nested("const X = ", "(", ")", ";"), SourceLanguage::Zig);
  ASSERT_EQ(brackets.symbols.size(), 1u);
  EXPECT_EQ(brackets.symbols[0].name, "X");
  const ParsedFile structs = parse_ok(
      "const S = " + testing::repeat("struct { s: ", testing::kDeepNesting) + "u8" +
          testing::repeat(" }", testing::kDeepNesting) + ";",
      SourceLanguage::Zig);
  EXPECT_EQ(testing::symbol_depth(structs), 1u);
  EXPECT_TRUE(parse_source("fn f() void " + testing::repeat("{(", testing::kDeepNesting),
                           SourceLanguage::Zig, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
