// Channels: order, an explicit end that keeps buffered values, back-pressure,
// and receivers abandoned by a timeout.
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/rt.hpp"
#include "qel/base/rt_channel.hpp"
#include "rt_test_util.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Receives until the empty optional that marks the end, so somebody must close the channel or this
// never returns.
awaitable<std::vector<std::string>> drain(Channel<std::string>& ch) {
  std::vector<std::string> got;
  while (auto v = co_await ch.receive()) got.push_back(std::move(*v));
  co_return got;
}

TEST(RtChannel, CloseDeliversEverythingSentThenTheEnd) {
  Channel<std::string> ch;
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(ch.try_send(s));
  ch.close();
  EXPECT_FALSE(ch.try_send("late"));
  EXPECT_EQ(run(drain(ch)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(run(ch.receive()), std::nullopt);  // the end stays the end
}

// Each send is awaited, so a full channel holds the producer back. A refused send throws, which
// the test sees as a failed join.
awaitable<void> produce(Channel<int>& ch, int from, int n) {
  for (int i = from; i < from + n; ++i) {
    if (!co_await ch.send(i)) throw std::logic_error("closed early");
  }
}

awaitable<std::vector<int>> consume_all(Channel<int>& ch) {
  std::vector<int> got;
  while (auto v = co_await ch.receive()) got.push_back(*v);
  co_return got;
}

// Several producers on the workers into a small bounded channel; every value
// arrives once, each producer's values in its own order.
TEST(RtChannel, BoundedChannelCarriesEveryValueFromManyProducers) {
  Channel<int> ch(4);
  // The consumer has to run before the producers are joined: four places cannot take 1800 values,
  // so they would wait for ever.
  auto consumer = spawn(consume_all(ch));
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < 6; ++p) producers.push_back(spawn(produce(ch, p * 1000, 300)));
  for (auto& p : producers) ASSERT_TRUE(run(p.join()));
  // Closing earlier would refuse sends still under way; not closing would leave the consumer
  // waiting.
  ch.close();
  auto got = run(consumer.join());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 6u * 300);
  std::vector<int> last(6, -1);
  for (int v : *got) {
    // Producer p sends p * 1000 to p * 1000 + 299, so 4123 / 1000 gives back producer 4. Strictly
    // rising values per producer together with the total of 1800 rule out both losses and
    // duplicates.
    int p = v / 1000;
    EXPECT_GT(v, last[p]) << "producer " << p << " out of order";
    last[p] = v;
  }
}

// Answers an empty string on success and otherwise the reason, since the ASSERT macros use a plain
// return, which a coroutine does not allow.
awaitable<std::string> back_pressure() {
  Channel<int> ch(2);
  if (!ch.try_send(1) || !ch.try_send(2)) co_return "a place was missing";
  if (ch.try_send(3)) co_return "sent beyond capacity";
  auto blocked = co_await with_timeout(ch.send(3), 10ms);
  if (blocked) co_return "send did not wait for a place";
  auto first = co_await ch.receive();
  if (first != 1) co_return "wrong first value";
  auto sent = co_await with_timeout(ch.send(3), 10s);
  // The outer optional is empty on a timeout; the inner value is the send's own answer.
  if (!sent || !*sent) co_return "send did not get the freed place";
  std::vector<int> rest;
  ch.close();
  while (auto v = co_await ch.receive()) rest.push_back(*v);
  // If the timed-out send had kept its place in the queue, 3 would arrive twice.
  if (rest != std::vector<int>{2, 3}) co_return "the abandoned send left a value behind";
  co_return "";
}

TEST(RtChannel, SendWaitsForAPlace) { EXPECT_EQ(run(back_pressure()), ""); }

awaitable<std::string> abandoned_receive() {
  Channel<int> ch;
  auto gave_up = co_await with_timeout(ch.receive(), 10ms);
  if (gave_up) co_return "received from an empty channel";
  // A registration left by the timed-out receive could swallow this value, and the next receive
  // would then wait in vain.
  ch.try_send(7);
  auto v = co_await with_timeout(ch.receive(), 10s);
  if (!v || *v != 7) co_return "the value went to the abandoned receiver";
  co_return "";
}

TEST(RtChannel, AbandonedReceiverTakesNothing) { EXPECT_EQ(run(abandoned_receive()), ""); }

TEST(RtChannel, CloseWakesWaitingReceiversAndSenders) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  auto sender = spawn(ch.send(2));
  // Closing before the sender has parked would only test a send to a closed channel, not the
  // waking of a waiting one.
  ASSERT_TRUE(qel::testing::wait_until([&] { return ch.waiting_senders() == 1; })) << "the sender did not park";
  ch.close();
  auto s = run(sender.join());
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);  // refused: the channel closed while it waited
  // The value buffered before the close is still delivered, while the refused 2 never appears.
  EXPECT_EQ(run(ch.receive()), std::optional<int>(1));
  EXPECT_EQ(run(ch.receive()), std::nullopt);

  Channel<int> empty;
  auto receiver = spawn(empty.receive());
  ASSERT_TRUE(qel::testing::wait_until([&] { return empty.waiting_receivers() == 1; })) << "the receiver did not park";
  empty.close();
  auto r = run(receiver.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);  // the end: the channel closed while it waited
}

}  // namespace
}  // namespace qel::rt
