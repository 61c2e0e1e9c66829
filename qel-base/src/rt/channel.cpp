#include "qel/base/rt_channel.hpp"

#include "rt/wait_core.hpp"

namespace qel::rt::detail {

// values_ holds one permit per stored value; places_ one per free place.
// Closing opens both, so every wait passes and finds out by itself.
ChannelCore::ChannelCore(std::size_t capacity)
    : values_(std::make_shared<WaitCore>(0)),
      places_(capacity ? std::make_shared<WaitCore>(capacity) : nullptr) {}

ChannelCore::~ChannelCore() {
  values_->abort_all();
  if (places_) places_->abort_all();
}

awaitable<void> ChannelCore::wait_place() {
  if (places_) co_await places_->acquire(1);
}

bool ChannelCore::try_place() { return !places_ || places_->try_acquire(1); }

void ChannelCore::stored() { values_->release(1); }

awaitable<void> ChannelCore::wait_value() { return values_->acquire(1); }

void ChannelCore::removed() {
  if (places_) places_->release(1);
}

std::size_t ChannelCore::waiting_senders() const { return places_ ? places_->waiting() : 0; }
std::size_t ChannelCore::waiting_receivers() const { return values_->waiting(); }

void ChannelCore::close() {
  values_->open();
  if (places_) places_->open();
}

}  // namespace qel::rt::detail
