// Contexts and lexical hits of a few hundred mixed facts for a table of
// queries, pinned byte for byte in tests/golden/pinned_contexts.txt: the
// search and ranking shortcuts must not change a single line. Queries repeat
// so that later calls see the facts earlier ones surfaced.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "context_scenarios.hpp"
#include "golden.hpp"
#include "qel/base/random.hpp"
#include "qel/memgine/context.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::Fixture;

const char* kWords[] = {"deploy", "port",   "cache",   "database", "replica", "timeout", "retry",   "queue",
                        "worker", "region", "café",    "naïve",    "token",   "owner",   "alert",   "backup",
                        "src/main.rs", "api.v2", "re-try", "x_y", "Deploy,", "(port)", "owner's", "42"};

void fill(Fixture& f) {
  Rng rng(7);
  testing::add_skill(f.engine, "rollback", "Roll back the last release", SkillScope::global(), "a deploy fails",
                     {"release", "deploy"});
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t s = rng.next_u64() % 60;
    std::string body = "the service-" + std::to_string(s);
    for (int w = 0; w < 8; ++w) {
      body += w % 3 == 2 ? "  " : " ";
      body += kWords[rng.next_u64() % std::size(kWords)];
    }
    body += " value " + std::to_string(rng.next_u64() % 1000);
    if (i % 37 == 0) body = "def handler(event):\n    return deploy(event['port'])\n";
    std::optional<std::string> supersedes;
    if (i % 53 == 52) supersedes = "f" + std::to_string(i - 50);
    std::vector<std::string> depends;
    if (i % 41 == 40) depends.push_back("f" + std::to_string(i - 7));
    f.fact("f" + std::to_string(i), "service-" + std::to_string(s) + (i % 2 ? " port" : " owner"), body, i,
           supersedes, depends, i % 97 == 0, i % 5 == 0 ? "derived" : "peer");
  }
}

std::string pinned_output() {
  Fixture f;
  f.clock->set_now(at(1000));
  fill(f);
  const char* queries[] = {"which port does service-17 use", "who owns the database backup", "café naïve",
                           "src/main.rs deploy", "re-try the api.v2 queue?", "ORT", "42", "x_y (port)",
                           "owner's replica", "which port does service-17 use", "deplo cach",
                           "port? owner@service-17 $42 ~cache` re^try",
                           // More distinct words than one search keeps substring answers for.
                           "deploy port cache database replica timeout retry queue worker region café naïve "
                           "token owner alert backup main rs api v2 re try x y 42 service 17 value which does "
                           "use who owns the two three four five six seven eight nine ten"};
  std::string out;
  for (const char* q : queries) {
    out += "=== lexical: " + std::string(q) + "\n";
    const LexicalHits hits = f.engine.lexical_search(q, 12);
    for (std::size_t i = 0; i < hits.nodes.size(); ++i) {
      char score[32];
      std::snprintf(score, sizeof score, "%.6f", static_cast<double>(hits.scores[i]));
      out += std::to_string(hits.nodes[i]) + " " + score + "\n";
    }
    for (ContextMode mode : {ContextMode::Full, ContextMode::Fast}) {
      out += "=== context " + std::string(context_mode_name(mode)) + ": " + q + "\n";
      out += f.engine.build_context_with_mode(q, 6000, mode) + "\n";
    }
  }
  return out;
}

TEST(BuildContextPinned, OutputsStayByteForByte) {
  const std::string got = pinned_output();
  if (const char* path = std::getenv("QEL_WRITE_PINNED")) {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "written to " << path;
  }
  const std::string want = testing::golden("pinned_contexts.txt");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace qel::memgine
