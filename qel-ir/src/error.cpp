/*
 * Gives an ir error the same text as the json error holding its three fields.
 */
#include "qel/ir/error.hpp"

namespace qel::ir {

std::string Error::to_string() const { return json::Error{message, line, column}.to_string(); }

}  // namespace qel::ir
