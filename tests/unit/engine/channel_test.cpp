/*
 * Checks the bounded channel: bounded returns a sender and receiver pair, try_send refuses with
 * the item handed back when the queue is full or the receiver is gone, and receives are first in,
 * first out with Empty, Timeout or Disconnected errors. wake_signal builds a channel that merges
 * repeated wakes into one. Sender copies share the channel, and the receiver reports Disconnected
 * only after the last sender has left and the queue is drained.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "wait.hpp"
#include "waiting_thread.hpp"

namespace {

using namespace std::chrono_literals;
using zinth::channel::RecvError;
using zinth::channel::SendFailure;

TEST(Channel, FullQueueHandsTheItemBackAndKeepsOrder) {
    auto [tx, rx] = zinth::channel::bounded<std::unique_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
    // A move-only item survives a refused send: the error carries the unique_ptr back to the
    // caller.
    auto refused = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, SendFailure::Full);
    EXPECT_EQ(*refused.error().item, 3);

    EXPECT_EQ(**rx.try_recv(), 1);
    // One receive frees a slot; order stays first in, first out.
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(4)));
    EXPECT_EQ(**rx.try_recv(), 2);
    EXPECT_EQ(**rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, WakeSignalCoalesces) {
    auto [tx, rx] = zinth::channel::wake_signal();
    EXPECT_TRUE(tx.try_send({}));
    // A second signal while one is pending is refused as Full, so any number of wakes is read
    // once.
    EXPECT_EQ(tx.try_send({}).error().reason, SendFailure::Full);
    EXPECT_TRUE(rx.try_recv());
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DeadlineReceiveTimesOutOrWakesOnSend) {
    auto [tx, rx] = zinth::channel::bounded<int>(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // A deadline already past returns Timeout without waiting.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).error(), RecvError::Timeout);

    std::expected<int, RecvError> got = std::unexpected(RecvError::Empty);
    zinth::test::WaitingThread receiver([&] { got = rx.recv_for(zinth::test::scaled(60s)); });
    EXPECT_TRUE(receiver.wait_until_blocked());
    EXPECT_TRUE(tx.try_send(7));
    receiver.join();
    EXPECT_EQ(got, 7);  // woken by the send, long before its deadline
}

TEST(Channel, ReceiverDrainsThenSeesEverySenderGone) {
    auto [tx, rx] = zinth::channel::bounded<std::string>(4);
    {
        // A copy of the sender; destroying it leaves tx, so the channel stays connected.
        auto second = tx;
        EXPECT_TRUE(second.try_send("a"));
    }
    EXPECT_TRUE(tx.try_send("b"));
    EXPECT_EQ(*rx.recv(), "a");
    EXPECT_EQ(*rx.recv(), "b");
    std::expected<std::string, RecvError> got;
    zinth::test::WaitingThread receiver([&] { got = rx.recv(); });
    EXPECT_TRUE(receiver.wait_until_blocked());
    { auto gone = std::move(tx); }
    receiver.join();
    EXPECT_EQ(got.error(), RecvError::Disconnected);  // woken by the last sender leaving
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendersSeeTheReceiverGone) {
    auto [tx, rx] = zinth::channel::bounded<std::shared_ptr<int>>(2);
    auto item = std::make_shared<int>(1);
    EXPECT_TRUE(tx.try_send(item));
    EXPECT_FALSE(tx.is_disconnected());
    { auto gone = std::move(rx); }
    // Destroying the receiver drops the queued shared_ptr, leaving only item's own reference.
    EXPECT_EQ(item.use_count(), 1);  // queued items are released with the receiver
    EXPECT_TRUE(tx.is_disconnected());
    auto copy = tx;
    EXPECT_EQ(copy.try_send(item).error().reason, SendFailure::Disconnected);
    // A default-constructed Sender has no channel and reports Disconnected.
    EXPECT_EQ(zinth::channel::Sender<int>().try_send(1).error().reason, SendFailure::Disconnected);
}

}  // namespace
