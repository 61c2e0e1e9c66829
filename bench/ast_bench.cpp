// Source parsing throughput: parse-and-extract (parse_source) against a bare
// tree-sitter parse of the same files, per language, over real source files found
// on this machine. The ratio shows what extraction adds on top of parsing.
//
//   ast_bench [--max-mb N] [--rounds N] [--add LANGUAGE DIR]...
//
// Files come from the usual places (Python's standard library, the Go
// installation, Rust sources of rustup and cargo, JavaScript and TypeScript under
// the global and the project's node_modules, C and C++ under /usr/src and
// /usr/include, PHP and Ruby libraries), and from the folders given with --add
// (LANGUAGE as printed in the table); a language with no files is skipped.
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel/ast/grammar.hpp"
#include "qel/ast/parse_source.hpp"

namespace fs = std::filesystem;
using qel::ast::SourceLanguage;

namespace {

struct Corpus {
  const char* name;
  SourceLanguage language;
  std::vector<std::string> extensions;
  std::vector<fs::path> roots;
  std::vector<std::string> files;
  std::size_t bytes = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string command_output(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Subdirectories of `dir` matching `prefix*`, joined with `tail`.
std::vector<fs::path> expand(const fs::path& dir, const std::string& prefix, const fs::path& tail) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory() && e.path().filename().string().starts_with(prefix)) {
      out.push_back(e.path() / tail);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void collect(Corpus& c, std::size_t max_bytes, std::size_t max_file) {
  for (const fs::path& root : c.roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      for (const std::string& ext : c.extensions) {
        if (name.ends_with(ext)) {
          paths.push_back(it->path());
          break;
        }
      }
    }
    std::sort(paths.begin(), paths.end());  // the same files on every run
    for (const fs::path& p : paths) {
      if (c.bytes >= max_bytes) return;
      std::string text = read_file(p);
      if (text.empty() || text.size() > max_file) continue;
      c.bytes += text.size();
      c.files.push_back(std::move(text));
    }
  }
}

using Clock = std::chrono::steady_clock;

// Seconds for one pass of a bare tree-sitter parse (new parser, parse, free), as
// parse_source does it, without extraction.
double bare_pass(const Corpus& c) {
  const TSLanguage* grammar = qel::ast::grammar_for(c.language);
  const auto start = Clock::now();
  for (const std::string& text : c.files) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double extract_pass(const Corpus& c, std::size_t& symbols) {
  symbols = 0;
  const auto start = Clock::now();
  for (const std::string& text : c.files) {
    if (auto file = qel::ast::parse_source(text, c.language)) symbols += file->symbols.size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double max_mb = 8;
  int rounds = 3;
  std::vector<std::pair<std::string, fs::path>> added;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-mb") max_mb = std::atof(argv[++i]);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--add" && i + 2 < argc) {
      added.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    }
  }
  const fs::path home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  const fs::path project = fs::current_path();
  std::string goroot = command_output("go env GOROOT 2>/dev/null");
  if (goroot.empty()) goroot = "/usr/lib/go";

  std::vector<Corpus> corpora;
  {
    Corpus rust{"Rust", SourceLanguage::Rust, {".rs"}, {}, {}};
    rust.roots = expand(home / ".rustup/toolchains", "", "lib/rustlib/src");
    rust.roots.push_back(home / ".cargo/registry/src");
    corpora.push_back(std::move(rust));
    Corpus python{"Python", SourceLanguage::Python, {".py"}, {}, {}};
    for (const fs::path& p : expand(home / ".pyenv/versions", "3", "lib")) {
      for (const fs::path& lib : expand(p, "python3", "")) python.roots.push_back(lib);
    }
    for (const fs::path& lib : expand("/usr/lib", "python3", "")) python.roots.push_back(lib);
    corpora.push_back(std::move(python));
    corpora.push_back({"TypeScript", SourceLanguage::TypeScript, {".ts", ".tsx", ".mts"},
                       {"/usr/lib/node_modules", project / "node_modules"}, {}});
    corpora.push_back({"JavaScript", SourceLanguage::JavaScript, {".js", ".mjs", ".cjs", ".jsx"},
                       {"/usr/lib/node_modules", project / "node_modules"}, {}});
    corpora.push_back({"Go", SourceLanguage::Go, {".go"}, {fs::path(goroot) / "src"}, {}});
    // C, C++ and PHP have sources in the usual system places; the other
    // languages rarely do, and are measured over folders given with --add.
    corpora.push_back({"C#", SourceLanguage::CSharp, {".cs"}, {}, {}});
    corpora.push_back({"Java", SourceLanguage::Java, {".java"}, {"/usr/share/java"}, {}});
    corpora.push_back({"C", SourceLanguage::C, {".c", ".h"},
                       {"/usr/src", "/usr/share/doc", fs::path(goroot) / "src", "/usr/include"}, {}});
    corpora.push_back({"C++", SourceLanguage::Cpp, {".cc", ".cpp", ".cxx", ".hh", ".hpp"},
                       {"/usr/src", "/usr/include"}, {}});
    corpora.push_back({"Ruby", SourceLanguage::Ruby, {".rb"}, {"/usr/lib/ruby"}, {}});
    corpora.push_back({"PHP", SourceLanguage::Php, {".php"},
                       {"/usr/share/php", "/usr/lib/google-cloud-sdk"}, {}});
    corpora.push_back({"Swift", SourceLanguage::Swift, {".swift"}, {}, {}});
    corpora.push_back({"Kotlin", SourceLanguage::Kotlin, {".kt", ".kts"}, {}, {}});
    corpora.push_back({"Scala", SourceLanguage::Scala, {".scala", ".sc"}, {}, {}});
    corpora.push_back({"Dart", SourceLanguage::Dart, {".dart"}, {project / "node_modules"}, {}});
  }

  for (const auto& [name, dir] : added) {
    for (Corpus& c : corpora) {
      if (name == c.name) c.roots.insert(c.roots.begin(), dir);
    }
  }

  const auto max_bytes = static_cast<std::size_t>(max_mb * 1024 * 1024);
  std::printf("%-11s %6s %8s %12s %14s %9s %9s\n", "language", "files", "MB", "bare MB/s",
              "extract MB/s", "overhead", "symbols");
  for (Corpus& c : corpora) {
    collect(c, max_bytes, 1024 * 1024);
    if (c.files.empty()) {
      std::printf("%-11s no source files found\n", c.name);
      continue;
    }
    // Best of several alternating rounds, so both sides see the same cache state.
    double bare = 1e300, full = 1e300;
    std::size_t symbols = 0;
    bare_pass(c);  // warm-up
    for (int r = 0; r < rounds; ++r) {
      bare = std::min(bare, bare_pass(c));
      full = std::min(full, extract_pass(c, symbols));
    }
    const double mb = static_cast<double>(c.bytes) / (1024.0 * 1024.0);
    std::printf("%-11s %6zu %8.2f %12.2f %14.2f %8.1f%% %9zu\n", c.name, c.files.size(), mb, mb / bare,
                mb / full, (full / bare - 1.0) * 100.0, symbols);
  }
  return 0;
}
