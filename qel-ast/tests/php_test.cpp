// PHP: namespaces in both forms, types with members, functions, constants,
// properties and use declarations.
#include "languages/mod.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class PhpExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(PhpExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Php)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PhpExtractor, ::testing::Values(
    OutlineCase{"StatementNamespaceListsItsMembersOnce",
        "<?php\nnamespace App;\nuse Foo\\Bar as B;\nclass User {}\nfunction helper() {}\nconst LIMIT = 3;",
        "Module App [namespace App]\n"
        "  Class User [class User] parent=[App]\n"
        "  Function helper [function helper()] parent=[App]\n"
        "  Variable LIMIT [const LIMIT = 3] parent=[App]\n"
        "import [use Foo\\Bar as B;]\n"},
    OutlineCase{"StatementNamespacesEndAtTheNextOne",
        "<?php\nnamespace A;\nclass X {}\nnamespace B;\nuse C\\D;\ninterface Y {}",
        "Module A [namespace A]\n  Class X [class X] parent=[A]\n"
        "Module B [namespace B]\n  Interface Y [interface Y] parent=[B]\n"
        "import [use C\\D;]\n"},
    OutlineCase{"DeclarationsBeforeAStatementNamespaceStayAtTheTop",
        "<?php\nfunction first() {}\nnamespace N;\nfunction second() {}",
        "Function first [function first()]\n"
        "Module N [namespace N]\n  Function second [function second()] parent=[N]\n"},
    OutlineCase{"BracedNamespace",
        "<?php\nnamespace App { use X\\Y; class User {} }",
        "Module App [namespace App]\n  Class User [class User] parent=[App]\nimport [use X\\Y;]\n"},
    OutlineCase{"BracedNamespaceWithoutNameIsAnonymous",
        "<?php\nnamespace { function g() {} }\nnamespace A\\B { }",
        "Module (anonymous) [namespace (anonymous)]\n  Function g [function g()] parent=[(anonymous)]\n"
        "Module A\\B [namespace A\\B]\n"},
    OutlineCase{"ClassMembers",
        "<?php\n/** A user. */\nclass User extends Model implements JsonSerializable {\n"
        "  use Notifiable;\n"
        "  const A = 1, B = 2;\n"
        "  /** Ids. */\n"
        "  public $id, $name = 'x';\n"
        "  public function save(array $opts = []): bool { return true; }\n"
        "  abstract protected function check();\n"
        "}",
        "Class User [class User extends Model implements JsonSerializable] doc=[/** A user. */]\n"
        "  Variable A [const A = 1, B = 2] parent=[User]\n"
        "  Variable B [const A = 1, B = 2] parent=[User]\n"
        "  Variable $id [public $id, $name = 'x'] doc=[/** Ids. */] parent=[User]\n"
        "  Variable $name [public $id, $name = 'x'] doc=[/** Ids. */] parent=[User]\n"
        "  Method save [public function save(array $opts = []): bool] parent=[User]\n"
        "  Method check [abstract protected function check()] parent=[User]\n"},
    OutlineCase{"InterfaceAndTraitMethods",
        "<?php\ninterface Shape { public function area(): float; }\ntrait Greets { function hi() {} }",
        "Interface Shape [interface Shape]\n  Method area [public function area(): float] parent=[Shape]\n"
        "Trait Greets [trait Greets]\n  Method hi [function hi()] parent=[Greets]\n"},
    OutlineCase{"EnumHasItsFirstLineAndNoChildren",
        "<?php\nenum Suit: string {\n  case Hearts = 'H';\n  public function color() {}\n}",
        "Enum Suit [enum Suit: string {]\n"},
    OutlineCase{"HtmlTextAndTagsGiveNothing",
        "<html><body><?php echo 1; ?></body></html>\n<?php function f() {} ?>",
        "Function f [function f()]\n"},
    OutlineCase{"UseInsideAClassIsATraitUseAndNoImport",
        "<?php\nclass A { use T; }", "Class A [class A]\n"},
    OutlineCase{"PlainCommentIsNoDoc", "<?php\n// plain\nfunction f() {}", "Function f [function f()]\n"}),
    testing::case_name);

TEST(PhpExtractorSpans, ConstantsHaveTheirElementSpanAndPropertiesTheDeclarationSpan) {
  const ParsedFile file = parse_ok("<?php\nclass A {\n  const X = 1, Y = 2;\n  var $p, $q;\n}",
                                   SourceLanguage::Php);
  ASSERT_EQ(file.symbols.size(), 1u);
  const std::vector<SourceSymbol>& members = file.symbols[0].children;
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].span(), (SourceSpan{24, 29, 2, 8, 2, 13}));
  EXPECT_EQ(members[1].span(), (SourceSpan{31, 36, 2, 15, 2, 20}));
  EXPECT_EQ(members[2].span(), (SourceSpan{40, 51, 3, 2, 3, 13}));
  EXPECT_EQ(members[3].span(), members[2].span());
}

TEST(PhpExtractorSpans, StatementNamespaceImportIsRecordedOnceWithItsOwnSpan) {
  const ParsedFile file = parse_ok("<?php\nnamespace A;\nuse B;\n", SourceLanguage::Php);
  ASSERT_EQ(file.imports.size(), 1u);
  EXPECT_EQ(file.imports[0].span(), (SourceSpan{19, 25, 2, 0, 2, 6}));
}

TEST(PhpExtractorDepth, DeepNestingIsCutAtTheScopeBoundWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::nested;
  using testing::repeat;
  const ParsedFile namespaces = parse_ok(nested("<?php\n", "namespace N {", "}", ""), SourceLanguage::Php);
  ASSERT_FALSE(namespaces.symbols.empty());
  EXPECT_EQ(namespaces.symbols[0].name, "N");
  EXPECT_LE(testing::symbol_depth(namespaces), static_cast<std::size_t>(kMaxScopeDepth) + 1);
  EXPECT_EQ(outline(parse_ok(nested("<?php\nfunction f() ", "{", "}", ""), SourceLanguage::Php)),
            "Function f [function f()]\n");
  EXPECT_TRUE(parse_source("<?php\n" + repeat("class C { function f() { ", kDeepNesting),
                           SourceLanguage::Php, testing::kStepsOnly).has_value());
  EXPECT_TRUE(parse_source(nested("<?php\n$x = ", "[", "]", ";"), SourceLanguage::Php, testing::kStepsOnly).has_value());
}

}  // namespace
}  // namespace qel::ast
