// Driver for the fuzz targets (each defines LLVMFuzzerTestOneInput) when they
// are built without libFuzzer, as GCC builds are: it replays files (the corpus
// test of CTest, findings, AFL++ with @@) and mutates at random for a while.
// A clang build links libFuzzer instead, whose coverage guidance finds far more.
//
//   target [FLAGS] FILE|DIR...   run each file (folders: every file in them) once
//   target [FLAGS]               run standard input once (AFL++ without @@)
//   target -seconds=N [FLAGS] DIR...
//                                mutate the inputs at random for N seconds
//
// Flags, written -name=value (-name value also reads):
//   -timeout=S        an input running longer than S seconds is a finding (10)
//   -rss_limit_mb=M   a process bigger than M MiB is a finding (2048; 0: none)
//   -max_len=N        mutated inputs stay within N bytes (4096)
//   -seconds=N        mutate for N seconds (-max_total_time=N reads the same)
//   -runs=N           mutate at most N inputs (0: replay only, as with libFuzzer)
//   -dict=FILE        tokens (libFuzzer/AFL dictionary) for the mutator
//   -seed=N           the mutator's seed (default: random)
//   -artifact_prefix=P  where findings are written (./)
//
// A finding stops the run with a failure exit and writes its input to
// <prefix>crash-<hash>, <prefix>timeout-<hash> or <prefix>oom-<hash>: any
// deadly signal (SIGSEGV, SIGBUS, SIGILL from a trap, SIGFPE, SIGABRT), a stack
// overflow (the handler runs on its own stack), every sanitizer report (the
// sanitizers are told to halt on the first report, and their exit path saves
// the input), a timeout and the memory limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

// UBSan stops at its first report (ASan always does), so every report is a
// finding. It aborts rather than exits: GCC links UBSan as a runtime of its own,
// whose exit path does not reach the death callback, so the input is saved by
// the SIGABRT handler. UBSAN_OPTIONS can still say otherwise.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:abort_on_error=1:print_stacktrace=1"; }

namespace {

// ---- the input under test, and saving it from any context -------------------

std::atomic<const std::string*> g_current{nullptr};
std::atomic<int64_t> g_started_ns{0};  // steady clock at the start of the input, 0 between inputs
std::atomic<bool> g_saved{false};
char g_prefix[4096] = "./";

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void say(const char* text) {
  ssize_t w = ::write(2, text, std::strlen(text));
  (void)w;
}

// Writes the current input to <prefix><kind>-<hash>; only async-signal-safe
// calls, since it runs in signal handlers and in the sanitizers' exit path.
void save_current(const char* kind) {
  const std::string* input = g_current.load();
  if (input == nullptr || g_saved.exchange(true)) return;
  char path[4200];
  std::size_t n = 0;
  for (const char* p = g_prefix; *p && n < 4096; ++p) path[n++] = *p;
  for (const char* p = kind; *p; ++p) path[n++] = *p;
  path[n++] = '-';
  const uint64_t h = fnv1a(*input);
  for (int i = 60; i >= 0; i -= 4) path[n++] = "0123456789abcdef"[(h >> i) & 0xf];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    say("fuzz: finding, but its input could not be written to ");
    say(path);
    say("\n");
    return;
  }
  std::size_t done = 0;
  while (done < input->size()) {
    ssize_t w = ::write(fd, input->data() + done, input->size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  say("fuzz: finding; input saved to ");
  say(path);
  say("\n");
}

extern "C" void on_sanitizer_death() { save_current("crash"); }

extern "C" void on_deadly_signal(int sig) {
  say("fuzz: deadly signal ");
  say(sig == SIGSEGV ? "SIGSEGV (a bad access or a stack overflow)\n"
      : sig == SIGBUS ? "SIGBUS\n"
      : sig == SIGILL ? "SIGILL (a trap)\n"
      : sig == SIGFPE ? "SIGFPE\n"
                      : "SIGABRT\n");
  save_current("crash");
  // Die of the same signal once the handler returns, so the exit says what happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Deadly signals get our handler on an alternate stack, so a stack overflow is
// caught too; a signal a sanitizer already handles stays with the sanitizer,
// which reports it and leaves through the death callback.
void install_handlers() {
  static std::vector<char> alt(1 << 17);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction old{};
    ::sigaction(sig, nullptr, &old);
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) continue;
    struct sigaction sa{};
    sa.sa_handler = on_deadly_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(on_sanitizer_death);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t rss_mb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// Watches the input under test: too long a run or too big a process saves the
// input and ends the process (the target cannot be stopped from outside).
void start_watchdog(double timeout_s, std::size_t rss_limit_mb) {
  std::thread([timeout_s, rss_limit_mb] {
    const int64_t limit_ns = static_cast<int64_t>(timeout_s * 1e9);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int64_t started = g_started_ns.load();
      if (timeout_s > 0 && started != 0 && now_ns() - started > limit_ns) {
        std::fprintf(stderr, "fuzz: timeout: one input ran longer than %g s\n", timeout_s);
        save_current("timeout");
        std::_Exit(70);
      }
      if (rss_limit_mb > 0) {
        const std::size_t mb = rss_mb();
        if (mb > rss_limit_mb) {
          std::fprintf(stderr, "fuzz: out of memory: %zu MiB used, the limit is %zu MiB\n", mb, rss_limit_mb);
          save_current("oom");
          std::_Exit(71);
        }
      }
    }
  }).detach();
}

void run(const std::string& s) {
  g_current.store(&s);
  g_started_ns.store(now_ns());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  g_started_ns.store(0);
  g_current.store(nullptr);
}

// ---- flags and inputs -------------------------------------------------------

struct Flags {
  double timeout = 10;
  std::size_t rss_limit_mb = 2048;
  std::size_t max_len = 4096;
  double seconds = -1;
  std::optional<uint64_t> runs;
  std::optional<uint64_t> seed;
  std::vector<std::string> dict_files;
  std::vector<std::string> inputs;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "fuzz: %s\n", why.c_str());
  std::exit(2);
}

double number(const std::string& name, const std::string& value) {
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || !(v >= 0)) usage("-" + name + " needs a non-negative number, not '" + value + "'");
  return v;
}

