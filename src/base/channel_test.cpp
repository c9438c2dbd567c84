/*
 * Exercises the channel's blocking, closing and cancelling from several threads. A test that needs
 * a blocked peer starts a thread, sleeps briefly so that it can reach its wait, then receives,
 * closes or cancels to release it. The threads are declared after the channel they use, so they
 * are joined before it is destroyed.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, FullSenderWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    ch.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<std::string> ch(0);
  // With capacity 0, zero waiting receivers is not more than zero queued items, so the item is
  // refused.
  EXPECT_FALSE(ch.TrySend("x"));  // nobody receiving
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    EXPECT_TRUE(ch.Send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), "hello");
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, UnbufferedSendGivesUpOnCloseAndWithdrawsItem) {
  Channel<int> ch(0);
  std::jthread t([&] { EXPECT_FALSE(ch.Send(9)); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  t.join();
  // Would yield 9 if the sender had left its item queued, since a closed channel is still drained.
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, ContextEndsWaits) {
  Channel<int> in(0), out(0);
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread t([&] { EXPECT_EQ(in.Receive(ctx), std::nullopt); });
  std::jthread s([&] { EXPECT_FALSE(out.Send(1, ctx)); });
  std::this_thread::sleep_for(20ms);
  ctx.Cancel();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(4);
  std::atomic<long> sum{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive()) sum += *v;
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&] {
        for (int i = 1; i <= 1000; ++i) ch.Send(i);
      });
  }
  // Leaving the block above joined the producers, so no Send can meet the closed channel and lose
  // its number.
  ch.Close();
  consumers.clear();  // joins each consumer once the closed channel is empty
  // 1 to 1000 adds up to 1000 * 1001 / 2 = 500500 for each producer.
  EXPECT_EQ(sum, 4 * 500500);
}

}  // namespace
}  // namespace base
