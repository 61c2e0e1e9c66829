#pragma once
// The result records of a parse: the declarations ("symbols") and imports found
// in one source text. They are plain values that own their texts and never refer
// back to the syntax tree or the parsed text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/ast/source_language.hpp"

namespace qel::ast {

// Fixed one-byte codes; no text form.
enum class SymbolKind : std::uint8_t {
  Function = 0,   // a free function
  Method = 1,     // a function inside a type, class or impl block, or with a receiver
  Struct = 2,
  Class = 3,
  Enum = 4,
  Trait = 5,
  Interface = 6,  // an interface or protocol
  Reserved = 7,   // produced by no extractor; keeps the codes after it in place
  Variable = 8,   // constant, static, variable, field or property
  Module = 9,     // module, namespace or package
  TypeAlias = 10,
  Impl = 11,      // an implementation block, with its methods as children
};

// Byte offsets and positions of a syntax node. Rows are zero-based lines;
// columns are zero-based and count bytes from the start of the line.
struct SourceSpan {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;  // just past the node's last byte
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;

  bool operator==(const SourceSpan&) const = default;
};

// One declaration. The span is that of the declaration node itself; leading doc
// comments are separate nodes and lie outside it.
struct SourceSymbol {
  std::string name;
  std::string signature;               // usually the declaration's header, trimmed
  std::vector<SourceSymbol> children;  // nested declarations (methods of a class, ...)
  std::optional<std::string> doc;      // as written, comment markers and quotes included
  std::optional<std::string> parent;   // the container's name, where the extractor sets it
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;
  SymbolKind kind = SymbolKind::Function;

  SourceSpan span() const {
    return {start_byte, end_byte, start_row, start_column, end_row, end_column};
  }
  void set_span(const SourceSpan& s) {
    start_byte = s.start_byte;
    end_byte = s.end_byte;
    start_row = s.start_row;
    start_column = s.start_column;
    end_row = s.end_row;
    end_column = s.end_column;
  }

  bool operator==(const SourceSymbol&) const = default;
};

// One import statement.
struct SourceImport {
  std::string path;                   // as each language defines it
  std::optional<std::string> alias;   // the local binding name, where there is one
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;

  SourceSpan span() const {
    return {start_byte, end_byte, start_row, start_column, end_row, end_column};
  }
  void set_span(const SourceSpan& s) {
    start_byte = s.start_byte;
    end_byte = s.end_byte;
    start_row = s.start_row;
    start_column = s.start_column;
    end_row = s.end_row;
    end_column = s.end_column;
  }

  bool operator==(const SourceImport&) const = default;
};

struct ParsedFile {
  std::vector<SourceSymbol> symbols;  // the extractor's top level, in the order met
  std::vector<SourceImport> imports;  // in source order
  SourceLanguage language = SourceLanguage::Rust;

  bool operator==(const ParsedFile&) const = default;
};

}  // namespace qel::ast
