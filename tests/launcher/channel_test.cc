/*
 * Pins down the channel's blocking rules: a direct hand-off at capacity 0, refusal when a buffer
 * is full, and close, which refuses new values but lets queued ones drain.
 */
#include "cmd/zelvar-launcher/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelvar {
namespace {

using namespace std::chrono_literals;

TEST(Channel, HandOffWaitsForTheReceiver) {
  channel<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));  // nobody waits, and there is no buffer
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.send(7);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // still waiting: no receiver has taken it
  EXPECT_EQ(ch.receive(), 7);
  // receive can return before the sender thread stores its flag; only after the join is the store
  // certain to be seen.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CapacityOneDropsWhatDoesNotFit) {
  channel<empty> kick(1);
  EXPECT_TRUE(kick.trySend({}));
  EXPECT_FALSE(kick.trySend({}));
  // A queued value wins even when the deadline has already come.
  EXPECT_EQ(kick.receiveUntil(channel<empty>::Clock::now()), channel<empty>::receiveStatus::kValue);
  EXPECT_EQ(kick.receiveUntil(channel<empty>::Clock::now() + 10ms),
            channel<empty>::receiveStatus::kTimeout);
  kick.close();
  EXPECT_FALSE(kick.trySend({}));
  EXPECT_EQ(kick.receiveUntil(channel<empty>::Clock::now() + 10s),
            channel<empty>::receiveStatus::kClosed);
}

TEST(Channel, CloseKeepsQueuedValuesAndEndsReceivers) {
  channel<int> ch(3);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.trySend(2));
  ch.close();
  // Two of three slots are taken, so close is what refuses this send, not a full buffer.
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.tryReceive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);

  channel<int> idle(0);
  std::thread receiver([&] { EXPECT_EQ(idle.receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  idle.close();
  receiver.join();
}

}  // namespace
}  // namespace zelvar
