#include "qel/ast/parse_source.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "dispatch.hpp"
#include "parse_arena.hpp"
#include "qel/ast/grammar.hpp"
#include "qel/base/log.hpp"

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

// The parser calls its progress hook about once per hundred steps.
constexpr std::uint64_t kStepsPerProgressCall = 100;

using Clock = std::chrono::steady_clock;

struct Progress {
  Clock::time_point start;
  Clock::time_point deadline;
  std::uint64_t step_limit = 0;
  std::uint64_t steps = 0;
  const char* exceeded = nullptr;  // "time" or "steps", once the parse is stopped
};

// True stops the parse.
bool on_progress(TSParseState* state) {
  auto& progress = *static_cast<Progress*>(state->payload);
  progress.steps += kStepsPerProgressCall;
  if (progress.steps > progress.step_limit) {
    progress.exceeded = "steps";
  } else if (Clock::now() > progress.deadline) {
    progress.exceeded = "time";
  }
  return progress.exceeded != nullptr;
}

// a + b * n without wrapping: the largest value when the bound overflows.
std::uint64_t saturated(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (n != 0 && b > (kMax - a) / n) return kMax;
  return a + b * n;
}

Clock::time_point deadline_for(Clock::time_point start, const ParseBudget& budget,
                               std::size_t bytes) {
  const double ms = std::max<double>(0, static_cast<double>(budget.time.count())) +
                    std::max<double>(0, static_cast<double>(budget.time_per_mib.count())) *
                        static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double room = std::chrono::duration<double, std::milli>(Clock::time_point::max() - start).count();
  if (ms >= room) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// Parses `text` with `parser` under `budget`. Null when the grammar is refused,
// when the parser gives no tree, or when the budget stopped the parse (then
// `progress.exceeded` says which bound).
TSTree* parse_tree(TSParser* parser, const TSLanguage* grammar, std::string_view& text,
                   const ParseBudget& budget, Progress& progress) {
  // Refused when the grammar's ABI version is outside what the core accepts (13 to 15).
  if (!ts_parser_set_language(parser, grammar)) return nullptr;
  TSInput input{};
  input.payload = &text;
  input.read = read_text;
  input.encoding = TSInputEncodingUTF8;
  progress.start = Clock::now();
  progress.deadline = deadline_for(progress.start, budget, text.size());
  progress.step_limit = saturated(budget.steps, budget.steps_per_byte, text.size());
  TSParseOptions options{};
  options.payload = &progress;
  options.progress_callback = on_progress;
  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  if (progress.exceeded && tree != nullptr) {
    ts_tree_delete(tree);
    return nullptr;
  }
  return tree;
}

void warn_over_budget(const Progress& progress, SourceLanguage language, std::size_t bytes) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress.start);
  QEL_WARN("qel_ast::parse_source", "parse stopped: over its budget", {"limit", progress.exceeded},
           {"language", static_cast<std::uint64_t>(index_of(language))},
           {"bytes", static_cast<std::uint64_t>(bytes)},
           {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())}, {"steps", progress.steps});
}

}  // namespace

std::optional<ParsedFile> parse_source(std::string_view text, SourceLanguage language,
                                       const ParseBudget& budget) {
  // tree-sitter counts bytes in 32 bits; a longer text would wrap its offsets
  // and be read again from the start.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const TSLanguage* grammar = grammar_for(language);
  if (grammar == nullptr) return std::nullopt;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser) return std::nullopt;
  Progress progress;
  std::unique_ptr<TSTree, TreeDeleter> tree(parse_tree(parser.get(), grammar, text, budget, progress));
  if (progress.exceeded) {
    warn_over_budget(progress, language, text.size());
    return std::nullopt;
  }
  if (!tree) return std::nullopt;
  try {
    return dispatch_language_walker(tree.get(), language, text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the records could not be built; nothing else throws
  }
}

std::optional<bool> has_declaration(std::string_view text, SourceLanguage language,
                                    const ParseBudget& budget) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const TSLanguage* grammar = grammar_for(language);
  if (grammar == nullptr) return std::nullopt;
  Progress progress;
  std::optional<bool> found;
  {
    // The tree is never deleted: the arena goes whole when the scope ends. The
    // parser is, for its scanner's state lies outside the arena.
    ArenaScope arena;
    TSParser* parser = ts_parser_new();
    if (parser == nullptr) return std::nullopt;
    if (const TSTree* tree = parse_tree(parser, grammar, text, budget, progress)) {
      try {
        found = dispatch_language_declares(tree, language, text);
      } catch (const std::bad_alloc&) {
        // as parse_source: no answer
      }
    }
    ts_parser_delete(parser);
  }
  if (progress.exceeded) warn_over_budget(progress, language, text.size());
  return found;
}

}  // namespace qel::ast
