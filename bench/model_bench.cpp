// Model routing and download figures.
//
//   route_model latency for a short question, long prose, and prose with a
//   20 KB fenced code block (the router over the built-in catalogue, with the
//   hosted models' keys set so they are candidates), the block both repeated
//   (as a conversation carries it into every later prompt) and new at every
//   call; wall-clock and the calling thread's CPU time per call (on a busy
//   machine the CPU time is the steadier figure);
//   download throughput from a hub on 127.0.0.1 with the process's peak
//   memory after files of growing size (flat memory: the peak does not grow
//   with the file).
//
// Usage: model_bench [--no-download] [--sizes-mb 256,1024]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../qel-base/tests/py_server.hpp"
#include "qel/base/http.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/models/adaptive_router.hpp"
#include "qel/inference/models/classify.hpp"
#include "qel/inference/models/hub.hpp"

using namespace qel;
using namespace qel::inference;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string prose(size_t words) {
  static const char* pool[] = {"the", "river", "ran", "quietly", "through", "a", "valley", "of", "old",
                               "stones", "and", "green", "moss", "while", "clouds", "moved", "over", "hills"};
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    s += pool[(i * 7 + i / 3) % (sizeof pool / sizeof *pool)];
    s += (i % 17 == 16) ? ".\n" : " ";
  }
  return s;
}

// `variant` renames the functions, so that distinct variants are distinct blocks.
std::string code_block(size_t bytes, int variant = 0) {
  std::string s = "```python\n";
  const std::string stem = variant ? "helper_v" + std::to_string(variant) + "_" : "helper_";
  for (int i = 0; s.size() < bytes; ++i) {
    s += "def " + stem + std::to_string(i) + "(value, scale=2):\n    total = value * scale\n    return total + " +
         std::to_string(i) + "\n\n";
  }
  return s + "```\n";
}

