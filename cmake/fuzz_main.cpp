// Driver for the fuzz targets (each defines LLVMFuzzerTestOneInput).
//
//   target FILE...            run each file once (corpus replay; under AFL++ with @@)
//   target                    run standard input once (AFL++ without @@)
//   target -seconds N DIR...  mutate the files of the folders (or built-in seeds)
//                             at random for N seconds; build with sanitizers so a
//                             finding stops the run
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The input under test, written to ./crash-input when the target aborts or faults.
const std::string* g_current = nullptr;

extern "C" void on_crash(int sig) {
  if (g_current) {
    int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t w = ::write(fd, g_current->data(), g_current->size());
      (void)w;
      ::close(fd);
    }
    const char msg[] = "fuzz: finding; input saved to ./crash-input\n";
    ssize_t w = ::write(2, msg, sizeof msg - 1);
    (void)w;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const std::string& s) {
  g_current = &s;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  g_current = nullptr;
}

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0: if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng()); break;
      case 1: s.insert(pos, 1, "{}[]\",:\\0123456789.eE-+ntfu \n"[rng() % 30]); break;
      case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 8); break;
      case 3: {  // splice a piece of another seed
        const std::string& o = pool[rng() % pool.size()];
        if (!o.empty()) { size_t a = rng() % o.size(); s.insert(pos, o.substr(a, 1 + rng() % 32)); }
        break;
      }
      case 4: if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16)); break;
      default: s.insert(pos, 1, static_cast<char>(rng())); break;
    }
    if (s.size() > 65536) s.resize(65536);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGABRT, on_crash);
  std::signal(SIGSEGV, on_crash);
  double seconds = -1;
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-seconds" && i + 1 < argc) { seconds = std::atof(argv[++i]); continue; }
    std::filesystem::path p(a);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) pool.push_back(read_file(e.path()));
    } else {
      pool.push_back(read_file(p));
    }
  }
  if (seconds < 0) {
    if (argc == 1) {
      std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
      pool.push_back(std::move(in));
    }
    for (auto& s : pool) run(s);
    return 0;
  }
  if (pool.empty()) pool.push_back("");
  for (auto& s : pool) run(s);
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 256; ++k, ++n) run(mutate(pool[rng() % pool.size()], pool, rng));
  }
  std::fprintf(stderr, "fuzz: %llu inputs, no finding\n", static_cast<unsigned long long>(n));
  return 0;
}
