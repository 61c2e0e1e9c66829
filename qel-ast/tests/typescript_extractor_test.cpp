// TypeScript (TSX dialect): classes, functions, constants, enums, interfaces,
// type aliases and imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class TypeScriptExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(TypeScriptExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::TypeScript)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TypeScriptExtractor, ::testing::Values(
    OutlineCase{"ExportedClassHasMethodsButNoDoc",
        "/** A. */\nexport class A { m() {} }",
        "Class A [class A]\n  Method m [m()] parent=[A]\n"},
    OutlineCase{"ExportedConstAndInterfaceGiveNothing",
        "export const API_URL = 'x';\nexport interface P {}\nexport type T = 1;\nexport enum E { A }",
        ""},
    OutlineCase{"SameDeclarationsWithoutExport",
        "const API_URL = 'x';\ninterface P extends Base { a: number }",
        "Variable API_URL [const API_URL = 'x';]\nInterface P [interface P extends Base]\n"},
    OutlineCase{"ArrowFunctionConstIsAFunctionWithTheWholeStatement",
        "const handler = async (req) => { return 1; };",
        "Function handler [const handler = async (req) => { return 1; };]\n"},
    OutlineCase{"FunctionExpressionConst",
        "const fetcher = function () { };", "Function fetcher [const fetcher = function () { };]\n"},
    OutlineCase{"OnlyUpperCaseConstantsAreVariables",
        "const MAX_RETRIES = 3;\nconst maxRetries = 3;\nconst MAX_2 = 1;\nlet X;\nlet Y_Z = 2;",
        "Variable MAX_RETRIES [const MAX_RETRIES = 3;]\nVariable Y_Z [let Y_Z = 2;]\n"},
    OutlineCase{"SeveralDeclaratorsShareTheStatement",
        "/** Both. */\nconst A = () => 1, B = 2, c = 3;",
        "Function A [const A = () => 1, B = 2, c = 3;] doc=[/** Both. */]\n"
        "Variable B [const A = () => 1, B = 2, c = 3;] doc=[/** Both. */]\n"},
    OutlineCase{"DestructuringIsNoConstant", "const { A, B } = x;\nconst [C] = y;", ""},
    OutlineCase{"TypeAliasIsTheWholeDeclaration",
        "type Id = string;", "TypeAlias Id [type Id = string;]\n"},
    OutlineCase{"EnumSignatureStopsAtTheBody", "enum Color { Red }", "Enum Color [enum Color]\n"},
    OutlineCase{"GenericInterface",
        "/** Props. */\ninterface Props<T> { value: T }",
        "Interface Props [interface Props<T>] doc=[/** Props. */]\n"},
    OutlineCase{"ImportIsTheWholeStatement",
        "import { a, b as c } from './m';",
        "import [import { a, b as c } from './m';]\n"},
    OutlineCase{"ClassMembers",
        "/** K. */\n"
        "class K<T> extends B implements I {\n"
        "  /** Make one. */\n"
        "  static async create(x: T): Promise<K<T>> { return new K(); }\n"
        "  get size(): number { return 0; }\n"
        "  private #secret() {}\n"
        "  handler = () => 1;\n"
        "  name: string;\n"
        "  overload(a: string): void;\n"
        "  [key: string]: unknown;\n"
        "}",
        "Class K [class K<T> extends B implements I] doc=[/** K. */]\n"
        "  Method create [static async create(x: T): Promise<K<T>>] doc=[/** Make one. */] parent=[K]\n"
        "  Method size [get size(): number] parent=[K]\n"
        "  Method #secret [private #secret()] parent=[K]\n"},
    OutlineCase{"ExportedFunctionAndDefaultClass",
        "export function load(id: string): Data { return d; }\nexport default class Main {}",
        "Function load [function load(id: string): Data]\nClass Main [class Main]\n"},
    OutlineCase{"PassedOverStatements",
        "var OLD = 1;\nabstract class Abs {}\nfunction* gen() {}\ndeclare const X: number;\n"
        "namespace N { export function f() {} }\nconsole.log(1);",
        ""},
    OutlineCase{"JsxParses",
        "const App = () => <div className=\"a\">{x}</div>;",
        "Function App [const App = () => <div className=\"a\">{x}</div>;]\n"}),
    testing::case_name);

TEST(TypeScriptExtractorSpans, DeclaratorsShareTheStatementSpan) {
  const ParsedFile file = parse_ok("let x = 1;\nconst A = () => 1, B = 2;", SourceLanguage::TypeScript);
  ASSERT_EQ(file.symbols.size(), 2u);
  const SourceSpan statement{11, 36, 1, 0, 1, 25};
  EXPECT_EQ(file.symbols[0].span(), statement);
  EXPECT_EQ(file.symbols[1].span(), statement);
}

TEST(TypeScriptExtractorSpans, ExportedClassSpanIsTheClassNotTheStatement) {
  const ParsedFile file = parse_ok("export class A {\n  m() {}\n}", SourceLanguage::TypeScript);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{7, 27, 0, 7, 2, 1}));
  ASSERT_EQ(file.symbols[0].children.size(), 1u);
  EXPECT_EQ(file.symbols[0].children[0].span(), (SourceSpan{19, 25, 1, 2, 1, 8}));
}

}  // namespace
}  // namespace qel::ast
