// Memory engine figures: fact ingestion rate, and build_context latency at
// 1,000, 10,000 and 100,000 facts (Full and Fast mode), printed. The
// build_context figures are the calling thread's CPU time, which a busy
// machine disturbs less than the wall clock.
//
// The facts describe services: each subject ("service-N port", ...) holds a
// handful of facts, so the graph's related_to edges grow with the facts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/memgine/engine.hpp"

namespace {

using qel::memgine::ContextMode;
using qel::memgine::Memgine;
using qel::memgine::NewFact;
using Clock = std::chrono::steady_clock;

const char* kWords[] = {"deploy",  "port",    "cache",   "database", "replica", "timeout", "retry",  "queue",
                        "worker",  "region",  "limit",   "memory",   "token",   "owner",   "alert",  "backup",
                        "schedule", "version", "release", "endpoint", "latency", "budget",  "rotate", "secret"};
const char* kAspects[] = {"port", "owner", "region", "version", "timeout", "replicas", "backup", "alerts"};

std::string sentence(qel::Rng& rng, std::size_t i) {
  std::string s = "the service-" + std::to_string(i % 5000);
  for (int w = 0; w < 9; ++w) {
    s += ' ';
    s += kWords[rng.next_u64() % std::size(kWords)];
  }
  s += " value " + std::to_string(rng.next_u64() % 100000);
  return s;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figures {
  double ingest_per_second;
  double full_first_ms;
  double full_median_ms;
  double fast_median_ms;
};

Figures measure(std::size_t facts) {
  qel::Rng rng(42);
  Memgine m;
  const auto ts = qel::time::now();
  const std::size_t subjects = std::max<std::size_t>(facts / 4, 1);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < facts; ++i) {
    NewFact f;
    f.fact_id = "py-" + std::to_string(i);
    const std::size_t s = rng.next_u64() % subjects;
    f.key = "service-" + std::to_string(s) + " " + kAspects[s % std::size(kAspects)];
    f.value = sentence(rng, s);
    f.source_type = "user";
    f.authority = "peer";
    f.ts = ts;
    m.ingest_fact(std::move(f));
  }
  const double ingest_ms = ms_since(t0);

  const std::string query = "which port and owner does service-42 deploy with";
  const auto run = [&](ContextMode mode) {
    m.surfaced_nodes.clear();  // every run sees every fact
    const double t = thread_cpu_ms();
    const std::string text = m.build_context_with_mode(query, std::nullopt, mode);
    const double ms = thread_cpu_ms() - t;
    if (text.empty()) std::fprintf(stderr, "empty context\n");
    return ms;
  };
  const double first = run(ContextMode::Full);
  std::vector<double> full, fast;
  for (int i = 0; i < 15; ++i) full.push_back(run(ContextMode::Full));
  for (int i = 0; i < 15; ++i) fast.push_back(run(ContextMode::Fast));
  std::sort(full.begin(), full.end());
  std::sort(fast.begin(), fast.end());
  return {static_cast<double>(facts) / (ingest_ms / 1000.0), first, full[full.size() / 2], fast[fast.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: the fact counts to measure, instead of 1k, 10k and 100k.
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (counts.empty()) counts = {1000, 10000, 100000};
  std::printf("%10s %16s %18s %18s %18s\n", "facts", "ingest facts/s", "full first (ms)", "full median (ms)",
              "fast median (ms)");
  std::printf("%10s %16s %18s %18s %18s\n", "", "(wall)", "(cpu)", "(cpu)", "(cpu)");
  for (std::size_t n : counts) {
    const Figures f = measure(n);
    std::printf("%10zu %16.0f %18.2f %18.2f %18.2f\n", n, f.ingest_per_second, f.full_first_ms, f.full_median_ms,
                f.fast_median_ms);
  }
  return 0;
}
