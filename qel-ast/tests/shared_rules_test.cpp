// The generic rules several extractors share beside the tree helpers: first
// lines, repeated affixes, a child by kind, and the Dart spelling of doc comments.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <string>

#include "languages/mod.hpp"
#include "qel/ast/grammar.hpp"

namespace qel::ast {
namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

TreePtr parse(const std::string& text, SourceLanguage language) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar_for(language));
  TreePtr tree(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size())));
  ts_parser_delete(parser);
  return tree;
}

struct TextCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(FirstLine, StopsAtTheFirstLineFeedAndDropsACarriageReturnBeforeIt) {
  const TextCase cases[] = {
      {"NoLineFeed", "class A", "class A"},
      {"LineFeed", "var x {\n  get\n}", "var x {"},
      {"CarriageReturnLineFeed", "var x {\r\n}", "var x {"},
      {"LoneCarriageReturnStays", "a\rb", "a\rb"},
      {"CarriageReturnAtTheEndStays", "a\r", "a\r"},
      {"LeadingLineFeed", "\nrest", ""},
      {"Empty", "", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(first_line(c.input), c.expected) << c.name;
}

TEST(StripAffixes, RemoveEveryRepeatedOccurrenceAtOneEndOnly) {
  EXPECT_EQ(strip_leading("importimport a.b", "import"), " a.b");
  EXPECT_EQ(strip_leading("a.import", "import"), "a.import");
  EXPECT_EQ(strip_trailing("int x;;;", ";"), "int x");
  EXPECT_EQ(strip_trailing(";a;", ";"), ";a");
  EXPECT_EQ(strip_trailing(";;", ";"), "");
  EXPECT_EQ(strip_leading("abc", ""), "abc");
  EXPECT_EQ(strip_trailing("abc", ""), "abc");
}

TEST(FirstChildOfKind, FindsAnonymousChildrenAndOnlyDirectOnes) {
  const std::string text = "fn f() { g(); }";
  const TreePtr tree = parse(text, SourceLanguage::Rust);
  const TSNode function = ts_node_child(ts_tree_root_node(tree.get()), 0);
  const std::optional<TSNode> keyword = first_child_of_kind(function, "fn");
  ASSERT_TRUE(keyword.has_value());
  EXPECT_EQ(node_text(*keyword, text), "fn");
  EXPECT_TRUE(first_child_of_kind(function, "block").has_value());
  EXPECT_FALSE(first_child_of_kind(function, "call_expression").has_value());  // inside the block
  EXPECT_FALSE(first_child_of_kind(TSNode{}, "fn").has_value());
}

TEST(LeadingDocComment, TakesTheDartDocumentationCommentKind) {
  const std::string text = "/// One.\n/// Two.\nclass C {}\n// plain\nclass D {}";
  const TreePtr tree = parse(text, SourceLanguage::Dart);
  const TSNode root = ts_tree_root_node(tree.get());
  ASSERT_EQ(node_kind(ts_node_child(root, 0)), "documentation_comment");
  const ChildNodes top(root);
  std::vector<std::optional<std::string>> docs;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (node_kind(top[i]) == "class_definition") docs.push_back(top.leading_doc_comment(i, text));
  }
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0], "/// One.\n/// Two.");
  EXPECT_EQ(docs[1], std::nullopt);
}

}  // namespace
}  // namespace qel::ast
