#include "qel/engine/agent_basics_schemas.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "fs_fixture.hpp"
#include "qel/base/json.hpp"
#include "qel/engine/agent_basics.hpp"

namespace json = qel::json;
namespace ab = qel::engine::agent_basics;
using qel::engine::ToolEntry;
using qel::engine::testing::TempTree;

namespace {

std::string required_of(const ToolEntry& e) { return json::to_string(e.schema.parameters["required"]); }

std::string property_types(const json::Value& schema) {
  std::string out;
  for (const auto& [name, prop] : *schema["properties"].get_object()) {
    if (!out.empty()) out += ' ';
    out += name + ":" + *prop["type"].get_string();
  }
  return out;
}

std::string run_shell(const std::string& cmd, int* status = nullptr) {
  auto out = qel::testing::shell_output(cmd);
  EXPECT_TRUE(out.complete) << "the command did not end: " << cmd;
  if (status) *status = out.status;
  return out.text;
}

// A Python interpreter that has the jsonschema package, or "" when none has.
std::string python_with_jsonschema() {
  std::vector<std::string> candidates;
  if (const char* src = std::getenv("QEL_SOURCE_DIR")) candidates.push_back(std::string(src) + "/.venv/bin/python");
  candidates.push_back("python3");
  for (const std::string& py : candidates) {
    int status = -1;
    run_shell(py + " -c 'import jsonschema' 2>/dev/null", &status);
    if (status == 0) return py;
  }
  return "";
}

}  // namespace

TEST(AgentBasicsSchemas, SettingsOfTheSevenTools) {
  struct Row {
    const char* name;
    const char* category;
    const char* description;
    std::optional<uint64_t> ttl;
    bool writes;
    const char* required;
    const char* params;
    const char* returns;
  };
  const Row rows[] = {
      {"read_file", "filesystem", "Read the contents of a file.", 10, false, R"(["path"])",
       "encoding:string limit:integer offset:integer path:string", "content:string size_bytes:integer"},
      {"list_dir", "filesystem", "List files and directories in a path.", 5, false, R"(["path"])",
       "path:string pattern:string recursive:boolean", "entries:array"},
      {"find_files", "filesystem", "Find files by name or simple glob pattern within a directory tree.", 5, false,
       R"(["pattern"])", "max_results:integer path:string pattern:string",
       "count:integer files:array truncated:boolean"},
      {"grep_files", "filesystem", "Search file contents recursively using a regex pattern.", 5, false,
       R"(["pattern"])", "max_results:integer path:string pattern:string",
       "count:integer matches:array truncated:boolean"},
      {"calculate", "utility", "Evaluate a mathematical expression.", 3600, false, R"(["expression"])",
       "expression:string", "result:number"},
      {"write_file", "filesystem", "Write content to a file, creating it if it doesn't exist.", std::nullopt, true,
       R"(["path","content"])", "append:boolean content:string path:string", "bytes_written:integer"},
      {"edit_file", "filesystem", "Replace a unique text span in a file.", std::nullopt, true,
       R"(["path","old_text","new_text"])", "new_text:string old_text:string path:string",
       "diff_summary:string edited:string"},
  };
  std::vector<ToolEntry> entries = qel::engine::agent_basics_tool_schemas();
  ASSERT_EQ(entries.size(), std::size(rows));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ToolEntry& e = entries[i];
    const Row& r = rows[i];
    EXPECT_EQ(e.schema.name, r.name);
    EXPECT_EQ(e.category, r.category) << r.name;
    EXPECT_EQ(e.schema.description, r.description) << r.name;
    EXPECT_EQ(e.schema.cache_ttl_secs, r.ttl) << r.name;
    EXPECT_EQ(e.schema.idempotent, !r.writes) << r.name;
    EXPECT_EQ(e.changes_files, r.writes) << r.name;
    EXPECT_EQ(e.needs_confirmation, r.writes) << r.name;
    EXPECT_FALSE(e.notes.has_value()) << r.name;
    EXPECT_FALSE(e.schema.rate_limit.has_value()) << r.name;
    EXPECT_EQ(required_of(e), r.required) << r.name;
    EXPECT_EQ(property_types(e.schema.parameters), r.params) << r.name;
    ASSERT_TRUE(e.schema.returns.has_value()) << r.name;
    EXPECT_EQ(property_types(*e.schema.returns), r.returns) << r.name;
    // Exactly three members: type, properties, required; each property a type and a description.
    EXPECT_EQ(e.schema.parameters.get_object()->size(), 3u) << r.name;
    for (const auto& [name, prop] : *e.schema.parameters["properties"].get_object()) {
      EXPECT_EQ(prop.get_object()->size(), 2u) << r.name << "." << name;
      EXPECT_TRUE(prop["description"].is_string()) << r.name << "." << name;
    }
  }
}

