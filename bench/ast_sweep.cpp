// Source parsing over every file on this machine that has the extension of one
// of the 24 languages: a robustness sweep (each file goes through parse_source;
// the run must end without a crash) that also prints, per language, how many
// files and bytes were read, what was extracted and how fast.
//
//   ast_sweep [--threads N] [--max-mb N] [--bare] [--slow SECONDS] [DIR...]
//
// Without DIR it walks /usr/share, /usr/lib, /usr/include, /usr/local, the Go
// root, pyenv's Python installations, the rustup and cargo sources and the
// project's node_modules. Symbolic links are not followed. Files larger than
// --max-mb (default 8) are counted as skipped. --bare also times a bare
// tree-sitter parse of each file just before parse_source, so the extraction
// overhead shows per language, and counts the parser's steps (the unit of the
// step budget of parse_source), giving the most any one file took. Files slower
// than --slow seconds (default 5) are named as they finish. "symbols" counts the
// top level, "all" nested ones too, "docs" those with a doc.
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/ast/grammar.hpp"
#include "qel/ast/parse_source.hpp"

namespace fs = std::filesystem;
using qel::ast::SourceLanguage;

namespace {

constexpr std::size_t kLanguages = qel::ast::kSourceLanguageCount;

constexpr std::array<const char*, kLanguages> kNames = {
    "Rust",   "Python", "TypeScript", "JavaScript", "Go",     "C#",      "Java", "C",
    "C++",    "Ruby",   "PHP",        "Swift",      "Kotlin", "Scala",   "Dart", "Zig",
    "Lua",    "Elixir", "Haskell",    "R",          "Bash",   "HTML",    "CSS",  "JSON"};

const std::map<std::string, SourceLanguage>& extensions() {
  static const std::map<std::string, SourceLanguage> table = {
      {".rs", SourceLanguage::Rust},        {".py", SourceLanguage::Python},
      {".pyi", SourceLanguage::Python},     {".ts", SourceLanguage::TypeScript},
      {".tsx", SourceLanguage::TypeScript}, {".mts", SourceLanguage::TypeScript},
      {".cts", SourceLanguage::TypeScript}, {".js", SourceLanguage::JavaScript},
      {".mjs", SourceLanguage::JavaScript}, {".cjs", SourceLanguage::JavaScript},
      {".jsx", SourceLanguage::JavaScript}, {".go", SourceLanguage::Go},
      {".cs", SourceLanguage::CSharp},      {".java", SourceLanguage::Java},
      {".c", SourceLanguage::C},            {".h", SourceLanguage::C},
      {".cc", SourceLanguage::Cpp},         {".cpp", SourceLanguage::Cpp},
      {".cxx", SourceLanguage::Cpp},        {".hpp", SourceLanguage::Cpp},
      {".hh", SourceLanguage::Cpp},         {".hxx", SourceLanguage::Cpp},
      {".rb", SourceLanguage::Ruby},        {".php", SourceLanguage::Php},
      {".swift", SourceLanguage::Swift},    {".kt", SourceLanguage::Kotlin},
      {".kts", SourceLanguage::Kotlin},     {".scala", SourceLanguage::Scala},
      {".sc", SourceLanguage::Scala},       {".dart", SourceLanguage::Dart},
      {".zig", SourceLanguage::Zig},        {".lua", SourceLanguage::Lua},
      {".ex", SourceLanguage::Elixir},      {".exs", SourceLanguage::Elixir},
      {".hs", SourceLanguage::Haskell},     {".R", SourceLanguage::R},
      {".r", SourceLanguage::R},            {".sh", SourceLanguage::Bash},
      {".bash", SourceLanguage::Bash},      {".html", SourceLanguage::Html},
      {".htm", SourceLanguage::Html},       {".css", SourceLanguage::Css},
      {".json", SourceLanguage::Json},
  };
  return table;
}

struct Job {
  fs::path path;
  SourceLanguage language;
};

struct Tally {
  std::size_t files = 0, skipped = 0, unreadable = 0, none = 0;
  std::size_t bytes = 0, symbols = 0, nested = 0, docs = 0, imports = 0;
  std::uint64_t max_steps = 0;
  double max_steps_per_byte = 0;  // over files of 4 KiB or more
  double seconds = 0, bare_seconds = 0, slowest = 0;
  std::string slowest_path;
};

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

void collect(const fs::path& root, std::vector<Job>& jobs) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    const auto found = extensions().find(it->path().extension().string());
    if (found != extensions().end()) jobs.push_back({it->path(), found->second});
  }
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// tree-sitter calls the progress hook once per hundred or so parse steps.
bool count_step(TSParseState* state) {
  ++*static_cast<std::uint64_t*>(state->payload);
  return false;
}

struct Bare {
  double seconds = 0;
  std::uint64_t steps = 0;  // progress-hook calls
};

Bare bare_parse(const std::string& text, SourceLanguage language) {
  Bare bare;
  const auto start = Clock::now();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, qel::ast::grammar_for(language));
  TSParseOptions options{};
  options.payload = &bare.steps;
  options.progress_callback = count_step;
  TSTree* tree = ts_parser_parse_string_encoding(parser, nullptr, text.data(),
                                                 static_cast<uint32_t>(text.size()),
                                                 TSInputEncodingUTF8);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  bare.seconds = seconds_since(start);
  // A second parse counts the steps; it is not part of the timed one.
  parser = ts_parser_new();
  ts_parser_set_language(parser, qel::ast::grammar_for(language));
  TSInput input{};
  struct Source {
    const std::string* text;
  } source{&text};
  input.payload = &source;
  input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) -> const char* {
    const std::string& t = *static_cast<Source*>(payload)->text;
    if (byte >= t.size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = static_cast<uint32_t>(t.size() - byte);
    return t.data() + byte;
  };
  input.encoding = TSInputEncodingUTF8;
  tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return bare;
}

