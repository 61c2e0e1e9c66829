// Tracked generation overhead and sampler speed.
//
// Prints:
// - tracked generation against a loopback provider that answers at once
//   (explicit model: request, recording, statistics save with both files
//   written), p50 / p99 over 400 calls, and the routing step alone over the
//   built-in catalogue, p50 / p99;
// - the sampler's time per token at a 151,936-token vocabulary with
//   temperature 0.7 and top_p 0.9, for flat and for peaked logits, p50 / p99.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../qel-inference/tests/loopback_server.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/capability.hpp"
#include "qel/inference/inference_engine.hpp"
#include "qel/inference/local_generate.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace qel;
using namespace qel::inference;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread: on a busy machine it shows the work itself,
// where wall time also counts the waits for a processor.
double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-58s p50 %9.1f us   p99 %9.1f us   (n=%zu)\n", what, at(0.5), at(0.99), us.size());
}

void bench_tracked() {
  const auto home = std::filesystem::temp_directory_path() / ("qel-infer-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".qel" / "models");
  setenv("HOME", home.c_str(), 1);
  setenv("QEL_BENCH_KEY", "sk-bench", 1);
  const std::string reply =
      R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
  testing::LoopbackServer server([&](const testing::ReceivedRequest&, testing::Connection& c) {
    c.respond(200, "OK", reply);
  });
  std::ofstream(home / ".qel" / "models.json")
      << R"([{"id":"bench/instant","name":"instant","provider":"b","family":"b","capabilities":["generate"],)"
      << R"("context_length":100000,"source":{"type":"remote_api","endpoint":")" << server.url()
      << R"(","api_key_env":"QEL_BENCH_KEY","protocol":"open_ai_compat"}}])";
  auto engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()));
  auto run = [](std::shared_ptr<InferenceEngine> e, int n, std::vector<double>* out) -> rt::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      GenerateRequest r;
      r.prompt = "Say ok";
      r.model = "bench/instant";
      auto t = Clock::now();
      auto result = co_await e->generate_tracked(std::move(r));
      if (!result) std::fprintf(stderr, "failed: %s\n", result.error().to_string().c_str());
      if (out) out->push_back(us_since(t));
    }
  };
  (void)rt::block_on(run(engine, 20, nullptr));  // warm up: connections, files, caches
  std::vector<double> tracked;
  double cpu0 = thread_cpu_us();
  (void)rt::block_on(run(engine, 400, &tracked));
  report("tracked generation, instant provider (explicit model)", tracked);
  std::printf("%-58s mean %8.1f us of the calling thread's CPU per call\n", "  (thread CPU time)",
              (thread_cpu_us() - cpu0) / 400.0);

  std::vector<double> routing;
  auto route = [](std::shared_ptr<InferenceEngine> e, std::vector<double>* out) -> rt::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      auto t = Clock::now();
      GenerateRequest r;
      r.prompt = "Write a short poem about the sea";
      RouteRequest rq{r.prompt, estimate_prompt_tokens(r), false, false, Workload::Interactive};
      auto read = co_await e->models().outcomes_lock().read();
      auto d = e->models().router().route_with_options(rq, e->registry(), e->models().outcomes());
      read.unlock();
      if (d.model_id.empty()) std::fprintf(stderr, "no model\n");
      out->push_back(us_since(t));
    }
  };
  (void)rt::block_on(route(engine, &routing));
  report("routing step alone (built-in catalogue + 1 model)", routing);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

void bench_sampler() {
  constexpr size_t kVocab = 151936;
  Rng gen(12345);
  auto normal = [&] {
    double u1 = std::max(gen.next_f64(), 1e-12), u2 = gen.next_f64();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  std::vector<float> flat(kVocab), peaked(kVocab);
  for (size_t i = 0; i < kVocab; ++i) {
    flat[i] = static_cast<float>(normal());
    peaked[i] = static_cast<float>(normal() * 2.5);
  }
  for (int i = 0; i < 20; ++i) peaked[gen.below(kVocab)] += 18.0f;  // a few likely tokens, as a model gives
  GenerateParams p;
  p.temperature = 0.7;
  p.top_p = 0.9;
  for (auto [name, logits] : {std::pair<const char*, std::vector<float>*>{"sampler, 151,936 tokens, flat logits, top_p 0.9", &flat},
                              {"sampler, 151,936 tokens, peaked logits, top_p 0.9", &peaked}}) {
    Rng rng(7);
    std::vector<double> us, cpu;
    for (int i = 0; i < 300; ++i) {
      auto t = Clock::now();
      double c = thread_cpu_us();
      auto tok = sample_next_token(*logits, p, rng);
      cpu.push_back(thread_cpu_us() - c);
      us.push_back(us_since(t));
      if (!tok) std::fprintf(stderr, "sampler failed\n");
    }
    report(name, us);
    report("  (thread CPU time)", cpu);
  }
}

}  // namespace

int main() {
  bench_tracked();
  bench_sampler();
  return 0;
}
