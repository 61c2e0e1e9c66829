// The shared tree helpers and text rules, on real trees.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <vector>

#include "languages/mod.hpp"
#include "qel/ast/grammar.hpp"

namespace qel::ast {
namespace {

// A text and its tree, parsed directly with tree-sitter.
class Tree {
 public:
  Tree(std::string text, SourceLanguage language) : text_(std::move(text)) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar_for(language));
    tree_.reset(ts_parser_parse_string(parser, nullptr, text_.data(), static_cast<uint32_t>(text_.size())));
    ts_parser_delete(parser);
  }
  const TSTree* get() const { return tree_.get(); }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  TSNode top(uint32_t i) const { return ts_node_child(root(), i); }
  const std::string& text() const { return text_; }

 private:
  struct Deleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  std::string text_;
  std::unique_ptr<TSTree, Deleter> tree_;
};

TEST(FieldText, HeaderBeforeTheFieldIsTrimmed) {
  const Tree t("fn add(a: i32) -> i32   \n { a }", SourceLanguage::Rust);
  EXPECT_EQ(field_text(t.top(0), "body", t.text()), "fn add(a: i32) -> i32");
}

TEST(FieldText, WithoutTheFieldTheWholeNodeTextIsKeptUntrimmed) {
  // A Rust doc line comment spans its line feed and has no "body" field.
  const Tree t("/// note\nfn f() {}", SourceLanguage::Rust);
  ASSERT_EQ(node_kind(t.top(0)), "line_comment");
  EXPECT_EQ(field_text(t.top(0), "body", t.text()), "/// note\n");
}

TEST(FieldText, TrimsUnicodeWhiteSpace) {
  // U+3000 IDEOGRAPHIC SPACE before the body.
  const Tree t("fn f()\xE3\x80\x80{}", SourceLanguage::Rust);
  ASSERT_EQ(node_kind(t.top(0)), "function_item");
  EXPECT_EQ(field_text(t.top(0), "body", t.text()), "fn f()");
}

TEST(FieldText, InvalidUtf8HeaderIsEmpty) {
  const Tree t("fn f(/*\xff*/) {}", SourceLanguage::Rust);
  EXPECT_EQ(field_text(t.top(0), "body", t.text()), "");
}

// Comments between the header and the body belong to neither: the header ends
// before them, whatever bytes they hold.
TEST(FieldText, CommentsInFrontOfTheFieldAreLeftOut) {
  const Tree t("fn f() /*\xff*/ // second\n/* third */ {}", SourceLanguage::Rust);
  EXPECT_EQ(field_text(t.top(0), "body", t.text()), "fn f()");
}

TEST(NodeText, InvalidUtf8IsEmptyNeverReplaced) {
  const Tree t("struct A\xc3;", SourceLanguage::Rust);
  EXPECT_EQ(node_text(t.top(0), t.text()), "");
  EXPECT_EQ(node_text(*field_child(t.top(0), "name"), t.text()), "A");
}

TEST(NodeSpan, CountsBytesNotCharacters) {
  struct Case {
    const char* text;
    SourceSpan expected;
  };
  const Case cases[] = {
      {"struct S;", {0, 9, 0, 0, 0, 9}},
      {"\xc3\xa9\nstruct S;", {3, 12, 1, 0, 1, 9}},      // a first line of one two-byte character
      {"\xc3\xa9 struct S;", {3, 12, 0, 3, 0, 12}},  // after a two-byte character and a blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Tree t(c.text, SourceLanguage::Rust);
    TSNode item{};
    for (uint32_t i = 0; i < ts_node_child_count(t.root()); ++i) {
      if (node_kind(t.top(i)) == "struct_item") item = t.top(i);
    }
    ASSERT_FALSE(ts_node_is_null(item));
    EXPECT_EQ(node_span(item), c.expected);
  }
}