Flags read_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      f.inputs.push_back(a);
      continue;
    }
    std::string name = a.substr(1), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage("-" + name + " needs a value");
    }
    if (name == "timeout") f.timeout = number(name, value);
    else if (name == "rss_limit_mb") f.rss_limit_mb = static_cast<std::size_t>(number(name, value));
    else if (name == "max_len") f.max_len = static_cast<std::size_t>(number(name, value));
    else if (name == "seconds" || name == "max_total_time") f.seconds = number(name, value);
    else if (name == "runs") f.runs = static_cast<uint64_t>(number(name, value));
    else if (name == "seed") f.seed = static_cast<uint64_t>(number(name, value));
    else if (name == "dict") f.dict_files.push_back(value);
    else if (name == "artifact_prefix") {
      if (value.size() >= sizeof g_prefix - 64) usage("-artifact_prefix is too long");
      std::strcpy(g_prefix, value.c_str());
    } else usage("unknown flag -" + name + " (this driver reads -timeout, -rss_limit_mb, -max_len, -seconds, "
                 "-max_total_time, -runs, -dict, -seed and -artifact_prefix)");
  }
  return f;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) usage("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Dictionary lines: name="token" or "token", with \\, \" and \xNN escapes.
std::vector<std::string> read_dict(const std::string& path) {
  std::vector<std::string> tokens;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string t;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          t.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          t.push_back(line[++i]);
        }
      } else {
        t.push_back(line[i]);
      }
    }
    if (!t.empty()) tokens.push_back(std::move(t));
  }
  return tokens;
}

// ---- random mutation (no coverage feedback: a fallback for GCC builds) ------

struct Mutator {
  const std::vector<std::string>& pool;
  const std::vector<std::string>& dict;
  std::size_t max_len;
  std::mt19937_64 rng;

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

  std::string operator()(std::string s) {
    const int steps = 1 + static_cast<int>(below(8));
    for (int i = 0; i < steps; ++i) {
      const std::size_t pos = below(s.size() + 1);
      switch (below(9)) {
        case 0: if (pos < s.size()) s[pos] = static_cast<char>(rng()); break;
        case 1: if (pos < s.size()) s[pos] ^= static_cast<char>(1u << below(8)); break;
        case 2: s.insert(pos, 1, "{}[]()<>\"',:;\\/0123456789.eE-+ntfu \n\t"[below(38)]); break;
        case 3: if (pos < s.size()) s.erase(pos, 1 + below(8)); break;
        case 4: {  // splice a piece of another input
          const std::string& o = pool[below(pool.size())];
          if (!o.empty()) s.insert(pos, o.substr(below(o.size()), 1 + below(64)));
          break;
        }
        case 5: if (!dict.empty()) s.insert(pos, dict[below(dict.size())]); break;
        case 6: {  // repeat a piece many times: reaches nesting and length limits
          if (pos >= s.size()) break;
          const std::string piece = s.substr(pos, 1 + below(8));
          const std::size_t times = 1 + below(below(2) ? 16 : 600);
          std::string many;
          for (std::size_t k = 0; k < times && many.size() < max_len; ++k) many += piece;
          s.insert(pos, many);
          break;
        }
        case 7: if (pos < s.size()) s.erase(pos); break;
        default: s.insert(pos, 1, static_cast<char>(rng())); break;
      }
      if (s.size() > max_len) s.resize(max_len);
    }
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = read_flags(argc, argv);
  install_handlers();
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<std::string> pool;
  for (const std::string& a : flags.inputs) {
    const std::filesystem::path p(a);
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> files;
      for (auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) pool.push_back(read_file(file));
    } else {
      pool.push_back(read_file(p));
    }
  }
  const bool mutating = flags.seconds >= 0 || flags.runs.value_or(0) > 0;
  if (flags.inputs.empty() && !mutating) {
    pool.emplace_back(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  start_watchdog(flags.timeout, flags.rss_limit_mb);

  for (const std::string& s : pool) run(s);
  if (!mutating) {
    std::fprintf(stderr, "fuzz: %zu inputs replayed, no finding\n", pool.size());
    return 0;
  }

  std::vector<std::string> dict;
  for (const std::string& d : flags.dict_files)
    for (std::string& t : read_dict(d)) dict.push_back(std::move(t));
  if (pool.empty()) pool.emplace_back();
  Mutator mutate{pool, dict, flags.max_len, std::mt19937_64(flags.seed ? *flags.seed : std::random_device{}())};
  const auto end = flags.seconds < 0 ? std::chrono::steady_clock::time_point::max()
                                     : std::chrono::steady_clock::now() + std::chrono::duration<double>(flags.seconds);
  uint64_t n = 0;
  const uint64_t runs = flags.runs.value_or(UINT64_MAX);
  while (n < runs && std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 64 && n < runs; ++k, ++n) {
      run(mutate(pool[mutate.below(pool.size())]));
    }
  }
  std::fprintf(stderr, "fuzz: %llu mutated inputs, no finding\n", static_cast<unsigned long long>(n));
  return 0;
}
