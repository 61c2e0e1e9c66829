#pragma once
// The JSON form of a UTC timestamp in records: an RFC 3339 text, written in UTC
// with "Z" and a fraction of 0, 3, 6 or 9 digits; read with any offset
// ("Z" or ±HH:MM below 24 hours) and converted to UTC.
//
// This is the one Codec<Timestamp> of the system: records of other components
// that hold a Timestamp include this header rather than declaring their own.
#include "qel/base/json_record.hpp"
#include "qel/base/time.hpp"

namespace qel::json {

template <>
struct Codec<time::Timestamp> {
  // A non-text value fails with "invalid type: ..., expected an RFC 3339
  // formatted date and time string"; a text that does not parse carries the
  // date-time parser's message.
  static bool read(Reader& r, time::Timestamp& out);
  static void write(Writer& w, const time::Timestamp& t);
};

}  // namespace qel::json