TEST(LeadingDocComment, NodeFormAndChildListAgree) {
  // Every top-level child of a few mixed texts: the list form must give what the
  // sibling-by-sibling form gives.
  const std::pair<const char*, SourceLanguage> texts[] = {
      {"/// a\n#[x]\n/// b\nstruct S;\n// c\n/// d\nfn f() {}\n/**e*/ #[y] mod m;\n//\nfn g(){}",
       SourceLanguage::Rust},
      {"## a\n@d\n## b\ndef f(): pass\n# c\n## d\nclass C: pass\n##x\nX = 1", SourceLanguage::Python},
      {"/** a */\n// b\n/** c */\nfunction f() {}\nexport class A {}", SourceLanguage::JavaScript},
  };
  for (const auto& [text, language] : texts) {
    SCOPED_TRACE(text);
    const Tree t(text, language);
    const ChildNodes children(t.root());
    ASSERT_EQ(children.size(), ts_node_child_count(t.root()));
    for (std::size_t i = 0; i < children.size(); ++i) {
      EXPECT_EQ(children.leading_doc_comment(i, t.text()), leading_doc_comment(children[i], t.text()))
          << "child " << i << " (" << node_kind(children[i]) << ")";
    }
  }
}

TEST(LeadingDocComment, CollectsAcrossAttributesAndStopsAtPlainComments) {
  const Tree t("/// a\n// plain\n/// b\n#[derive(X)]\n/// c\nstruct S;", SourceLanguage::Rust);
  const ChildNodes children(t.root());
  const TSNode item = children[children.size() - 1];
  EXPECT_EQ(leading_doc_comment(item, t.text()), "/// b\n/// c");
}

TEST(LeadingDocComment, NoneWithoutPreviousSibling) {
  const Tree t("struct S;", SourceLanguage::Rust);
  EXPECT_EQ(leading_doc_comment(t.top(0), t.text()), std::nullopt);
}

int walker_calls = 0;
std::vector<std::string> walked_kinds;

void recording_walker(TSNode node, std::string_view, std::vector<SourceSymbol>& symbols,
                      std::vector<SourceImport>&, std::optional<std::string_view> parent) {
  ++walker_calls;
  walked_kinds.emplace_back(node_kind(node));
  EXPECT_FALSE(parent.has_value());
  SourceSymbol s;
  s.name = node_kind(node);
  symbols.push_back(std::move(s));
}

TEST(WalkRootChildren, EmptyRootNeverCallsTheWalker) {
  walker_calls = 0;
  const Tree t("", SourceLanguage::Rust);
  const ParsedFile file = walk_root_children(t.get(), t.text(), recording_walker);
  EXPECT_EQ(walker_calls, 0);
  EXPECT_TRUE(file.symbols.empty());
  EXPECT_TRUE(file.imports.empty());
}

TEST(WalkRootChildren, VisitsEveryRootChildInOrderWithNoParent) {
  walker_calls = 0;
  walked_kinds.clear();
  // Python's root holds named statements and comments alike.
  const Tree t("import os\n# c\nx = 1\n", SourceLanguage::Python);
  const ParsedFile file = walk_root_children(t.get(), t.text(), recording_walker);
  EXPECT_EQ(walked_kinds,
            (std::vector<std::string>{"import_statement", "comment", "expression_statement"}));
  EXPECT_EQ(file.symbols.size(), 3u);
}

TEST(WalkRoot, CallsTheWalkerOnceWithTheRoot) {
  walker_calls = 0;
  walked_kinds.clear();
  const Tree t("x = 1\n", SourceLanguage::Python);
  walk_root(t.get(), t.text(), recording_walker);
  EXPECT_EQ(walked_kinds, (std::vector<std::string>{"module"}));
}

TEST(UpperCaseName, AsciiCapitalsUnderscoresAndUnicodeUppercase) {
  EXPECT_TRUE(is_upper_case_name("MAX_SIZE"));
  EXPECT_TRUE(is_upper_case_name("_"));
  EXPECT_TRUE(is_upper_case_name("\xc3\x84\xc3\x96"));   // ÄÖ
  EXPECT_FALSE(is_upper_case_name("PORT2"));
  EXPECT_FALSE(is_upper_case_name("Config"));
  EXPECT_FALSE(is_upper_case_name("A, B"));
  EXPECT_FALSE(is_upper_case_name("A.B"));
  EXPECT_FALSE(is_upper_case_name("\xc3\xa4"));          // ä
  EXPECT_FALSE(is_upper_case_name("\xe6\x97\xa5"));      // 日 is a letter without case
  EXPECT_FALSE(is_upper_case_name("A\xff"));
}

}  // namespace
}  // namespace qel::ast
