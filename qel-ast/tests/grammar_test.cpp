// The grammar table: one grammar per language, each accepted by the linked core.
#include "qel/ast/grammar.hpp"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <set>
#include <string>

namespace qel::ast {
namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

TEST(Grammar, EveryLanguageHasADistinctGrammarTheCoreAccepts) {
  std::set<const TSLanguage*> seen;
  for (std::size_t i = 0; i < kSourceLanguageCount; ++i) {
    SCOPED_TRACE(i);
    const TSLanguage* grammar = grammar_for(static_cast<SourceLanguage>(i));
    ASSERT_NE(grammar, nullptr);
    EXPECT_TRUE(seen.insert(grammar).second) << "two languages share one grammar";
    const uint32_t abi = ts_language_abi_version(grammar);
    EXPECT_GE(abi, 13u);
    EXPECT_LE(abi, 15u);
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar));
    const std::string text = "x";
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), text.size()));
    ASSERT_NE(tree, nullptr);
  }
}

TEST(Grammar, TypeScriptIsTheTsxDialect) {
  // Only the TSX grammar knows JSX elements.
  const TSLanguage* ts = grammar_for(SourceLanguage::TypeScript);
  const char* kind = "jsx_element";
  EXPECT_NE(ts_language_symbol_for_name(ts, kind, 11, true), 0);
}

TEST(Grammar, PhpAcceptsTextOutsideTheTags) {
  // The full PHP grammar (not the php_only variant) has a node for such text.
  const TSLanguage* php = grammar_for(SourceLanguage::Php);
  const char* kind = "text";
  EXPECT_NE(ts_language_symbol_for_name(php, kind, 4, true), 0);
}

// The Swift scanner lets the parser take a "!" itself where a token that
// suppresses the scanner's bang operator (the "!" of try!) is valid. Testing
// those tokens with a 32-bit shift tested the wrong ones: where an #endif could
// follow, a prefix "!" went to the parser's own lexer (a bang node with a "!"
// child) instead of the scanner (a bang node that is itself the token).
TEST(Grammar, SwiftScannerTestsTheTokensThatSuppressItsBang) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar_for(SourceLanguage::Swift)));
  const std::string text = "let a = !b\n#if DEBUG\nlet c = try! d()\n#endif\n";
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), text.size()));
  ASSERT_NE(tree, nullptr);
  const TSNode root = ts_tree_root_node(tree.get());
  EXPECT_FALSE(ts_node_has_error(root));
  const TSNode value = ts_node_child_by_field_name(ts_node_child(root, 0), "value", 5);
  ASSERT_STREQ(ts_node_type(value), "prefix_expression");
  const TSNode bang = ts_node_child_by_field_name(value, "operation", 9);
  ASSERT_STREQ(ts_node_type(bang), "bang");
  EXPECT_EQ(ts_node_child_count(bang), 0u);
}

TEST(Grammar, ValueOutsideTheEnumHasNoGrammar) {
  EXPECT_EQ(grammar_for(static_cast<SourceLanguage>(24)), nullptr);
  EXPECT_EQ(grammar_for(static_cast<SourceLanguage>(255)), nullptr);
}

}  // namespace
}  // namespace qel::ast