void count_nested(const std::vector<qel::ast::SourceSymbol>& symbols, std::size_t& all,
                  std::size_t& docs) {
  for (const auto& s : symbols) {
    ++all;
    if (s.doc) ++docs;
    count_nested(s.children, all, docs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 4;
  double max_mb = 8;
  double slow = 5;
  bool bare = false;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--max-mb" && i + 1 < argc) {
      max_mb = std::atof(argv[++i]);
    } else if (a == "--slow" && i + 1 < argc) {
      slow = std::atof(argv[++i]);
    } else if (a == "--bare") {
      bare = true;
    } else {
      roots.emplace_back(a);
    }
  }
  if (roots.empty()) {
    const fs::path home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    std::string goroot = command_output("go env GOROOT 2>/dev/null");
    roots = {"/usr/share", "/usr/lib", "/usr/include", "/usr/local", home / ".pyenv/versions",
             home / ".rustup/toolchains", home / ".cargo/registry/src", fs::current_path() / "node_modules"};
    // The Go root lies under /usr/lib or /usr/local on most systems; walk it
    // separately only when it is elsewhere.
    if (!goroot.empty() && !goroot.starts_with("/usr/")) roots.emplace_back(goroot);
  }

  std::vector<Job> jobs;
  for (const fs::path& root : roots) collect(root, jobs);
  std::printf("%zu files found under %zu folders; %u threads\n", jobs.size(), roots.size(), threads);
  std::fflush(stdout);

  const auto max_bytes = static_cast<std::size_t>(max_mb * 1024 * 1024);
  std::array<Tally, kLanguages> tallies{};
  std::mutex lock;  // guards tallies and the output
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      const std::size_t code = qel::ast::index_of(job.language);
      std::error_code ec;
      const auto size = fs::file_size(job.path, ec);
      if (ec || size > max_bytes) {
        std::lock_guard guard(lock);
        ++(ec ? tallies[code].unreadable : tallies[code].skipped);
        continue;
      }
      std::ifstream in(job.path, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in && !in.eof()) {
        std::lock_guard guard(lock);
        ++tallies[code].unreadable;
        continue;
      }
      const Bare bare_result = bare ? bare_parse(text, job.language) : Bare{};
      const double bare_seconds = bare_result.seconds;
      const auto parse_start = Clock::now();
      const std::optional<qel::ast::ParsedFile> file = qel::ast::parse_source(text, job.language);
      const double elapsed = seconds_since(parse_start);
      std::lock_guard guard(lock);
      Tally& t = tallies[code];
      ++t.files;
      t.bytes += text.size();
      t.seconds += elapsed;
      t.bare_seconds += bare_seconds;
      if (!file) {
        ++t.none;
      } else {
        t.symbols += file->symbols.size();
        t.imports += file->imports.size();
        count_nested(file->symbols, t.nested, t.docs);
      }
      t.max_steps = std::max(t.max_steps, bare_result.steps);
      if (text.size() >= 4096) {
        t.max_steps_per_byte = std::max(
            t.max_steps_per_byte, static_cast<double>(bare_result.steps * 100) / static_cast<double>(text.size()));
      }
      if (elapsed > t.slowest) {
        t.slowest = elapsed;
        t.slowest_path = job.path.string();
      }
      if (elapsed > slow) {
        std::printf("slow: %.1f s for %s (%zu bytes)\n", elapsed, job.path.c_str(), text.size());
        std::fflush(stdout);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();

  std::printf("\n%-10s %7s %5s %5s %9s %9s %9s %8s %8s %9s %9s %10s %7s  %s\n", "language", "files",
              "skip", "none", "MB", "symbols", "all", "docs", "imports", "MB/s",
              bare ? "overhead" : "", bare ? "max steps" : "", bare ? "steps/B" : "", "slowest file");
  Tally total;
  for (std::size_t i = 0; i < kLanguages; ++i) {
    const Tally& t = tallies[i];
    total.files += t.files;
    total.skipped += t.skipped + t.unreadable;
    total.none += t.none;
    total.bytes += t.bytes;
    total.symbols += t.symbols;
    total.imports += t.imports;
    total.nested += t.nested;
    total.docs += t.docs;
    const double mb = static_cast<double>(t.bytes) / (1024.0 * 1024.0);
    char overhead[32] = "";
    if (bare && t.bare_seconds > 0) {
      std::snprintf(overhead, sizeof overhead, "%8.1f%%", (t.seconds / t.bare_seconds - 1.0) * 100.0);
    }
    char steps[32] = "";
    char per_byte[32] = "";
    if (bare) {
      std::snprintf(steps, sizeof steps, "%llu", static_cast<unsigned long long>(t.max_steps * 100));
      std::snprintf(per_byte, sizeof per_byte, "%.1f", t.max_steps_per_byte);
    }
    std::printf("%-10s %7zu %5zu %5zu %9.2f %9zu %9zu %8zu %8zu %9.2f %9s %10s %7s  %.2fs %s\n",
                kNames[i], t.files, t.skipped + t.unreadable, t.none, mb, t.symbols, t.nested, t.docs,
                t.imports, t.seconds > 0 ? mb / t.seconds : 0.0, overhead, steps, per_byte, t.slowest,
                t.slowest_path.c_str());
  }
  std::printf("%-10s %7zu %5zu %5zu %9.2f %9zu %9zu %8zu %8zu   wall %.1f s\n", "all", total.files,
              total.skipped, total.none, static_cast<double>(total.bytes) / (1024.0 * 1024.0),
              total.symbols, total.nested, total.docs, total.imports, seconds_since(start));
  return 0;
}
