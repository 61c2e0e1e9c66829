// JSON throughput of qel::json on three data sets: parse, compact write and
// freeing of the parsed document, each timed on its own in thread CPU time
// (best of several rounds, so a busy machine disturbs the figures less).
//
//   json_bench                 prints the figures
//   json_bench --files DIR     also writes the data sets to DIR (mixed.json,
//                              numbers.json, small.jsonl) and prints one
//                              tab-separated line per data set for
//                              bench/json_peers.py, which runs the same files
//                              through Python's json and orjson
//   json_bench --rounds N      rounds per data set (default 9)
//   json_bench --only mixed|numbers|small
//                              times one data set alone (for a profiler)
//
// The data sets: a 4.2 MB mix of proposals and events, a 3.8 MB document of
// numbers (integers, short decimals, full-precision and scientific floats),
// and 50,000 separate event objects of 188 bytes (timed per object).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "qel/base/json.hpp"

namespace json = qel::json;

namespace {

std::string make_mixed(size_t target_bytes) {
  std::string out = "[";
  for (size_t i = 0; out.size() < target_bytes; ++i) {
    if (i) out += ",";
    if (i % 2 == 0) {
      out += R"({"id":"p)" + std::to_string(i) + R"(","source":"planner","timestamp":"2026-12-14T13:53:19.123Z","context":{"goal":"refactor the parser","user":"ana"},"actions":[)";
      for (int a = 0; a < 5; ++a) {
        if (a) out += ",";
        out += R"({"id":"a)" + std::to_string(a) + R"(","type":"tool_call","tool":"read_file","parameters":{"path":"/src/main.rs","offset":)" +
               std::to_string(a * 100) + R"(,"limit":200},"preconditions":[{"key":"repo.ready","operator":"eq","value":true}],"expected_effects":{},"state_dependencies":["repo.ready"],"idempotent":true,"max_retries":2,"failure_behavior":"retry","timeout_ms":30000,"metadata":{"cost_weight":1.5}})";
      }
      out += "]}";
    } else {
      out += R"({"kind":"action_completed","action_id":"a3","proposal_id":"p)" + std::to_string(i) +
             R"(","data":{"duration_ms":12.75,"output":"line one\nline two with \"quotes\" and é","attempt":1},"timestamp":"2026-12-14T13:53:19.456789Z"})";
    }
  }
  return out + "]";
}

// splitmix64: the same numbers on every run.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Metric series as a monitoring or evaluation export would hold them.
std::string make_numbers(size_t target_bytes) {
  Rng rng;
  std::string out = "[";
  for (size_t i = 0; out.size() < target_bytes; ++i) {
    json::Value row;
    row.set("step", i);
    row.set("time", 1765720399.0 + static_cast<double>(i) * 0.25);
    row.set("loss", rng.unit() * 4);                                         // 17 digits
    row.set("latency_ms", static_cast<double>(rng.next() % 100000) / 100);  // 12.75
    row.set("delta", -static_cast<int64_t>(rng.next() % 1000000));
    json::Array values;
    for (int k = 0; k < 12; ++k) values.emplace_back(static_cast<double>(static_cast<float>(rng.unit() * 2 - 1)));
    row.set("values", std::move(values));
    json::Array counts;
    for (int k = 0; k < 8; ++k) counts.emplace_back(rng.next() % (k < 4 ? 1000 : 100000000000ull));
    row.set("counts", std::move(counts));
    row.set("scale", (rng.unit() + 0.5) * (i % 2 ? 1e-9 : 1e21));
    if (i) out += ",";
    json::write(out, row);
  }
  return out + "]";
}

// Event objects of 188 bytes each, one per line.
std::vector<std::string> make_small(size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string id = std::to_string(100000 + i);
    std::string s = R"({"kind":"action_completed","action_id":"a)" + id + R"(","proposal_id":"p)" + id +
                    R"(","data":{"duration_ms":12.75,"attempt":1,"ok":true},"timestamp":"2026-12-14T13:53:19.456Z","note":")";
    s.append(188 - s.size() - 2, 'x');
    s += "\"}";
    out.push_back(std::move(s));
  }
  return out;
}

