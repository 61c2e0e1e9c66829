// Fuzz target: the built-in file tools with the parameters a model writes into
// a proposal (paths, globs, offsets, limits, patterns, contents, edits). The
// input is proposal text; each tool_call action of a file tool runs against a
// small tree in a fresh temporary folder. Every path is confined to that
// folder: a path that starts with "/" or has a ".." step is refused before the
// tool sees it, a missing or non-text path becomes the folder, and no symbolic
// link exists in the tree, so nothing outside is ever read or written.
// Any call must give a JSON object or an error with a message, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qel/engine/agent_basics.hpp"
#include "qel/ir/actions.hpp"

namespace fs = std::filesystem;
namespace json = qel::json;
namespace tools = qel::engine::agent_basics;

namespace {

// The folder lives as long as the process and is removed at a normal exit,
// whatever the inputs wrote into it.
const fs::path& root() {
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qel-file-tools-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return new fs::path(tmpl);
  }();
  return *dir;
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The same small tree for every input: text, a long line file, invalid UTF-8,
// an empty file, hidden and skipped folders, and nesting.
void reset_tree() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root(), ec)) fs::remove_all(e.path(), ec);
  const fs::path& r = root();
  put(r / "a.txt", "alpha\nbeta\r\ngamma\n\nlast line without end");
  put(r / "src/main.py", "def main():\n    return 42\n# TODO: more\n");
  put(r / "src/lib/util.rs", "fn util() -> u32 { 7 }\n");
  put(r / "src/lib/deep/er/file.md", "# title\n\ntext\n");
  put(r / "bin.dat", std::string_view("\xff\xfe\x00\x01 not utf-8", 15));
  put(r / "empty", "");
  put(r / "long.txt", std::string(5000, 'x') + "\n" + std::string(70000, 'y'));
  put(r / ".hidden/secret", "hidden\n");
  put(r / "node_modules/pkg/index.js", "module.exports = 1;\n");
  put(r / "caf\xc3\xa9 \xe2\x98\x83.txt", "unicode name\n");
}

bool confined(std::string_view path) {
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string_view::npos;
}

bool is_file_tool(std::string_view tool) {
  for (auto t : tools::kReadOnlyFileTools)
    if (t == tool) return true;
  for (auto t : tools::kWritingFileTools)
    if (t == tool) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto proposal = qel::ir::parse_proposal(text);
  if (!proposal) return 0;
  reset_tree();
  int calls = 0;
  for (const auto& action : proposal->actions) {
    if (!action.tool || !is_file_tool(*action.tool) || ++calls > 8) continue;
    json::Object params = action.parameters;
    auto path = params.find("path");
    if (path == params.end() || !path->second.is_string()) {
      params["path"] = json::Value(root().string());
    } else if (!confined(*path->second.get_string())) {
      continue;
    } else {
      path->second = json::Value((root() / *path->second.get_string()).string());
    }
    auto result = tools::execute(*action.tool, json::Value(params));
    if (result ? !result->is_object() : result.error().message.empty()) std::abort();
  }
  return 0;
}
