#pragma once
// Context assembly settings and the pieces of its fact scoring that stand on
// their own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::memgine {

// Full: embedding flush, skills, ranked facts, change marks, known unknowns.
// Fast: facts newest first and the plain sections only.
enum class ContextMode : std::uint8_t { Full = 0, Fast = 1 };
std::string_view context_mode_name(ContextMode mode);  // "Full", "Fast"

// The token budget of a context: from a model window W (not 0):
// min(A, max(2000, floor(A * window_share))) with A = W - output_reserve
// (0 when smaller); without a window, `token_budget`.
std::size_t context_budget(std::optional<std::size_t> window, std::size_t token_budget,
                           std::size_t output_reserve_tokens, double window_share);

// The path-like pieces of a query (containing '/' or '.', with a source or
// config file ending or a src/, lib/ or crates/ part), quotes and backticks
// trimmed, in query order.
std::vector<std::string> query_paths(std::string_view query);

// The best match between the query paths and a node's path patterns: 1.0 for
// a "**" prefix or an equal path, 0.8 for a "*" suffix, 0.6 for containment.
double path_score(std::span<const std::string> query_paths, std::span<const std::string> node_paths);

}  // namespace qel::memgine
