// Fuzz target for what the browser sends: the lone-surrogate rewrite that runs
// before every protocol message is read. For any bytes it must keep the length,
// be idempotent, never turn readable JSON unreadable, and make readable every
// text whose only fault was a lone surrogate escape.
//
//   cdp_message_fuzz -seconds 300 qel-browser/fuzz/corpus/cdp_message_fuzz
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cdp/connection.hpp"
#include "qel/base/json.hpp"

namespace {

[[noreturn]] void finding(const char* what, const std::string& in) {
  std::fprintf(stderr, "cdp_message_fuzz: %s\n  input: %.*s\n", what, static_cast<int>(std::min<size_t>(in.size(), 400)),
               in.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string once = in;
  qel::browser::cdp::replace_lone_surrogates(once);
  if (once.size() != in.size()) finding("length changed", in);
  std::string twice = once;
  qel::browser::cdp::replace_lone_surrogates(twice);
  if (twice != once) finding("not idempotent", in);
  const bool before = qel::json::parse(in).has_value();
  const bool after = qel::json::parse(once).has_value();
  if (before && !after) finding("readable text became unreadable", in);
  if (!after) {
    auto err = qel::json::parse(once).error().message;
    if (err.find("surrogate") != std::string::npos) finding("a lone surrogate survived", in);
  }
  return 0;
}
