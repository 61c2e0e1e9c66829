// Rust: top-level items, impl methods, imports and doc comments.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class RustExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(RustExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Rust)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RustExtractor, ::testing::Values(
    OutlineCase{"EmptyFile", "", ""},
    OutlineCase{"FunctionSignatureStopsBeforeTheBody",
        "fn add(a: i32, b: i32) -> i32 { a + b }",
        "Function add [fn add(a: i32, b: i32) -> i32]\n"},
    OutlineCase{"SignatureKeepsQualifiersGenericsAndWhereClause",
        "pub async unsafe extern \"C\" fn f<T>(x: T) -> T\nwhere\n    T: Copy,\n{ x }",
        "Function f [pub async unsafe extern \"C\" fn f<T>(x: T) -> T\\nwhere\\n    T: Copy,]\n"},
    OutlineCase{"ModuleBodyIsNotVisited", "mod m { fn f() {} }", "Module m [mod m]\n"},
    OutlineCase{"ModuleWithoutBody", "mod m;", "Module m [mod m]\n"},
    OutlineCase{"ImplCarriesItsMethods",
        "impl Display for Point {\n"
        "    /// Formats.\n"
        "    fn fmt(&self, f: &mut Formatter) -> Result { Ok(()) }\n"
        "    const C: u8 = 1;\n"
        "    type T = u8;\n"
        "    fn sig(&self);\n"
        "}",
        "Impl Point [impl Display for Point]\n"
        "  Method fmt [fn fmt(&self, f: &mut Formatter) -> Result] doc=[/// Formats.] parent=[Point]\n"},
    OutlineCase{"GenericImplIsNamedByItsType",
        "impl<T: Clone> Stack<T> { pub fn push(&mut self, t: T) {} }",
        "Impl Stack<T> [impl<T: Clone> Stack<T>]\n"
        "  Method push [pub fn push(&mut self, t: T)] parent=[Stack<T>]\n"},
    OutlineCase{"TraitMethodsAreNotExtracted",
        "trait T { fn a(&self); fn b(&self) {} }", "Trait T [trait T]\n"},
    OutlineCase{"StructAndEnum",
        "pub struct S<T> { x: T }\nenum E { A, B }",
        "Struct S [pub struct S<T>]\nEnum E [enum E]\n"},
    OutlineCase{"UnitStructHasNoBodySoTheWholeItemIsTheSignature",
        "struct Unit;", "Struct Unit [struct Unit;]\n"},
    OutlineCase{"TupleStructSignatureStopsAtItsFields",
        "struct P(i32, i32);", "Struct P [struct P]\n"},
    OutlineCase{"TypeAliasIsTheWholeItem", "type Id = u64;", "TypeAlias Id [type Id = u64;]\n"},
    OutlineCase{"ConstSignatureEndsWithTheEqualsSign",
        "pub const MAX: usize = 10;", "Variable MAX [pub const MAX: usize =]\n"},
    OutlineCase{"MutableStatic",
        "static mut COUNTER: u32 = 0;", "Variable COUNTER [static mut COUNTER: u32 =]\n"},
    OutlineCase{"UseDeclarations",
        "use std::io;\nuse std::{fs, io::Read};\nuse a as b;\npub use a::b;",
        "import [std::io]\nimport [std::{fs, io::Read}]\nimport [a as b]\nimport [pub use a::b]\n"},
    OutlineCase{"OnlyTopLevelItemsAreVisited",
        "fn outer() { fn inner() {} struct Local; }\nextern \"C\" { fn ext(); }",
        "Function outer [fn outer()]\n"},
    OutlineCase{"ItemsWithoutARecordArePassedOver",
        "extern crate core;\nmacro_rules! m { () => {} }\nm!();\nunion U { a: u8 }\n#![allow(x)]",
        ""},
    OutlineCase{"DocCommentDirectlyAbove",
        "/// Adds.\nfn add() {}", "Function add [fn add()] doc=[/// Adds.]\n"},
    OutlineCase{"DocCommentAcrossAnAttribute",
        "/// A point.\n#[derive(Debug)]\nstruct S;",
        "Struct S [struct S;] doc=[/// A point.]\n"},
    OutlineCase{"DocLinesAreJoinedInSourceOrder",
        "/// one\n/// two\n#[inline]\n/// three\nfn f() {}",
        "Function f [fn f()] doc=[/// one\\n/// two\\n/// three]\n"},
    OutlineCase{"BlockDocComment",
        "/** Block doc. */\nfn f() {}", "Function f [fn f()] doc=[/** Block doc. */]\n"},
    OutlineCase{"PlainCommentIsNoDoc", "// plain\nfn f() {}", "Function f [fn f()]\n"},
    OutlineCase{"InnerDocCommentIsNoDoc", "//! crate doc\nfn f() {}", "Function f [fn f()]\n"},
    OutlineCase{"PlainCommentEndsTheCollection",
        "/// first\n// plain\n/// last\nfn f() {}", "Function f [fn f()] doc=[/// last]\n"},
    OutlineCase{"ShortCommentEndsTheCollection",
        "/// first\n//\nfn f() {}", "Function f [fn f()]\n"}),
    testing::case_name);

TEST(RustExtractorSpans, ItemSpanExcludesItsDocComment) {
  const ParsedFile file = parse_ok("/// d\nfn f() {}\n", SourceLanguage::Rust);
  ASSERT_EQ(file.symbols.size(), 1u);
  const SourceSymbol& f = file.symbols[0];
  EXPECT_EQ(f.span(), (SourceSpan{6, 15, 1, 0, 1, 9}));
}

TEST(RustExtractorSpans, ImportSpanIsTheDeclaration) {
  const ParsedFile file = parse_ok("fn a() {}\n  use x::y;", SourceLanguage::Rust);
  ASSERT_EQ(file.imports.size(), 1u);
  EXPECT_EQ(file.imports[0].span(), (SourceSpan{12, 21, 1, 2, 1, 11}));
  EXPECT_FALSE(file.imports[0].alias.has_value());
}

TEST(RustExtractorSpans, MethodSpanIsInsideTheImpl) {
  const ParsedFile file = parse_ok("impl A {\n    fn m(&self) {}\n}", SourceLanguage::Rust);
  ASSERT_EQ(file.symbols.size(), 1u);
  ASSERT_EQ(file.symbols[0].children.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{0, 29, 0, 0, 2, 1}));
  EXPECT_EQ(file.symbols[0].children[0].span(), (SourceSpan{13, 27, 1, 4, 1, 18}));
}

}  // namespace
}  // namespace qel::ast
