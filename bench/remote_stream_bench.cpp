// Stream relay: a loopback server sends OpenAI-style server-sent events; the
// remote stream (HTTP client, event-stream reader, protocol parser, channel)
// hands them to a consumer that does nothing with them.
//
// Prints: events per second for 100,000 events sent back to back, and the
// added latency per event (server write to consumer receipt, loopback TCP
// included) for events sent one at a time, as p50 / p99 / max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../qel-inference/tests/loopback_server.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/remote/remote.hpp"

using namespace qel;
using namespace qel::inference;
using Clock = std::chrono::steady_clock;

namespace {

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string event(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

ModelSchema model_at(const std::string& url) {
  ModelSchema m;
  m.id = "bench";
  m.name = "gpt-4o";
  m.source = {ModelSource::Ollama{"bench", url}};  // no key needed
  return m;
}

struct Run {
  size_t events = 0;
  double seconds = 0;
  std::vector<int64_t> latencies_ns;
};

rt::awaitable<Run> consume(RemoteBackend& backend, const std::string& url, bool measure_latency) {
  Run run;
  StreamRequest req;
  req.prompt = "bench";
  auto stream = co_await backend.stream_request(model_at(url), req);
  if (!stream) {
    std::fprintf(stderr, "stream_request: %s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  auto t0 = Clock::now();
  while (auto item = co_await stream->next()) {
    if (!*item) {
      std::fprintf(stderr, "stream: %s\n", item->error().to_string().c_str());
      std::exit(1);
    }
    ++run.events;
    if (measure_latency) {
      const auto& text = std::get<StreamEvent::Text>((*item)->value).text;
      run.latencies_ns.push_back(now_ns() - std::stoll(text));
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  co_return run;
}

}  // namespace

int main() {
  constexpr int kEvents = 100000;
  constexpr int kPaced = 5000;
  RemoteBackend backend;

  {
    testing::LoopbackServer server([&](const testing::ReceivedRequest&, testing::Connection& conn) {
      conn.stream_head();
      std::string ev = event("tok");
      for (int i = 0; i < kEvents; ++i) conn.write(ev);
      conn.write("data: [DONE]\n\n");
    });
    auto run = rt::block_on(consume(backend, server.url(), false));
    if (!run) return 1;
    std::printf("throughput: %zu events in %.3f s = %.0f events/s (target >= 50000)\n", run->events, run->seconds,
                run->events / run->seconds);
  }
  {
    testing::LoopbackServer server([&](const testing::ReceivedRequest&, testing::Connection& conn) {
      conn.stream_head();
      for (int i = 0; i < kPaced; ++i) {
        conn.write(event(std::to_string(now_ns())));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      conn.write("data: [DONE]\n\n");
    });
    auto run = rt::block_on(consume(backend, server.url(), true));
    if (!run) return 1;
    auto& l = run->latencies_ns;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) { return l[std::min(l.size() - 1, static_cast<size_t>(q * l.size()))] / 1000.0; };
    std::printf("latency per event (%zu paced events, server write -> consumer): p50 %.1f us, p99 %.1f us, max %.1f us "
                "(target p99 < 1000 us)\n",
                l.size(), at(0.5), at(0.99), l.back() / 1000.0);
  }
  return 0;
}