// CPU time of this thread: on a busy machine, time spent waiting for a core
// is left out (both here and in bench/json_peers.py).
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Times {
  double parse = std::numeric_limits<double>::infinity();
  double write = std::numeric_limits<double>::infinity();
  double free = std::numeric_limits<double>::infinity();
};

Times time_document(const std::string& text, int rounds) {
  Times t;
  std::string out;
  for (int r = 0; r < rounds; ++r) {
    double a = now();
    json::Value v = *json::parse(text);
    double b = now();
    out.clear();
    out.shrink_to_fit();
    double c = now();
    out = json::to_string(v);
    double d = now();
    v = json::Value();
    double e = now();
    if (out.size() < text.size() / 2) std::abort();
    t.parse = std::min(t.parse, b - a);
    t.write = std::min(t.write, d - c);
    t.free = std::min(t.free, e - d);
  }
  return t;
}

Times time_small(const std::vector<std::string>& lines, int rounds) {
  Times t;
  std::vector<json::Value> values(lines.size());
  std::vector<std::string> outs(lines.size());
  for (int r = 0; r < rounds; ++r) {
    double a = now();
    for (size_t i = 0; i < lines.size(); ++i) values[i] = *json::parse(lines[i]);
    double b = now();
    for (auto& o : outs) std::string().swap(o);
    double c = now();
    for (size_t i = 0; i < lines.size(); ++i) outs[i] = json::to_string(values[i]);
    double d = now();
    for (auto& v : values) v = json::Value();
    double e = now();
    const double n = static_cast<double>(lines.size());
    t.parse = std::min(t.parse, (b - a) / n);
    t.write = std::min(t.write, (d - c) / n);
    t.free = std::min(t.free, (e - d) / n);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string files, only;
  int rounds = 9;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0) files = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto timed = [&](const char* name) { return only.empty() || only == name; };
  const std::string mixed = make_mixed(4 << 20);
  const std::string numbers = make_numbers(3800000);
  const std::vector<std::string> small = make_small(50000);
  if (!files.empty()) {
    std::filesystem::create_directories(files);
    std::ofstream(files + "/mixed.json", std::ios::binary) << mixed;
    std::ofstream(files + "/numbers.json", std::ios::binary) << numbers;
    std::ofstream f(files + "/small.jsonl", std::ios::binary);
    for (const auto& s : small) f << s << '\n';
  }

  const Times tm = timed("mixed") ? time_document(mixed, rounds) : Times{};
  const Times tn = timed("numbers") ? time_document(numbers, rounds) : Times{};
  const Times ts = timed("small") ? time_small(small, std::max(1, rounds / 2)) : Times{};
  const double mm = static_cast<double>(mixed.size()) / 1e6;
  const double mn = static_cast<double>(numbers.size()) / 1e6;

  std::printf("qel::json (best of %d rounds)\n", rounds);
  std::printf("%-22s %10s %10s %10s\n", "data", "parse", "write", "free");
  if (timed("mixed"))
    std::printf("%-22s %7.1f MB/s %5.1f MB/s %7.2f ms\n", ("mixed " + std::to_string(mm).substr(0, 4) + " MB").c_str(),
              mm / tm.parse, mm / tm.write, tm.free * 1e3);
  if (timed("numbers"))
    std::printf("%-22s %7.1f MB/s %5.1f MB/s %7.2f ms\n", ("numbers " + std::to_string(mn).substr(0, 4) + " MB").c_str(),
              mn / tn.parse, mn / tn.write, tn.free * 1e3);
  if (timed("small"))
    std::printf("%-22s %8.3f us %8.3f us %7.3f us\n", ("small " + std::to_string(small.size()) + " x 188 B").c_str(),
              ts.parse * 1e6, ts.write * 1e6, ts.free * 1e6);
  if (!files.empty()) {
    // Seconds per document (per object for the small set), for the peer script.
    std::printf("TSV\tmixed\t%.9f\t%.9f\t%.9f\t%zu\n", tm.parse, tm.write, tm.free, mixed.size());
    std::printf("TSV\tnumbers\t%.9f\t%.9f\t%.9f\t%zu\n", tn.parse, tn.write, tn.free, numbers.size());
    std::printf("TSV\tsmall\t%.9f\t%.9f\t%.9f\t%zu\n", ts.parse, ts.write, ts.free, small.size() * 188);
  }
  return 0;
}
