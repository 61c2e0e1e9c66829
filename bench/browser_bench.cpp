// Browser figures against real Chromium and the test page server on
// 127.0.0.1: cold start to the first loaded page, and what an observe reads
// from the page (accessibility snapshot with every node's box, title,
// screenshot) on pages of 100, 1,000 and 5,000 interactive elements, with the
// boxes read both ways (layout snapshot, one box model per node), plus the
// CPU time the browser's processes and ours spent on one observe.
//
//   build/cpp/bench/browser_bench [runs]
//   build/cpp/bench/browser_bench --dump FILE
//
// --dump reads every page of a list (the bench's pages and the test pages,
// some scrolled) both ways, compares what observe reads and makes of it
// (every accessibility node with its bounds, the address, the title, the
// summary text and the element ids), says which pages differ, and writes the
// records to FILE, so that two builds can also be compared byte for byte.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/process.hpp"
#include "qel/base/rt.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/operations.hpp"
#include "qel/browser/perception.hpp"
#include "qel/browser/session.hpp"
#include "qel/browser/summary.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU seconds used so far by the browser's processes (its process group) and
// by this process: wall-clock figures swing with the machine's load, these
// far less.
double browser_cpu_ms(pid_t group) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(entry.path() / "stat");
    std::string text;
    if (!std::getline(f, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // From the state on: pgrp is the 3rd, utime the 12th, stime the 13th.
    if (fields.size() < 13 || std::atol(fields[2].c_str()) != group) continue;
    total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick * 1000.0;
  }
  return total;
}

double own_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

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

