// JSON throughput on realistic proposal and event documents: qel::json parse
// and compact write in MB/s, beside Python's json module on the same text in
// the same run (python3 on PATH, or $QEL_BENCH_PYTHON).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qel/base/json.hpp"

namespace json = qel::json;

namespace {

std::string make_corpus(size_t target_bytes) {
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

template <class F>
double seconds_per(F&& f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

}  // namespace

int main() {
  const std::string text = make_corpus(4 << 20);
  const double mb = static_cast<double>(text.size()) / 1e6;
  json::Value v;
  const double parse_s = seconds_per([&] { v = *json::parse(text); }, 5);
  std::string out;
  const double write_s = seconds_per([&] { out = json::to_string(v); }, 5);
  std::printf("corpus: %.2f MB of proposals and events\n", mb);
  std::printf("qel::json parse: %8.1f MB/s\n", mb / parse_s);
  std::printf("qel::json write: %8.1f MB/s\n", mb / write_s);

  std::fflush(stdout);
  const char* tmp = "/tmp/qel_json_bench.json";
  std::ofstream(tmp, std::ios::binary) << text;
  const char* py = std::getenv("QEL_BENCH_PYTHON");
  std::string cmd = std::string(py ? py : "python3") +
                    " -c \"import json,time,sys;t=open(sys.argv[1],encoding='utf-8').read();mb=len(t.encode())/1e6;"
                    "n=5;a=time.perf_counter();[json.loads(t) for _ in range(n)];p=(time.perf_counter()-a)/n;v=json.loads(t);"
                    "a=time.perf_counter();[json.dumps(v,separators=(',',':'),ensure_ascii=False) for _ in range(n)];w=(time.perf_counter()-a)/n;"
                    "print('python json parse: %8.1f MB/s'%(mb/p));print('python json write: %8.1f MB/s'%(mb/w))\" " +
                    tmp;
  if (std::system(cmd.c_str()) != 0) std::printf("python json: not run (no python3)\n");
  std::remove(tmp);
  return 0;
}
