#pragma once
// The records of the memory graph: nodes, edges and their kinds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/time.hpp"

namespace qel::memgine {

enum class NodeKind : std::uint8_t { pattern = 0, constraint = 1 };

// Stored as one byte; the values are part of the node's identity in files.
enum class NodeType : std::uint8_t {
  identity = 0,
  fact = 1,
  superseded_fact = 2,
  derived = 3,
  stale_derived = 4,
  skill = 5,
  superseded_skill = 6,
  conversation_turn = 7,
  conversation_summary = 8,
  environment = 9,
};

// Replaced material: kept for history, skipped by searches and rankings.
constexpr bool is_replaced(NodeType t) {
  return t == NodeType::superseded_fact || t == NodeType::stale_derived || t == NodeType::superseded_skill;
}
constexpr bool is_conversation(NodeType t) {
  return t == NodeType::conversation_turn || t == NodeType::conversation_summary;
}

// The order is the tie-break order of code detection.
enum class CodeLanguage : std::uint8_t { Rust, Python, JavaScript, TypeScript, Go, Java, Cpp, Shell, Sql, Other };
inline constexpr std::size_t kCodeLanguageCount = 10;
std::string_view code_language_name(CodeLanguage l);

// natural_language, code of one language, or structured_data.
struct ContentType {
  enum class Kind : std::uint8_t { natural_language, code, structured_data };
  Kind kind = Kind::natural_language;
  CodeLanguage language = CodeLanguage::Other;  // meaningful for code only

  static constexpr ContentType natural_language() { return {}; }
  static constexpr ContentType code(CodeLanguage l) { return {Kind::code, l}; }
  static constexpr ContentType structured_data() { return {Kind::structured_data, CodeLanguage::Other}; }

  bool is_code() const { return kind == Kind::code; }
  // The one-byte stored form: the language's value (0-9) for code, 10 for
  // natural language, 12 for structured data.
  std::uint8_t stored_value() const;
  // "natural_language", "code" or "structured_data".
  std::string_view text() const;

  friend bool operator==(const ContentType& a, const ContentType& b) {
    return a.kind == b.kind && (a.kind != Kind::code || a.language == b.language);
  }
};

enum class EdgeKind : std::uint8_t {
  supersedes = 0,
  depends_on = 1,
  related_to = 2,
  triggers = 3,
  follows = 4,
  // 5..8 have no creator; ranking still weighs them.
  kind5 = 5,
  kind6 = 6,
  kind7 = 7,
  kind8 = 8,
};

struct MemoryEdge {
  Timestamp created_at;
  float weight = 1.0f;
  EdgeKind kind = EdgeKind::related_to;
};

struct MemoryNode {
  std::string subject;    // a fact's key, a skill's name, "summary", "skill_trigger:<name>", a speaker role
  std::string body;       // fact text, a skill's SkillMeta JSON, a summary, a turn's text
  std::string scope = "global";
  std::string authority;  // "peer", "system", "derived", ...: the source tag of a fact line
  std::optional<std::string> id;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  NodeKind kind = NodeKind::pattern;
  NodeType node_type = NodeType::fact;
  ContentType content_type;
  std::vector<std::string> paths;
  std::uint64_t use_count = 0;
  std::uint64_t success_uses = 0;
  std::uint64_t failure_uses = 0;
  // 1 identity, 2 semantic, 3 conversation, 4 environment.
  std::uint8_t layer = 2;

  // Byte estimate of the body's tokens: max(1, bytes / 4).
  std::size_t token_estimate() const { return body.size() / 4 > 0 ? body.size() / 4 : 1; }
};

// The layer list a layer byte files into: min(max(layer - 1, 0), 3).
constexpr std::size_t layer_list_of(std::uint8_t layer) {
  return layer <= 1 ? 0 : (layer - 1 > 3 ? 3 : static_cast<std::size_t>(layer - 1));
}

}  // namespace qel::memgine
