// Browser figures against real Chromium and the test page server on
// 127.0.0.1: cold start to the first loaded page, and what an observe reads
// from the page (accessibility snapshot with every box model, title,
// screenshot) on pages of 100, 1,000 and 5,000 interactive elements.
//
//   build/cpp/bench/browser_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>

#include "qel/base/process.hpp"
#include "qel/base/rt.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/operations.hpp"
#include "qel/browser/session.hpp"

// GCC 12 pairs Asio's coroutine frame operator delete with the global operator new
// after inlining and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  double median, p90, min;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.front()};
}

rt::awaitable<int> start_server(std::optional<rt::Child>& server) {
  rt::Command cmd;
  cmd.program = "python3";
  cmd.args = {std::string(QEL_SOURCE_ROOT) + "/qel-browser/tests/fixture_server.py"};
  cmd.stdout_mode = rt::Stdio::pipe;
  cmd.kill_on_drop = true;
  auto child = rt::Child::spawn(cmd);
  if (!child) co_return -1;
  auto out = child->take_stdout();
  server.emplace(std::move(*child));
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    boost::system::error_code ec;
    std::size_t n = co_await out->async_read_some(boost::asio::buffer(&c, 1),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return -1;
    line.append(&c, n);
  }
  co_return std::atoi(line.c_str());
}

rt::awaitable<int> bench(int runs) {
  std::optional<rt::Child> server;
  int port = co_await start_server(server);
  if (port <= 0) {
    std::fprintf(stderr, "page server did not start\n");
    co_return 1;
  }
  auto url = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };

  std::vector<double> cold;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto b = co_await browser::launch_chromium_session();
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().to_string().c_str());
      co_return 1;
    }
    auto nav = co_await (*b)->navigate(url("/landing"));
    cold.push_back(ms_since(t));
    if (!nav) std::fprintf(stderr, "%s\n", nav.error().to_string().c_str());
    auto t_close = Clock::now();
    (void)co_await (*b)->close();
    if (i == 0) std::printf("close (page, browser, reap, profile removal): %.1f ms\n", ms_since(t_close));
  }
  auto c = stats(cold);
  std::printf("cold start to first page: median %.1f ms, p90 %.1f ms, min %.1f ms (%d runs)\n", c.median, c.p90, c.min,
              runs);

  auto launched = co_await browser::launch_chromium_session();
  if (!launched) co_return 1;
  auto session = std::make_shared<browser::BrowserSession>(*launched, 1280, 720);
  for (int n : {100, 1000, 5000}) {
    (void)co_await (*launched)->navigate(url("/gen?n=" + std::to_string(n)));
    std::vector<double> tree, observe;
    std::size_t nodes = 0;
    for (int i = 0; i < runs + 1; ++i) {
      auto t = Clock::now();
      auto r = co_await (*launched)->get_accessibility_tree();
      double tree_ms = ms_since(t);
      t = Clock::now();
      auto in = co_await browser::observe_inputs(session);
      double observe_ms = ms_since(t);
      if (!r || !in) {
        std::fprintf(stderr, "observe failed\n");
        co_return 1;
      }
      nodes = r->size();
      if (i == 0) continue;  // warm-up
      tree.push_back(tree_ms);
      observe.push_back(observe_ms);
    }
    auto ts = stats(tree), os = stats(observe);
    std::printf("%5d elements (%zu accessibility nodes): snapshot median %.1f ms (p90 %.1f); "
                "observe reads median %.1f ms (p90 %.1f)\n",
                n, nodes, ts.median, ts.p90, os.median, os.p90);
  }
  (void)co_await browser::close_browser_session(*session);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto r = rt::block_on(bench(std::max(runs, 1)));
  return r ? *r : 1;
}
