#include "qel/ast/parse_source.hpp"

#include <tree_sitter/api.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "dispatch.hpp"
#include "qel/ast/grammar.hpp"

namespace qel::ast {

namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// The parser asks for the text from a byte offset on; it gets the rest of the
// text in place, never a copy.
const char* read_text(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  const std::string_view text = *static_cast<const std::string_view*>(payload);
  if (byte >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte);
  return text.data() + byte;
}

}  // namespace

std::optional<ParsedFile> parse_source(std::string_view text, SourceLanguage language) {
  // tree-sitter counts bytes in 32 bits; a longer text would wrap its offsets
  // and be read again from the start.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const TSLanguage* grammar = grammar_for(language);
  if (grammar == nullptr) return std::nullopt;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser) return std::nullopt;
  // Refused when the grammar's ABI version is outside what the core accepts (13 to 15).
  if (!ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
  TSInput input{};
  input.payload = &text;
  input.read = read_text;
  input.encoding = TSInputEncodingUTF8;
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse(parser.get(), nullptr, input));
  if (!tree) return std::nullopt;
  try {
    return dispatch_language_walker(tree.get(), language, text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the records could not be built; nothing else throws
  }
}

}  // namespace qel::ast
