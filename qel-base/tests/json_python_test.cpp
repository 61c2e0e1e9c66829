// Our canonical text against Python's json module, where the two formats agree
// (Python writes floats differently, so the cases hold none).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qel/base/json.hpp"
#include "temp_folder.hpp"
#include "test_wait.hpp"

namespace json = qel::json;

namespace {

std::string python() {
  if (const char* src = std::getenv("QEL_SOURCE_DIR")) {
    std::string venv = std::string(src) + "/.venv/bin/python";
    // The stream tests true when the file can be opened, so without a virtual environment the
    // choice falls to python3 on the PATH.
    if (std::ifstream(venv)) return venv;
  }
  return "python3";
}

// Python's canonical form of each line of `path`, one per line.
std::string python_canonical(const std::string& path) {
  std::string cmd = python() +
                    " -c \"import json,sys\nfor l in open(sys.argv[1],encoding='utf-8'):\n"
                    "  print(json.dumps(json.loads(l),separators=(',',':'),sort_keys=True,ensure_ascii=False))\" " +
                    path;
  auto out = qel::testing::shell_output(cmd);
  EXPECT_TRUE(out.complete) << "Python did not end: " << cmd;
  return out.text;
}

TEST(JsonPython, CanonicalTextAgrees) {
  const char* cases[] = {
      R"({"b":1,"a":[1,-2,{"z":null,"y":true}],"c":"x"})",
      R"({"é":"ü","a":"\u0001\u001f\"\\/\n\t"})",
      R"([18446744073709551615,-9223372036854775808,0,[],{}])",
      R"({"B":1,"a":2,"_":3,"~":4,"Z":5})",
      R"("\ud83d\ude00 emoji and \u20ac")",
  };
  qel::testing::TempFolder dir("json-python");
  const std::string path = (dir / "cases.txt").string();
  std::string ours;
  {
    // The enclosing block closes the stream, which flushes the cases to disk before Python opens
    // them.
    std::ofstream f(path, std::ios::binary);
    for (const char* c : cases) {
      f << c << "\n";
      auto v = json::parse(c);
      ASSERT_TRUE(v) << c;
      ours += json::to_string(*v) + "\n";
    }
  }
  const std::string theirs = python_canonical(path);
  // Each case prints a line, so empty output means that the script did not run.
  if (theirs.empty()) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(ours, theirs);
}

}  // namespace
