// Fuzz target for what the browser sends: one CBOR message read into values.
// For any bytes the reader must stay inside them and end (no input nests
// without bound), and every value it gives must be written back as a message
// of the size its envelope states that reads as the same value.
//
//   cdp_message_fuzz -seconds 300 qel-browser/fuzz/corpus/cdp_message_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cdp/cbor.hpp"
#include "qel/base/json.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view in) {
  std::fprintf(stderr, "cdp_message_fuzz: %s (%zu bytes in)\n", what, in.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qel::browser::cdp::cbor_message_size(in);
  auto value = qel::browser::cdp::parse_cbor_message(in);
  if (!value || !value->is_object()) return 0;
  std::string again;
  qel::browser::cdp::append_cbor_message(again, *value);
  if (qel::browser::cdp::cbor_message_size(again) != again.size()) finding("the envelope's size is wrong", in);
  auto back = qel::browser::cdp::parse_cbor_message(again);
  if (!back) finding("a written message does not read", in);
  // Integers beyond 32 bits go as doubles: compare what was written twice.
  std::string twice;
  qel::browser::cdp::append_cbor_message(twice, *back);
  if (twice != again) finding("a value does not read back as written", in);
  return 0;
}
