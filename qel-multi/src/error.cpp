#include "qel/multi/error.hpp"

#include <fmt/format.h>

namespace qel::multi {

std::string MultiError::display() const {
  switch (kind) {
    case Kind::agent_failed: return fmt::format("agent '{}' failed: {}", name, message);
    case Kind::mailbox_send: return fmt::format("mailbox send error: {}", message);
    case Kind::mailbox_recv_timeout: return fmt::format("mailbox recv timeout for agent '{}'", name);
    case Kind::unknown_specialist: return fmt::format("unknown specialist: '{}'", name);
    case Kind::no_output: return "no agents produced output";
    case Kind::max_rounds_exceeded: return fmt::format("max rounds exceeded: {}", count);
  }
  return "unknown multi-agent error";
}

}  // namespace qel::multi
