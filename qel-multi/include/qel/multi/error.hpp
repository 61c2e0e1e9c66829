#pragma once
// MultiError: the failure of an agent call or of a pattern. Its display text
// is the message users see (the patterns embed it in "swarm error: {}" and the
// like). Only AgentFailed is produced today, by the agent runner; the other
// kinds complete the family the mailboxes and specialists would use.
#include <cstdint>
#include <string>

namespace qel::multi {

struct MultiError {
  enum class Kind : uint8_t {
    agent_failed,          // an agent call failed: name, message
    mailbox_send,          // a mailbox message could not be sent: message
    mailbox_recv_timeout,  // no message reached an agent in time: name
    unknown_specialist,    // a specialist name that is not known: name
    no_output,             // no agent produced output
    max_rounds_exceeded,   // a round limit was passed: count
  };
  Kind kind = Kind::agent_failed;
  std::string name;     // agent_failed, mailbox_recv_timeout, unknown_specialist
  std::string message;  // agent_failed, mailbox_send
  uint32_t count = 0;   // max_rounds_exceeded

  static MultiError agent_failed(std::string name, std::string message) {
    return {Kind::agent_failed, std::move(name), std::move(message), 0};
  }
  std::string display() const;
  friend bool operator==(const MultiError&, const MultiError&) = default;
};

}  // namespace qel::multi
