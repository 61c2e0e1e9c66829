// The parse budget: texts that drive a grammar into building millions of nodes,
// or into scanning the text again for each character, are stopped and give no
// file and a warning; ordinary texts are untouched by it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "qel/base/log.hpp"
#include "support.hpp"

namespace qel::ast {
namespace {

namespace qlog = qel::log;
using namespace std::chrono_literals;
using testing::outline;
using testing::parse_ok;

constexpr std::string_view kStopped = "parse stopped: over its budget";

std::string text_field(const qlog::Event& event, std::string_view key) {
  const qlog::Value* value = event.field(key);
  return value && value->as_text() ? *value->as_text() : std::string();
}

struct SlowCase {
  const char* file;  // under qel-ast/tests/data/slow/
  SourceLanguage language;
  ParseBudget budget;
  const char* limit;  // the bound the parse is expected to cross
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.file; }

class SlowInput : public ::testing::TestWithParam<SlowCase> {};

// Found by fuzzing. Without a budget each takes from seconds to minutes (the
// Kotlin ones gigabytes too); stopped, each gives no file and one warning. The
// bracket texts take few steps, each a scan over the rest of the text, so only
// the clock stops them; the Kotlin ones are stopped by their steps, whatever
// the machine's speed.
TEST_P(SlowInput, StopsAtTheBudgetWithAWarning) {
  const SlowCase& c = GetParam();
  const std::string text = testing::source_file(std::string("qel-ast/tests/data/slow/") + c.file);
  ASSERT_FALSE(text.empty());
  auto sink = std::make_shared<qlog::CaptureSink>();
  qlog::ScopedSink scoped(sink);
  EXPECT_EQ(parse_source(text, c.language, c.budget), std::nullopt);
  const auto warnings = sink->events_with_message(kStopped);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, qlog::Level::warn);
  EXPECT_EQ(warnings[0].target, "qel_ast::parse_source");
  EXPECT_EQ(text_field(warnings[0], "limit"), c.limit);
  EXPECT_EQ(warnings[0].field("bytes")->to_string(), std::to_string(text.size()));
}

INSTANTIATE_TEST_SUITE_P(Found, SlowInput, ::testing::Values(
    SlowCase{"scala_64k_brackets.scala", SourceLanguage::Scala, {.time = 100ms, .time_per_mib = 0ms}, "time"},
    SlowCase{"lua_64k_brackets.lua", SourceLanguage::Lua, {.time = 100ms, .time_per_mib = 0ms}, "time"},
    // A minute, nearly a gigabyte and 3.7 million steps without reaching the end.
    SlowCase{"kotlin_437_bytes.kt", SourceLanguage::Kotlin,
             {.time = std::chrono::hours(1), .steps = 20'000, .steps_per_byte = 0}, "steps"}));

TEST(ParseBudget, StepBoundStopsAParseWhateverTheClock) {
  const std::string text = "fn f() {}\n" + testing::repeat("fn g(a: u8) -> u8 { a + 1 }\n", 200);
  auto sink = std::make_shared<qlog::CaptureSink>();
  qlog::ScopedSink scoped(sink);
  EXPECT_EQ(parse_source(text, SourceLanguage::Rust, {.time = std::chrono::hours(1), .steps = 1000, .steps_per_byte = 0}), std::nullopt);
  const auto warnings = sink->events_with_message(kStopped);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(text_field(warnings[0], "limit"), "steps");
}

TEST(ParseBudget, WithinTheBudgetTheFileIsTheSameAsWithTheDefault) {
  const std::string text = "fn f() {}\n" + testing::repeat("fn g(a: u8) -> u8 { a + 1 }\n", 200);
  auto sink = std::make_shared<qlog::CaptureSink>();
  qlog::ScopedSink scoped(sink);
  const std::optional<ParsedFile> tight =
      parse_source(text, SourceLanguage::Rust, {.time = std::chrono::hours(1), .steps = 1'000'000, .steps_per_byte = 0});
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(*tight, parse_ok(text, SourceLanguage::Rust));
  EXPECT_EQ(tight->symbols.size(), 201u);
  EXPECT_TRUE(sink->events_with_message(kStopped).empty());
}

TEST(ParseBudget, ZeroTimeStopsEveryParseThatReachesAProgressCheck) {
  const std::string text = testing::repeat("x = 1\n", 2000);
  auto sink = std::make_shared<qlog::CaptureSink>();
  qlog::ScopedSink scoped(sink);
  EXPECT_EQ(parse_source(text, SourceLanguage::Python, {.time = 0ms, .time_per_mib = 0ms}), std::nullopt);
  const auto warnings = sink->events_with_message(kStopped);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(text_field(warnings[0], "limit"), "time");
}

// A text too short for the parser to report progress never meets the budget.
TEST(ParseBudget, ShortTextParsesUnderAZeroBudget) {
  const std::optional<ParsedFile> file = parse_source("def f(): pass\n", SourceLanguage::Python, {.time = 0ms, .time_per_mib = 0ms, .steps = 0, .steps_per_byte = 0});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(outline(*file), "Function f [def f():]\n");
}

}  // namespace
}  // namespace qel::ast
