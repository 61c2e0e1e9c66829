// JSON: the keys of a top-level object, with the keys of the objects they hold
// one level down as their children. Deeper keys are not recorded; JSON has no
// imports.
#include <string>

#include "languages/mod.hpp"
#include "languages/registry.hpp"

namespace qel::ast {

namespace {

constexpr std::string_view kKinds[] = {"object", "pair"};
constexpr std::string_view kFields[] = {"key", "value"};

consteval std::string_view kind(std::string_view k) { return declared(kKinds, k); }
consteval std::string_view field(std::string_view f) { return declared(kFields, f); }

// One symbol per key of `object`: a Module for a key holding an object (with
// that object's keys as children when `top_level`), a Variable signed by its
// value as written for any other key.
void json_object_symbols(TSNode object, std::string_view text, std::vector<SourceSymbol>& symbols,
                         bool top_level) {
  for (const TSNode pair : ChildNodes(object)) {
    if (node_kind(pair) != kind("pair")) continue;
    const std::optional<TSNode> key = field_child(pair, field("key"));
    if (!key) continue;
    std::string name(strip_trailing(strip_leading(node_text(*key, text), "\""), "\""));
    const std::optional<TSNode> value = field_child(pair, field("value"));
    if (value && node_kind(*value) == kind("object")) {
      SourceSymbol symbol = make_symbol(pair, SymbolKind::Module, std::move(name), "", std::nullopt);
      if (top_level) json_object_symbols(*value, text, symbol.children, false);
      symbols.push_back(std::move(symbol));
    } else {
      std::string signature = value ? std::string(node_text(*value, text)) : std::string();
      symbols.push_back(
          make_symbol(pair, SymbolKind::Variable, std::move(name), std::move(signature), std::nullopt));
    }
  }
}

ParsedFile extract_json(const TSTree* tree, std::string_view text) {
  ParsedFile file;
  for (const TSNode node : ChildNodes(ts_tree_root_node(tree))) {
    if (node_kind(node) == kind("object")) json_object_symbols(node, text, file.symbols, true);
  }
  return file;
}

}  // namespace

const Extractor json_extractor{SourceLanguage::Json, extract_json, kKinds, kFields};

}  // namespace qel::ast
