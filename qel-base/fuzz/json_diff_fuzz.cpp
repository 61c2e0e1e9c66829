// Differential fuzz target: the JSON layer against the earlier implementation
// kept in tests/json_reference (std::map objects, the original reader and
// writers). For any text both must accept or refuse it alike, with the same
// error text and position, and an accepted document must write the same
// compact and pretty text and compare equal to the same documents.
//
//   json_diff_fuzz -seconds 300 qel-base/fuzz/seeds
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

// The reference implementation, compiled into this target only.
#include "../tests/json_reference/reader.cpp"
#include "../tests/json_reference/value.cpp"
#include "../tests/json_reference/writer.cpp"

namespace json = qel::json;
namespace ref = qel::json_ref;

namespace {

[[noreturn]] void finding(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "json_diff_fuzz: %s\n  new: %.*s\n  old: %.*s\n", what, static_cast<int>(std::min<size_t>(a.size(), 400)),
               a.data(), static_cast<int>(std::min<size_t>(b.size(), 400)), b.data());
  std::abort();
}

// The same document under both implementations: compare by text, both ways.
void same(const json::Value& v, const ref::Value& r) {
  const std::string a = json::to_string(v), b = ref::to_string(r);
  if (a != b) finding("compact text differs", a, b);
  const std::string pa = json::to_string_pretty(v), pb = ref::to_string_pretty(r);
  if (pa != pb) finding("pretty text differs", pa, pb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  auto r = ref::parse(text);
  if (v.has_value() != r.has_value()) {
    finding("one accepts, one refuses", v ? json::to_string(*v) : v.error().to_string(),
            r ? ref::to_string(*r) : r.error().to_string());
  }
  // The record layer's reader of a document value (a field of type Value).
  auto f = json::from_str<json::Value>(text);
  if (f.has_value() != v.has_value()) finding("from_str and parse disagree", text, text);
  if (!v) {
    if (v.error() != json::Error{r.error().message, r.error().line, r.error().column}) {
      finding("errors differ", v.error().to_string(), r.error().to_string());
    }
    if (f.error() != v.error()) finding("from_str error differs", f.error().to_string(), v.error().to_string());
    return 0;
  }
  same(*v, *r);
  if (!(*f == *v)) finding("from_str value differs", json::to_string(*f), json::to_string(*v));

  // Equality agrees with the old one: against the document itself, a copy
  // written and read back, and a neighbour (the same text with the first
  // number or literal changed is usually a different document).
  const std::string compact = json::to_string(*v);
  auto v2 = json::parse(compact);
  auto r2 = ref::parse(compact);
  if (!v2 || !r2) finding("written text does not read back", compact, compact);
  if ((*v2 == *v) != (*r2 == *r)) finding("equality differs (round trip)", compact, compact);
  std::string other(text);
  for (char& c : other) {
    if (c >= '0' && c <= '8') {
      ++c;
      break;
    }
  }
  auto v3 = json::parse(other);
  auto r3 = ref::parse(other);
  if (v3.has_value() != r3.has_value()) finding("one accepts the neighbour, one refuses", other, other);
  if (v3 && ((*v3 == *v) != (*r3 == *r))) finding("equality differs (neighbour)", other, compact);
  return 0;
}
