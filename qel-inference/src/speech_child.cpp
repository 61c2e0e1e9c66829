/*
 * Ignores its arguments and completes each call with the error text "not yet".
 */
#include "speech_child.hpp"

namespace qel::inference::speech_detail {

rt::awaitable<std::expected<ChildOutput, std::string>> run_child(std::string, std::vector<std::string>, EnvAdditions) {
  co_return std::unexpected(std::string("not yet"));
}

}  // namespace qel::inference::speech_detail
