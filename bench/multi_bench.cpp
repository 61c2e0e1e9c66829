// The multi-agent patterns' own cost, without Python: a map-reduce over 100
// items and a parallel swarm of 100 agents whose C++ agents answer at once.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "qel/multi/map_reduce.hpp"
#include "qel/multi/swarm.hpp"

namespace rt = qel::rt;
namespace multi = qel::multi;
using Clock = std::chrono::steady_clock;

namespace {

class InstantRunner final : public multi::AgentRunner {
 public:
  rt::awaitable<multi::AgentResult> run(const multi::AgentSpec& spec, const std::string&, qel::engine::Runtime&,
                                        multi::TaskContext&) override {
    multi::AgentOutput out;
    out.name = spec.name;
    out.answer = "a";
    co_return out;
  }
};

multi::AgentSpec spec(std::string name) {
  multi::AgentSpec s;
  s.name = std::move(name);
  s.system_prompt = "p";
  s.max_turns = 1;
  return s;
}

template <class F>
double median_us(F run_once, int repeat) {
  std::vector<double> samples;
  for (int i = 0; i < repeat; ++i) {
    auto start = Clock::now();
    run_once();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  multi::SharedRunner runner = std::make_shared<InstantRunner>();
  std::vector<std::string> items(100, "item");
  multi::MapReduce mr{spec("m"), spec("r"), 5};
  double map_reduce = median_us(
      [&] {
        multi::AgentEnv env = multi::AgentEnv::create();
        auto r = rt::block_on(mr.run("task", items, runner, env));
        if (!r || !*r || (*r)->map_outputs.size() != 100) std::abort();
      },
      50);
  std::printf("map-reduce, 100 instant agents: %9.1f us per run, %6.2f us per agent call\n", map_reduce,
              map_reduce / 101);
  multi::Swarm swarm{{}, std::nullopt, multi::SwarmMode::parallel};
  for (int i = 0; i < 100; ++i) swarm.agents.push_back(spec("a" + std::to_string(i)));
  double parallel = median_us(
      [&] {
        multi::AgentEnv env = multi::AgentEnv::create();
        auto r = rt::block_on(swarm.run("task", runner, env));
        if (!r || !*r || (*r)->outputs.size() != 100) std::abort();
      },
      50);
  std::printf("parallel swarm, 100 instant agents: %9.1f us per run, %6.2f us per agent call\n", parallel,
              parallel / 100);
  return 0;
}
