// Figures for the time, id, random, text and logging foundations of qel-base.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "qel/base/id.hpp"
#include "qel/base/log.hpp"
#include "qel/base/random.hpp"
#include "qel/base/text.hpp"
#include "qel/base/time.hpp"

namespace {

template <class F>
void measure(const char* name, int iterations, F&& body) {
  using clock = std::chrono::steady_clock;
  std::size_t sink = 0;
  for (int i = 0; i < iterations / 10; ++i) sink += body(i);  // warm-up
  const auto start = clock::now();
  for (int i = 0; i < iterations; ++i) sink += body(i);
  const double ns = std::chrono::duration<double, std::nano>(clock::now() - start).count();
  fmt::print("{:<44} {:>10.1f} ns/op   (checksum {})\n", name, ns / iterations, sink % 10);
}

}  // namespace

int main() {
  namespace log = qel::log;
  namespace text = qel::text;

  measure("new_id", 200'000, [](int) { return qel::new_id().size(); });
  measure("uuid_v4", 200'000, [](int) { return qel::uuid_v4().size(); });
  measure("thread_rng().next_u64", 10'000'000, [](int) { return qel::thread_rng().next_u64() & 1; });

  measure("time::now", 2'000'000, [](int) { return qel::time::now().subsec_nanos() & 1; });
  const auto t = qel::Timestamp::from_unix(1'797'256'399, 123'456'789);
  measure("Timestamp::to_rfc3339 (9 digits)", 1'000'000, [&](int) { return t.to_rfc3339().size(); });
  measure("parse_rfc3339", 1'000'000, [](int) {
    return qel::time::parse_rfc3339("2026-12-14T15:53:19.123456789+02:00")->subsec_nanos() & 1;
  });

  std::string ascii(4096, 'a');
  for (std::size_t i = 0; i < ascii.size(); i += 7) ascii[i] = 'Q';
  std::string mixed;
  while (mixed.size() < 4096) mixed += "Straße ΟΔΟΣ Äpfel und Birnen ";
  measure("is_valid_utf8, 4 KiB ascii", 200'000, [&](int) { return text::is_valid_utf8(ascii); });
  measure("is_valid_utf8, 4 KiB mixed", 200'000, [&](int) { return text::is_valid_utf8(mixed); });
  measure("to_lower, 4 KiB ascii", 100'000, [&](int) { return text::to_lower(ascii).size(); });
  measure("to_lower, 4 KiB mixed (ICU)", 20'000, [&](int) { return text::to_lower(mixed).size(); });
  measure("split_whitespace, 4 KiB mixed", 50'000, [&](int) { return text::split_whitespace(mixed).size(); });

  log::set_sink(nullptr);
  measure("QEL_INFO with 2 fields, no sink", 10'000'000, [](int i) {
    QEL_INFO("qel_engine::executor", "action completed", {"status", "succeeded"}, {"i", i});
    return 0;
  });
  measure("QEL_SPAN, no sink", 10'000'000, [](int) {
    QEL_SPAN(span, log::Level::info, "qel_engine::executor", "action.process");
    return span ? 1 : 0;
  });
  auto capture = std::make_shared<log::CaptureSink>(log::Level::info);
  log::set_sink(capture);
  measure("QEL_DEBUG below the sink's level", 10'000'000, [](int i) {
    QEL_DEBUG("qel_engine::executor", "tick", {"i", i});
    return 0;
  });
  measure("QEL_INFO in a span, capture sink", 200'000, [&](int i) {
    QEL_SPAN(span, log::Level::info, "qel_engine::executor", "action.process", {"i", i});
    QEL_INFO("qel_engine::executor", "action completed", {"status", "succeeded"});
    if (i % 1000 == 0) capture->clear();
    return 0;
  });
  log::set_sink(nullptr);
  return 0;
}
