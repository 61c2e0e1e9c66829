// Tracked generation overhead and sampler speed.
//
// Prints:
// - tracked generation against a loopback provider that answers at once
//   (explicit model: request, recording, statistics save with both files
//   written), p50 / p99 over 400 calls, with the calling thread's CPU time
//   and its waits per call; against the test server (a connection and a
//   server thread per call), a provider that closes each connection but
//   answers on one thread, and a keep-alive provider (as hosted providers
//   behave); then, alternating with those calls, a
//   bare request to the same provider over the HTTP client (what the provider
//   and the transport cost without the engine); then the statistics save and
//   the routing step alone, p50 / p99;
// - the sampler's time per token at a 151,936-token vocabulary with
//   temperature 0.7 and top_p 0.9, for flat and for peaked logits, p50 / p99.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../qel-inference/tests/loopback_server.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/http.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/engine/tasks/generate.hpp"
#include "qel/inference/models/capability.hpp"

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

// Times the calling thread gave up the processor to wait: each is a hand-off
// to another thread whose answer it had to wait for.
long thread_waits() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-58s p50 %9.1f us   p99 %9.1f us   (n=%zu)\n", what, at(0.5), at(0.99), us.size());
}

// A provider that answers at once. Keep-alive (as the hosted ones behave):
// each connection served on a thread of its own, request after request.
// Closing: one request per connection, answered on the accepting thread, so
// a new connection per call costs what the connection costs (the test server
// also starts a thread per connection, which waits for a processor on a busy
// machine).
class KeepAliveProvider {
 public:
  explicit KeepAliveProvider(std::string body, bool close_each = false)
      : body_(std::move(body)), close_each_(close_each) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("provider");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (close_each_) {
          serve(c);
        } else {
          conns_.emplace_back([this, c] { serve(c); });
        }
      }
    });
  }
  ~KeepAliveProvider() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(int c) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + (close_each_ ? "\r\nConnection: close" : "") +
                              "\r\n\r\n" + body_;
    std::string data;
    char buf[16384];
    while (!stop_) {
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) {
          if (stop_) break;
          continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        data.append(buf, static_cast<size_t>(n));
      }
      if (head_end == std::string::npos) break;
      size_t length = 0;
      if (size_t at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
        length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
      }
      while (data.size() < head_end + 4 + length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        data.append(buf, static_cast<size_t>(n));
      }
      data.erase(0, head_end + 4 + length);
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      if (close_each_) {
        ::shutdown(c, SHUT_WR);
        break;
      }
    }
    ::close(c);
  }

  std::string body_;
  bool close_each_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
};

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
  KeepAliveProvider keep_alive(reply);
  KeepAliveProvider closing(reply, true);
  auto entry = [](const char* id, const std::string& url) {
    return std::string(R"({"id":")") + id + R"(","name":")" + id +
           R"(","provider":"b","family":"b","capabilities":["generate"],)" +
           R"("context_length":100000,"source":{"type":"remote_api","endpoint":")" + url +
           R"(","api_key_env":"QEL_BENCH_KEY","protocol":"open_ai_compat"}})";
  };
  std::ofstream(home / ".qel" / "models.json")
      << "[" << entry("bench/instant", keep_alive.url()) << "," << entry("bench/closing", server.url()) << ","
      << entry("bench/new-connection", closing.url()) << "]";
  auto engine = std::make_shared<InferenceEngine>(std::make_shared<ModelEngine>(InferenceConfig::defaults()));
  // Each tracked call is followed by the same provider's answer to a bare
  // request over the HTTP client: the difference is the engine's own part,
  // measured under the same conditions (the test server's cost per
  // connection swings with the machine's load).
  auto run = [](std::shared_ptr<InferenceEngine> e, const char* model, std::string url, int n,
                std::vector<double>* out, std::vector<double>* bare) -> rt::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      GenerateRequest r;
      r.prompt = "Say ok";
      r.model = model;
      auto t = Clock::now();
      auto result = co_await e->generate_tracked(std::move(r));
      if (!result) std::fprintf(stderr, "failed: %s\n", result.error().to_string().c_str());
      if (out) out->push_back(us_since(t));
      if (!bare) continue;
      http::Request plain;
      plain.method = "POST";
      plain.url = url + "/chat/completions";
      plain.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
      plain.body = R"({"max_tokens":4096,"messages":[{"content":"Say ok","role":"user"}],"model":"bench"})";
      t = Clock::now();
      auto fetched = co_await http::Client::shared().fetch(std::move(plain));
      if (!fetched) std::fprintf(stderr, "bare request failed: %s\n", fetched.error().to_string().c_str());
      bare->push_back(us_since(t));
    }
  };
  for (auto [model, url, what] :
       {std::tuple{"bench/closing", server.url(), "tracked generation, test server (connection per call)"},
        std::tuple{"bench/new-connection", closing.url(), "tracked generation, provider closing each connection"},
        std::tuple{"bench/instant", keep_alive.url(), "tracked generation, instant keep-alive provider"}}) {
    (void)rt::block_on(run(engine, model, url, 20, nullptr, nullptr));  // warm up: connections, files, caches
    std::vector<double> tracked, bare;
    double cpu0 = thread_cpu_us();
    long waits0 = thread_waits();
    (void)rt::block_on(run(engine, model, url, 400, &tracked, nullptr));
    const long waits = thread_waits() - waits0;
    report(what, tracked);
    std::printf("%-58s mean %8.1f us of the calling thread's CPU per call\n", "  (thread CPU time)",
                (thread_cpu_us() - cpu0) / 400.0);
    std::printf("%-58s mean %8.2f waits of the calling thread per call\n", "  (voluntary context switches)",
                static_cast<double>(waits) / 400.0);
    tracked.clear();
    (void)rt::block_on(run(engine, model, url, 200, &tracked, &bare));
    report("  tracked, alternating with a bare request", tracked);
    report("  bare request over the HTTP client, same provider", bare);
  }

  std::vector<double> saves;
  auto save = [](std::shared_ptr<InferenceEngine> e, std::vector<double>* out) -> rt::awaitable<void> {
    for (int i = 0; i < 400; ++i) {
      auto t = Clock::now();
      co_await e->auto_save_stats();
      out->push_back(us_since(t));
    }
  };
  double save_cpu0 = thread_cpu_us();
  (void)rt::block_on(save(engine, &saves));
  report("statistics save alone (both files)", saves);
  std::printf("%-58s mean %8.1f us of the calling thread's CPU per save\n", "  (thread CPU time)",
              (thread_cpu_us() - save_cpu0) / 400.0);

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

// No argument: both parts; "tracked" or "sampler": that part alone.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "tracked") bench_tracked();
  if (only.empty() || only == "sampler") bench_sampler();
  return 0;
}
