#include "qel/engine/agent_basics_schemas.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace qel::engine {

namespace {

struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// {"type": "object", "properties": {name: {type, description}}, "required": [...]}
json::Value parameters(std::initializer_list<Property> props, std::initializer_list<std::string_view> required) {
  json::Object properties;
  for (const Property& p : props) {
    properties.emplace(std::string(p.name), json::Object{{"type", p.type}, {"description", p.description}});
  }
  json::Array req;
  for (std::string_view r : required) req.emplace_back(r);
  return json::Object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

json::Value type(std::string_view t) { return json::Object{{"type", t}}; }

json::Value object(json::Object properties) {
  return json::Object{{"type", "object"}, {"properties", std::move(properties)}};
}

json::Value array_of(json::Value items) { return json::Object{{"type", "array"}, {"items", std::move(items)}}; }

ToolEntry entry(std::string_view name, std::string_view category, std::string_view description,
                json::Value params, json::Value returns, std::optional<std::uint64_t> ttl, bool writes) {
  ToolEntry e;
  e.schema.name = std::string(name);
  e.schema.description = std::string(description);
  e.schema.parameters = std::move(params);
  e.schema.returns = std::move(returns);
  e.schema.idempotent = !writes;
  e.schema.cache_ttl_secs = ttl;
  e.category = std::string(category);
  e.changes_files = writes;
  e.needs_confirmation = writes;
  return e;
}

constexpr std::string_view kFilePath = "Absolute or relative file path";
constexpr std::string_view kRootPath = "Root search path (default: .)";

}  // namespace

std::vector<ToolEntry> agent_basics_tool_schemas() {
  std::vector<ToolEntry> out;
  out.push_back(entry("read_file", "filesystem", "Read the contents of a file.",
                      parameters({{"path", "string", kFilePath},
                                  {"encoding", "string", "Text encoding (default: utf-8)"},
                                  {"offset", "integer", "0-based starting line offset (optional)"},
                                  {"limit", "integer", "Maximum number of lines to return (optional)"}},
                                 {"path"}),
                      object({{"content", type("string")}, {"size_bytes", type("integer")}}), 10, false));
  out.push_back(entry("list_dir", "filesystem", "List files and directories in a path.",
                      parameters({{"path", "string", "Directory path"},
                                  {"recursive", "boolean", "List recursively (default: false)"},
                                  {"pattern", "string", "Glob pattern filter (optional)"}},
                                 {"path"}),
                      object({{"entries", array_of(object({{"name", type("string")},
                                                           {"path", type("string")},
                                                           {"is_dir", type("boolean")},
                                                           {"size_bytes", type("integer")}}))}}),
                      5, false));
  out.push_back(entry("find_files", "filesystem", "Find files by name or simple glob pattern within a directory tree.",
                      parameters({{"pattern", "string", "File name or simple glob pattern (supports * and ?)"},
                                  {"path", "string", kRootPath},
                                  {"max_results", "integer", "Maximum number of matching files to return (default: 50)"}},
                                 {"pattern"}),
                      object({{"files", array_of(type("string"))},
                              {"count", type("integer")},
                              {"truncated", type("boolean")}}),
                      5, false));
  out.push_back(entry("grep_files", "filesystem", "Search file contents recursively using a regex pattern.",
                      parameters({{"pattern", "string", "Regex pattern to search for"},
                                  {"path", "string", kRootPath},
                                  {"max_results", "integer", "Maximum number of matching lines to return (default: 50)"}},
                                 {"pattern"}),
                      object({{"matches", array_of(object({{"path", type("string")},
                                                           {"line", type("integer")},
                                                           {"text", type("string")}}))},
                              {"count", type("integer")},
                              {"truncated", type("boolean")}}),
                      5, false));
  out.push_back(entry("calculate", "utility", "Evaluate a mathematical expression.",
                      parameters({{"expression", "string", "Mathematical expression to evaluate (e.g., '2 + 3 * 4')"}},
                                 {"expression"}),
                      object({{"result", type("number")}}), 3600, false));
  out.push_back(entry("write_file", "filesystem", "Write content to a file, creating it if it doesn't exist.",
                      parameters({{"path", "string", kFilePath},
                                  {"content", "string", "Content to write"},
                                  {"append", "boolean", "Append instead of overwrite (default: false)"}},
                                 {"path", "content"}),
                      object({{"bytes_written", type("integer")}}), std::nullopt, true));
  out.push_back(entry("edit_file", "filesystem", "Replace a unique text span in a file.",
                      parameters({{"path", "string", kFilePath},
                                  {"old_text", "string", "Existing text to replace. Must match uniquely."},
                                  {"new_text", "string", "Replacement text"}},
                                 {"path", "old_text", "new_text"}),
                      object({{"edited", type("string")}, {"diff_summary", type("string")}}), std::nullopt, true));
  return out;
}

}  // namespace qel::engine
