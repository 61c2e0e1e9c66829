/*
 * Carries timestamps through JSON as RFC 3339 strings; text that does not parse fails the reader
 * with the time parser's message, leaving `out` untouched.
 */
#include "qel/ir/timestamp_json.hpp"

#include <string>

namespace qel::json {

bool Codec<time::Timestamp>::read(Reader& r, time::Timestamp& out) {
  std::string text;
  if (!r.read_string(text, "an RFC 3339 formatted date and time string")) return false;
  auto t = time::parse_rfc3339(text);
  if (!t) return r.fail(t.error().message());
  out = *t;
  return true;
}

void Codec<time::Timestamp>::write(Writer& w, const time::Timestamp& t) { w.string(t.to_rfc3339()); }

}  // namespace qel::json
