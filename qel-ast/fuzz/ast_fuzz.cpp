// Fuzz target for parse_source over all languages. The first byte picks the
// language by its code modulo the number of languages, so the ASCII characters
// from '0' on name them in enum order ('0' Rust, '1' Python, ... '5' C#, '9' Ruby,
// ':' PHP, '>' Dart, 'G' JSON); the rest is the text.
// Besides crashes and sanitizer reports, it traps on records that break the
// result's invariants: spans inside the text and ordered, texts valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/ast/parse_source.hpp"
#include "qel/base/text.hpp"

namespace {

using qel::ast::SourceLanguage;
using qel::ast::SourceSymbol;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Record>
void check_span(const Record& r, std::size_t size) {
  require(r.start_byte <= r.end_byte && r.end_byte <= size);
  require(r.start_row < r.end_row || (r.start_row == r.end_row && r.start_column <= r.end_column));
}

// Children lie inside their parent's span; only a PHP namespace written as a
// statement owns the declarations that follow it, after its own span.
void check_symbol(const SourceSymbol& s, std::size_t size, SourceLanguage language) {
  check_span(s, size);
  require(qel::text::is_valid_utf8(s.name) && qel::text::is_valid_utf8(s.signature));
  require(!s.doc || qel::text::is_valid_utf8(*s.doc));
  require(!s.parent || qel::text::is_valid_utf8(*s.parent));
  const bool follows = language == SourceLanguage::Php && s.kind == qel::ast::SymbolKind::Module;
  for (const SourceSymbol& child : s.children) {
    check_symbol(child, size, language);
    if (follows && child.start_byte >= s.end_byte) continue;
    require(child.start_byte >= s.start_byte && child.end_byte <= s.end_byte);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // '0' is 48, a multiple of the 24 languages, so '0' + code picks that code.
  const auto language =
      static_cast<SourceLanguage>(static_cast<uint8_t>(data[0]) % qel::ast::kSourceLanguageCount);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto file = qel::ast::parse_source(text, language);
  // No file only when the parse went over its budget (it warns then).
  if (!file) return 0;
  require(file->language == language);
  for (const SourceSymbol& s : file->symbols) check_symbol(s, text.size(), language);
  for (const auto& i : file->imports) {
    check_span(i, text.size());
    require(qel::text::is_valid_utf8(i.path));
  }
  return 0;
}
