// Swift: types and protocols with their members, functions, properties, type
// aliases and imports.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class SwiftExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(SwiftExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Swift)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwiftExtractor, ::testing::Values(
    OutlineCase{"StructWithAPropertyAndAMethod",
        "/// A point.\n"
        "struct Point: Equatable {\n"
        "    var x: Int = 0\n"
        "    /// Length.\n"
        "    func length() -> Double { return 0 }\n"
        "    init() {}\n"
        "    subscript(i: Int) -> Int { 0 }\n"
        "}",
        "Struct Point [struct Point: Equatable] doc=[/// A point.]\n"
        "  Variable x [var x: Int = 0] parent=[Point]\n"
        "  Method length [func length() -> Double] doc=[/// Length.] parent=[Point]\n"},
    OutlineCase{"EnumTakesItsMethodsButNotItsCases",
        "enum Color {\n    case red, green\n    func hex() -> String { \"\" }\n}",
        "Enum Color [enum Color]\n  Method hex [func hex() -> String] parent=[Color]\n"},
    OutlineCase{"ProtocolRequirementsKeepTheirWholeText",
        "protocol Shape {\n    func area() -> Double  \n    var sides: Int { get }\n}",
        "Interface Shape [protocol Shape]\n  Method area [func area() -> Double] parent=[Shape]\n"},
    OutlineCase{"ClassAndActorAreClassesAndAnExtensionGivesNothing",
        "final class View: Base {\n    func draw() {}\n}\n"
        "actor Store {\n}\n"
        "extension View {\n    func hidden() {}\n}",
        "Class View [final class View: Base]\n  Method draw [func draw()] parent=[View]\n"
        "Class Store [actor Store]\n"},
    OutlineCase{"TopLevelFunctionAndConstant",
        "func greet(name: String) -> String {\n    return name\n}\nlet limit = 10\nvar (a, b) = (1, 2)",
        "Function greet [func greet(name: String) -> String]\n"
        "Variable limit [let limit = 10]\nVariable a [var (a, b) = (1, 2)]\n"},
    OutlineCase{"ComputedPropertyKeepsItsFirstLine",
        "class A {\n    var area: Int {\n        return 1\n    }\n}",
        "Class A [class A]\n  Variable area [var area: Int {] parent=[A]\n"},
    OutlineCase{"TypeAlias", "typealias Handler = (Int) -> Void  \n",
        "TypeAlias Handler [typealias Handler = (Int) -> Void]\n"},
    OutlineCase{"ImportsKeepAKindKeyword",
        "import UIKit\nimport struct Mod.Thing\n@testable import App",
        "import [UIKit]\nimport [struct Mod.Thing]\nimport [@testable import App]\n"},
    OutlineCase{"InitializersDeinitializersAndSubscriptsGiveNothing",
        "class A {\n    init(x: Int) {}\n    deinit {}\n}", "Class A [class A]\n"},
    OutlineCase{"NestedTypesNest",
        "struct Outer {\n    enum Inner {\n        func f() {}\n    }\n}",
        "Struct Outer [struct Outer]\n  Enum Inner [enum Inner] parent=[Outer]\n"
        "    Method f [func f()] parent=[Inner]\n"},
    OutlineCase{"PlainCommentIsNoDoc", "// plain\nfunc f() {}", "Function f [func f()]\n"}),
    testing::case_name);

TEST(SwiftExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  const ParsedFile types = parse_ok(nested("", "struct S {\n", "}\n", ""), SourceLanguage::Swift);
  ASSERT_FALSE(types.symbols.empty());
  EXPECT_EQ(types.symbols[0].name, "S");
  EXPECT_LE(testing::symbol_depth(types), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  EXPECT_EQ(outline(parse_ok(nested("func f() {\n    let x = ", "[", "]", "\n}"), SourceLanguage::Swift)),
            "Function f [func f()]\n");
  const ParsedFile pattern =
      parse_ok(nested("let ", "(", ")", "") , SourceLanguage::Swift);
  EXPECT_LE(pattern.symbols.size(), 1u);
  EXPECT_TRUE(parse_source(repeat("class C {\n", kDeepNesting), SourceLanguage::Swift, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
