#pragma once
// The context handed to each agent call: the agents' mailboxes (bounded
// queues by agent name). Nothing in the system sends to them yet; the context
// is made, handed to the runner and dropped with the call.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "qel/base/json.hpp"
#include "qel/base/rt_channel.hpp"
#include "qel/base/rt_sync.hpp"

namespace qel::multi {

struct MailboxMessage {
  std::string from;
  json::Value body;
};

using Mailbox = std::shared_ptr<rt::Channel<MailboxMessage>>;

struct TaskContext {
  rt::AsyncRwLock mailboxes_lock;                      // guards mailboxes
  std::unordered_map<std::string, Mailbox> mailboxes;  // guarded by mailboxes_lock
  uint64_t mailbox_capacity = 64;
};

}  // namespace qel::multi
