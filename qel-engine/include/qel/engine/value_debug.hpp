#pragma once
// The debug notation of JSON values used in assertion failure texts:
//   Null, Bool(true), Number(3), Number(2.5), String("a\"b"),
//   Array [Number(1), Null], Object {"k": Bool(false)}
// Numbers are written as the JSON writer writes them; strings escape '\\',
// '"', tab, CR, LF and NUL as \\ \" \t \r \n \0, and characters that are not
// printable (control, format, surrogate, private-use, unassigned, line and
// paragraph separators, spaces other than ' ') and combining extenders as
// \u{hex}. Object members in ascending key order.
#include <string>

#include "qel/base/json.hpp"

namespace qel::engine {

std::string debug_notation(const json::Value& value);

}  // namespace qel::engine
