// JavaScript (JSX included): the top-level statements of a program, with the
// rules shared with TypeScript and nothing more.
#include "languages/ecmascript.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

ParsedFile extract_javascript(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  const ChildNodes statements(ts_tree_root_node(tree));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    ecmascript::extract_statement(statements, i, text, file);
  }
  return file;
}

bool javascript_declares(const TSTree* tree, std::string_view text) {
  return any_child(ts_tree_root_node(tree),
                   [&](TSNode statement) { return ecmascript::statement_declares(statement, text); });
}

}  // namespace

const Extractor javascript_extractor{SourceLanguage::JavaScript, extract_javascript,
                                     ecmascript::kKinds, ecmascript::kFields, javascript_declares};

}  // namespace qel::ast