std::string fmt_double(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// One line per node, then the observe record of the same snapshot.
std::string describe(const browser::ObserveInputs& in, std::string_view port) {
  std::string out;
  auto strip = [&](std::string s) {  // the page server's port changes from run to run
    for (auto at = s.find(port); !port.empty() && at != std::string::npos; at = s.find(port, at)) {
      s.replace(at, port.size(), "PORT");
    }
    return s;
  };
  out += "url " + strip(in.url) + "\ntitle " + in.title + "\n";
  for (const auto& n : in.nodes) {
    out += n.id + " role=" + n.role + " name=" + (n.name ? "\"" + *n.name + "\"" : "-") +
           " value=" + (n.value ? "\"" + *n.value + "\"" : "-") + " bounds=" + fmt_double(n.bounds.x) + "," +
           fmt_double(n.bounds.y) + "," + fmt_double(n.bounds.width) + "," + fmt_double(n.bounds.height) + " children=";
    for (const auto& c : n.children) out += c + ";";
    out += "\n";
  }
  auto p = browser::perceive_page({}, in.nodes, in.url, {1.0, in.viewport.first, in.viewport.second});
  out += "summary\n" + browser::render_perception_text(p) + "refs";
  for (const auto& r : browser::element_refs(p)) out += " " + r.id + "=" + r.node_id.value_or("-");
  out += "\nfingerprint " + p.fingerprint + "\n";
  return out;
}

rt::awaitable<int> dump(std::string file) {
  std::optional<rt::Child> server;
  int port = co_await start_server(server);
  if (port <= 0) co_return 1;
  auto url = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };
  auto launched = co_await browser::launch_chromium_session();
  if (!launched) co_return 1;
  auto session = std::make_shared<browser::BrowserSession>(*launched, 1280, 720);
  std::string out;
  int differences = 0;
  struct Case {
    std::string path;
    int scroll;
    std::string script = {};
  };
  const std::string scroller = "document.querySelector('.scroller')";
  const std::vector<Case> cases = {
      {"/gen?n=100", 0},
      {"/gen?n=1000", 0},
      {"/gen?n=1000", 900},
      {"/gen?n=5000", 0},
      {"/landing", 0},
      {"/click", 0},
      {"/click", 2500},
      {"/form", 0},
      {"/tall", 0},
      {"/tall", 1000},
      {"/link", 0},
      {"/submitted?q=h%C3%A9", 0},
      {"/redirect", 0},
      {"/missing", 0},
      {"/layout", 0},
      {"/layout", 333},
      {"/layout", 1800},
      {"/layout", 0, "window.scrollTo(0, 123.3); " + scroller + ".scrollTop = 7.3"},
      {"/layout", 0, "document.body.style.zoom = '1.25'"},
      {"/layout", 0, scroller + ".scrollTop = 7.3"},
      {"/layout", 0, "window.scrollTo(0, 40.5); document.querySelector('.hidden').scrollTop = 3"},
      {"/layout-fixed", 0},
      {"/layout-fixed", 700},
  };
  for (const auto& c : cases) {
    if (!co_await (*launched)->navigate(url(c.path))) co_return 1;
    if (!c.script.empty()) (void)co_await (*launched)->evaluate(c.script);
    if (c.scroll) {
      (void)co_await (*launched)->scroll(c.scroll);
      co_await rt::sleep_for(std::chrono::milliseconds(500));
    }
    std::string seen[2];
    for (int bulk = 0; bulk < 2; ++bulk) {
      (*launched)->set_bulk_layout(bulk == 1);
      auto in = co_await browser::observe_inputs(session);
      if (!in) co_return 1;
      seen[bulk] = "== " + c.path + " scroll " + std::to_string(c.scroll) + " " + c.script + "\n" + describe(*in, std::to_string(port));
    }
    if (seen[0] != seen[1]) {
      std::printf("%s, scroll %d %s: the layout snapshot's records differ from the box models'\n", c.path.c_str(), c.scroll, c.script.c_str());
      ++differences;
    }
    out += seen[1];
  }
  (void)co_await browser::close_browser_session(*session);
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (!f) co_return 1;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  std::printf("%d of %zu pages differ\n", differences, cases.size());
  co_return differences == 0 ? 0 : 2;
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
  // Each round observes once per way of reading the boxes, one right after
  // the other, so that both see the same load.
  struct Way {
    const char* name;
    bool bulk;
    std::vector<double> tree, observe, browser_cpu, own_cpu;
  };
  for (int n : {100, 1000, 5000}) {
    (void)co_await (*launched)->navigate(url("/gen?n=" + std::to_string(n)));
    Way ways[2] = {{"layout snapshot + text box models", true, {}, {}, {}, {}},
                   {"one box model per node", false, {}, {}, {}, {}}};
    std::size_t nodes = 0, from_layout = 0, early = 0;
    for (int i = 0; i < runs + 1; ++i) {
      for (auto& way : ways) {
        (*launched)->set_bulk_layout(way.bulk);
        auto t = Clock::now();
        auto r = co_await (*launched)->get_accessibility_tree();
        double tree_ms = ms_since(t);
        double b0 = browser_cpu_ms((*launched)->browser_pid()), o0 = own_cpu_ms();
        t = Clock::now();
        auto in = co_await browser::observe_inputs(session);
        double observe_ms = ms_since(t);
        double b1 = browser_cpu_ms((*launched)->browser_pid()), o1 = own_cpu_ms();
        if (!r || !in) {
          std::fprintf(stderr, "observe failed\n");
          co_return 1;
        }
        nodes = r->size();
        if (way.bulk) {
          from_layout = (*launched)->boxes_from_layout_snapshot();
          early = (*launched)->text_boxes_asked_early();
        }
        if (i == 0) continue;  // warm-up
        way.tree.push_back(tree_ms);
        way.observe.push_back(observe_ms);
        way.browser_cpu.push_back(b1 - b0);
        way.own_cpu.push_back(o1 - o0);
      }
    }
    std::printf("%5d elements: %zu of %zu nodes' boxes from the layout snapshot, %zu texts' box models asked for "
                "while the tree was built\n",
                n, from_layout, nodes, early);
    for (auto& way : ways) {
      auto ts = stats(way.tree), os = stats(way.observe), bs = stats(way.browser_cpu), us = stats(way.own_cpu);
      std::printf("%5d elements (%zu accessibility nodes), %s: snapshot median %.1f ms (p90 %.1f); "
                  "observe reads median %.1f ms (p90 %.1f, min %.1f); observe CPU median: browser %.0f ms, ours %.0f ms\n",
                  n, nodes, way.name, ts.median, ts.p90, os.median, os.p90, os.min, bs.median, us.median);
    }
  }
  (*launched)->set_bulk_layout(true);

  // Where one observe's time goes: each DevTools command it sends, when it
  // was sent and answered (ms from the first one), grouped by method. The
  // median observe of a few is shown.
  for (int n : {100, 1000, 5000}) {
    (void)co_await (*launched)->navigate(url("/gen?n=" + std::to_string(n)));
    (void)co_await browser::observe_inputs(session);  // warm-up
    std::vector<std::pair<double, std::vector<std::tuple<std::string, double, double>>>> seen;
    for (int i = 0; i < std::max(runs, 3); ++i) {
      (*launched)->set_call_timing(true);
      auto t = Clock::now();
      auto in = co_await browser::observe_inputs(session);
      double total = ms_since(t);
      (*launched)->set_call_timing(false);
      if (!in) co_return 1;
      seen.emplace_back(total, (*launched)->take_call_timings());
    }
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& [total, calls] = seen[seen.size() / 2];
    struct Group {
      std::size_t count = 0;
      double first_sent = 1e300, last_answered = 0, latency_sum = 0;
    };
    std::vector<std::pair<std::string, Group>> groups;
    for (const auto& [method, sent, answered] : calls) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == method; });
      if (it == groups.end()) it = groups.insert(groups.end(), {method, Group{}});
      auto& g = it->second;
      ++g.count;
      g.first_sent = std::min(g.first_sent, sent);
      g.last_answered = std::max(g.last_answered, answered);
      g.latency_sum += answered - sent;
    }
    std::printf("%5d elements: one observe's reads took %.1f ms; its DevTools calls:\n", n, total);
    for (const auto& [method, g] : groups) {
      std::printf("    %-36s x%-5zu sent at %7.1f ms, last answer at %7.1f ms (%.1f ms after its sending)\n",
                  method.c_str(), g.count, g.first_sent, g.last_answered, g.last_answered - g.first_sent);
    }
  }
  (void)co_await browser::close_browser_session(*session);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--dump") {
    auto r = rt::block_on(dump(argv[2]));
    return r ? *r : 1;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto r = rt::block_on(bench(std::max(runs, 1)));
  return r ? *r : 1;
}