// CPU time of the calling thread, in microseconds: on a shared machine the
// wall clock also counts the time other processes held the core.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Routes each prompt of `prompts` in turn, `iterations` calls in all.
void bench_route_each(const char* label, const std::vector<std::string>& prompts, const AdaptiveRouter& router,
                      const UnifiedRegistry& reg, const OutcomeTracker& tracker, int iterations) {
  Rng rng(1);
  std::vector<double> us, cpu;
  us.reserve(iterations);
  cpu.reserve(iterations);
  std::string model;
  for (int i = 0; i < iterations; ++i) {
    const std::string& prompt = prompts[static_cast<size_t>(i) % prompts.size()];
    auto t0 = Clock::now();
    const double c0 = thread_cpu_us();
    auto d = router.route(prompt, reg, tracker, &rng);
    const double c1 = thread_cpu_us();
    auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cpu.push_back(c1 - c0);
    model = d.model_id;
  }
  std::sort(us.begin(), us.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf(
      "route %-28s %7zu bytes  mean %9.2f us  p50 %9.2f us  p99 %9.2f us  cpu mean %9.2f us  p50 %9.2f us  min %9.2f us  (-> %s)\n",
      label, prompts.front().size(), mean_of(us), us[us.size() / 2], us[us.size() * 99 / 100], mean_of(cpu),
      cpu[cpu.size() / 2], cpu.front(), model.c_str());
}

void bench_route(const char* label, const std::string& prompt, const AdaptiveRouter& router,
                 const UnifiedRegistry& reg, const OutcomeTracker& tracker, int iterations) {
  bench_route_each(label, {prompt}, router, reg, tracker, iterations);
}

void bench_classify(const char* label, const std::string& prompt, int iterations) {
  std::vector<double> cpu;
  cpu.reserve(iterations);
  auto t0 = Clock::now();
  int code = 0;
  for (int i = 0; i < iterations; ++i) {
    const double c0 = thread_cpu_us();
    code += classify_complexity(prompt) == TaskComplexity::Code;
    cpu.push_back(thread_cpu_us() - c0);
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iterations;
  std::sort(cpu.begin(), cpu.end());
  std::printf("classify %-25s %7zu bytes  mean %9.2f us  (%.2f ns/byte)  cpu p50 %9.2f us  min %9.2f us%s\n", label,
              prompt.size(), us, us * 1000 / static_cast<double>(prompt.size()), cpu[cpu.size() / 2], cpu.front(),
              code ? "" : "");
}

}  // namespace

int main(int argc, char** argv) {
  bool download = true;
  std::vector<uint64_t> sizes_mb = {256, 1024};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-download") download = false;
    if (a == "--sizes-mb" && i + 1 < argc) {
      sizes_mb.clear();
      std::string list = argv[++i];
      for (size_t p = 0; p < list.size();) {
        size_t c = list.find(',', p);
        sizes_mb.push_back(std::stoull(list.substr(p, c - p)));
        p = c == std::string::npos ? list.size() : c + 1;
      }
    }
  }
  fs::path tmp = fs::temp_directory_path() / ("qel-model-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp / "models");
  setenv("HOME", tmp.c_str(), 1);
  setenv("HF_HOME", (tmp / "hf").c_str(), 1);
  for (const char* k : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY"}) setenv(k, "bench", 1);

  UnifiedRegistry reg(tmp / "models");
  OutcomeTracker tracker;
  AdaptiveRouter router(probe_host(), RouterConfig{});
  bench_classify("short question", "What is the capital of France?", 20000);
  bench_classify("long prose (1000 words)", prose(1000), 5000);
  bench_route("short question", "What is the capital of France?", router, reg, tracker, 20000);
  bench_route("long prose (1000 words)", prose(1000), router, reg, tracker, 5000);
  bench_route("long prose (2000 words)", prose(2000), router, reg, tracker, 5000);
  bench_route("prose + 20 KB fenced code", prose(300) + "\n" + code_block(20 * 1024) + prose(50), router, reg,
              tracker, 200);
  {
    // Every call sees a block it has not seen before.
    std::vector<std::string> fresh;
    for (int v = 1; v <= 200; ++v) fresh.push_back(prose(300) + "\n" + code_block(20 * 1024, v) + prose(50));
    bench_route_each("prose + 20 KB code, new", fresh, router, reg, tracker, 200);
  }

  if (download) {
    fs::path files = tmp / "hubfiles" / "bench" / "weights";
    fs::create_directories(files);
    std::string chunk(1 << 20, 'q');
    for (uint64_t mb : sizes_mb) {
      std::ofstream out(files / ("w" + std::to_string(mb) + ".bin"), std::ios::binary);
      for (uint64_t i = 0; i < mb; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    qel::testing::PyServer server(std::string(QEL_SOURCE_ROOT) + "/qel-inference/tests/hub_server.py",
                                  {(tmp / "hubfiles").string()});
    HubSettings hub;
    hub.endpoint = server.url();
    hub.cache_root = tmp / "hf";
    hub.progress = false;
    std::printf("peak memory before downloads: %ld MB\n", peak_rss_mb());
    for (uint64_t mb : sizes_mb) {
      // The transfer alone: bytes streamed from the hub and dropped.
      http::Request req;
      req.url = server.url() + "/bench/weights/resolve/main/w" + std::to_string(mb) + ".bin";
      auto t0 = Clock::now();
      auto n = rt::block_on([](http::Request req) -> rt::awaitable<uint64_t> {
        auto resp = co_await http::Client::shared().send(std::move(req));
        uint64_t total = 0;
        if (!resp) co_return 0;
        for (;;) {
          auto c = co_await resp->next();
          if (!c || !*c) break;
          total += (*c)->size();
        }
        co_return total;
      }(req));
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("transfer %5llu MB (no disk): %8.1f MB/s  peak memory %ld MB\n", static_cast<unsigned long long>(mb),
                  static_cast<double>(n.value_or(0)) / 1e6 / secs, peak_rss_mb());
    }
    for (uint64_t mb : sizes_mb) {
      HubClient client(hub);
      auto t0 = Clock::now();
      auto got = rt::block_on(client.get_file("bench/weights", "w" + std::to_string(mb) + ".bin"));
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      bool ok = got && *got;
      std::printf("download %5llu MB into the cache (flushed to disk): %s  %8.1f MB/s  peak memory %ld MB\n",
                  static_cast<unsigned long long>(mb), ok ? "ok" : "FAILED", static_cast<double>(mb) * 1.048576 / secs,
                  peak_rss_mb());
      fs::remove_all(tmp / "hf");
    }
  }
  fs::remove_all(tmp);
  return 0;
}
