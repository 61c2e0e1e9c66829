#pragma once
// What the engine knows of each tool: its schema (description, JSON Schemas of
// parameters and result, cache lifetime, rate limit), and the registry of
// tool entries that the built-in agent tools are entered into.
//
// Both maps live in the Runtime, each behind its own asynchronous read-write
// lock (Runtime::tools, Runtime::tool_registry); the types here have no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/base/json.hpp"
#include "qel/engine/rate_limit.hpp"

namespace qel::engine {

struct ToolSchema {
  std::string name;         // the registry key
  std::string description;
  json::Value parameters = json::Object{};  // JSON Schema of the parameter object
  std::optional<json::Value> returns;       // JSON Schema of the result
  bool idempotent = false;                  // set by the read-only built-in tools; informative
  std::optional<std::uint64_t> cache_ttl_secs;  // absent: results are never cached
  std::optional<RateLimitConfig> rate_limit;    // absent: unlimited

  // The schema of a tool registered by name alone: empty description, an empty
  // object as parameters, nothing else.
  static ToolSchema bare(std::string name);
};

// Tool name (exact text) to schema: what action validation consults.
using ToolMap = std::unordered_map<std::string, ToolSchema>;

// What the registry of tool entries keeps for one built-in tool.
struct ToolEntry {
  ToolSchema schema;
  std::optional<std::string> category;  // "filesystem" or "utility" for the built-in tools
  std::optional<std::string> notes;     // free text; the built-in tools leave it absent
  bool changes_files = false;           // the tool writes to the file system
  bool needs_confirmation = false;      // a host may want to confirm calls before they run
};

// The registry of tool entries, by schema name. Written when the built-in
// tools are registered; nothing in the engine reads it.
class ToolRegistry {
 public:
  // Inserts the entry under its schema's name, replacing any entry of that name.
  void register_entry(ToolEntry entry);
  const ToolEntry* find(std::string_view name) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::string, ToolEntry> entries_;
};

}  // namespace qel::engine
