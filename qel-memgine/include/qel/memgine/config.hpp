#pragma once
// Settings of the memory engine, fixed after construction.
#include <cstddef>
#include <expected>
#include <string>

namespace qel::memgine {

struct MemgineConfig {
  double soft_threshold = 0.7;          // compaction starts at this share of the conversation budget
  double hard_threshold = 0.95;         // at this share summaries turn into facts
  std::size_t token_budget = 8000;      // context budget without a model window
  double identity_fraction = 0.05;      // only in the sum check
  double facts_fraction = 0.5;          // share of the facts layer
  double conversation_fraction = 0.3;   // share of the conversation layer
  double environment_fraction = 0.15;   // only in the sum check
  std::size_t max_environment_items = 5;
  std::size_t max_skills_in_context = 6;
  double evolution_threshold = 0.6;     // success rate below which a domain's skills evolve
  double code_token_factor = 1.5;       // divides the token cost of code facts
  double structured_token_factor = 0.8; // divides the token cost of structured-data facts
  std::size_t keep_recent_turns = 6;    // newest turns compaction never summarizes
  std::size_t compaction_chunk_size = 8;
  std::size_t output_reserve_tokens = 4096;  // taken off a model window first
  double window_share = 0.4;            // share of the rest of the window used as budget

  // The check: the four fractions sum to 1.0 within 0.01, and the soft
  // threshold lies below the hard one. The error is the bare failure text,
  // e.g. "Layer fractions must sum to 1.0, got 1.1".
  std::expected<void, std::string> validate() const;
};

}  // namespace qel::memgine