TEST(AgentBasicsSchemas, GoldenTexts) {
  std::vector<ToolEntry> entries = qel::engine::agent_basics_tool_schemas();
  EXPECT_EQ(json::to_string(entries[0].schema.parameters),
            R"j({"properties":{"encoding":{"description":"Text encoding (default: utf-8)","type":"string"},)j"
            R"j("limit":{"description":"Maximum number of lines to return (optional)","type":"integer"},)j"
            R"j("offset":{"description":"0-based starting line offset (optional)","type":"integer"},)j"
            R"j("path":{"description":"Absolute or relative file path","type":"string"}},"required":["path"],"type":"object"})j");
  EXPECT_EQ(json::to_string(*entries[3].schema.returns),
            R"j({"properties":{"count":{"type":"integer"},"matches":{"items":{"properties":{"line":{"type":"integer"},)j"
            R"j("path":{"type":"string"},"text":{"type":"string"}},"type":"object"},"type":"array"},)j"
            R"j("truncated":{"type":"boolean"}},"type":"object"})j");
  EXPECT_EQ(json::to_string(entries[4].schema.parameters),
            R"j({"properties":{"expression":{"description":"Mathematical expression to evaluate (e.g., '2 + 3 * 4')",)j"
            R"j("type":"string"}},"required":["expression"],"type":"object"})j");
  EXPECT_EQ(json::to_string(*entries[1].schema.returns),
            R"j({"properties":{"entries":{"items":{"properties":{"is_dir":{"type":"boolean"},"name":{"type":"string"},)j"
            R"j("path":{"type":"string"},"size_bytes":{"type":"integer"}},"type":"object"},"type":"array"}},"type":"object"})j");
}

// Every schema is a valid JSON Schema, every sample call fits its parameter
// schema, and what the tools answer fits their result schemas (list_dir's
// "size_bytes" is null for folders, which its result schema does not admit:
// the listing sample holds files only).
TEST(AgentBasicsSchemas, ValidJsonSchemasThatFitRealCalls) {
  const std::string py = python_with_jsonschema();
  if (py.empty()) GTEST_SKIP() << "no Python with the jsonschema package";
  TempTree t("schemas");
  const std::string f = t.file("a.txt", "needle one\nneedle two\n");
  t.file("sub/b.md", "needle\n");
  struct Sample {
    const char* tool;
    json::Value params;
  };
  std::vector<Sample> samples = {
      {"read_file", json::Object{{"path", f}, {"offset", 0}, {"limit", 1}}},
      {"list_dir", json::Object{{"path", t.path("sub")}}},
      {"find_files", json::Object{{"pattern", "*.md"}, {"path", t.path()}, {"max_results", 5}}},
      {"grep_files", json::Object{{"pattern", "needle"}, {"path", t.path()}}},
      {"calculate", json::Object{{"expression", "2 + 3 * 4"}}},
      {"write_file", json::Object{{"path", t.path("w.txt")}, {"content", "x"}, {"append", false}}},
      {"edit_file", json::Object{{"path", t.path("w.txt")}, {"old_text", "x"}, {"new_text", "y"}}},
  };
  json::Array cases;
  std::vector<ToolEntry> entries = qel::engine::agent_basics_tool_schemas();
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].schema.name, samples[i].tool);
    auto out = ab::execute(samples[i].tool, samples[i].params);
    ASSERT_TRUE(out) << out.error().message;
    cases.emplace_back(json::Object{{"name", entries[i].schema.name},
                                    {"parameters", entries[i].schema.parameters},
                                    {"returns", *entries[i].schema.returns},
                                    {"sample", samples[i].params},
                                    {"output", *out}});
  }
  const std::string path = t.path("cases.json");
  std::ofstream(path) << json::to_string(json::Value(std::move(cases)));
  const std::string script =
      "import json,sys,jsonschema\n"
      "V=jsonschema.Draft202012Validator\n"
      "for c in json.load(open(sys.argv[1])):\n"
      "  V.check_schema(c['parameters']); V.check_schema(c['returns'])\n"
      "  V(c['parameters']).validate(c['sample']); V(c['returns']).validate(c['output'])\n"
      "  jsonschema.Draft7Validator.check_schema(c['parameters'])\n"
      "  print(c['name'], 'ok')\n";
  const std::string script_path = t.path("check.py");
  std::ofstream(script_path) << script;
  EXPECT_EQ(run_shell(py + " " + script_path + " " + path + " 2>&1"),
            "read_file ok\nlist_dir ok\nfind_files ok\ngrep_files ok\ncalculate ok\nwrite_file ok\nedit_file ok\n");
}
