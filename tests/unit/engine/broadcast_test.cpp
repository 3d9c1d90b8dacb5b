/*
 * Checks the broadcast channel: a Sender with a fixed capacity hands each message to every
 * Receiver subscribed at the time of the send, as one shared object, and send reports how many
 * receivers it reached. Copies of a Sender feed the same channel, and receivers see Closed only
 * after the last sender is gone and they have read what was left. A receiver that falls behind
 * gets a Lagged error with the count it missed, then continues at the oldest message held; wakers
 * and blocking or timed receives are woken by sends and by closing.
 */
#include "core/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "waiting_thread.hpp"

namespace {

using namespace std::chrono_literals;
using zinth::broadcast::RecvErrorKind;

// The values a receiver reads until it sees Empty, with a lag written as -skipped.
std::vector<int> drain(zinth::broadcast::Receiver<int>& rx) {
    std::vector<int> out;
    while (true) {
        auto r = rx.try_recv();
        // A message is read with two dereferences, one through the expected and one through the
        // Message handle.
        if (r) out.push_back(**r);
        else if (r.error().kind == RecvErrorKind::Lagged) out.push_back(-static_cast<int>(r.error().skipped));
        else {
            EXPECT_EQ(r.error().kind, RecvErrorKind::Empty);
            return out;
        }
    }
}

TEST(Broadcast, EachSubscriberGetsWhatWasSentAfterItSubscribedSharedNotCopied) {
    zinth::broadcast::Sender<int> tx(256);
    // With no receiver the message is gone, so a later subscriber never sees 1.
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    tx.send(3);
    auto b = tx.subscribe();
    // The copy sends into the same channel, reaching both a and b.
    auto copy = tx;
    EXPECT_EQ(copy.send(4), 2u);
    auto a2 = a.try_recv(), a3 = a.try_recv(), a4 = a.try_recv();
    auto b4 = b.try_recv();
    EXPECT_EQ((std::vector{**a2, **a3, **a4}), (std::vector{2, 3, 4}));
    // Both receivers hold the same object for message 4, not two copies.
    EXPECT_EQ(a4->get(), b4->get());
    EXPECT_TRUE(drain(a).empty());
    EXPECT_TRUE(drain(b).empty());
    { auto gone = std::move(b); }
    EXPECT_EQ(tx.send(5), 1u);
}

TEST(Broadcast, LaggingSubscriberLearnsHowManyItMissedAndResumesAtTheOldestHeld) {
    zinth::broadcast::Sender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 4; ++i) tx.send(i);
    EXPECT_EQ(drain(rx), (std::vector{0, 1, 2, 3}));  // exactly full: nothing lost
    for (int i = 4; i < 9; ++i) tx.send(i);
    // Five sends into four slots overwrite 4: the receiver is told it skipped one, then reads 5 to
    // 8.
    EXPECT_EQ(drain(rx), (std::vector{-1, 5, 6, 7, 8}));
    for (int i = 9; i < 30; ++i) tx.send(i);
    // 21 sends leave only 26 to 29 held, so 9 to 25, seventeen messages, are reported as skipped.
    EXPECT_EQ(drain(rx), (std::vector{-17, 26, 27, 28, 29}));
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
    auto tx = std::make_unique<zinth::broadcast::Sender<int>>(8);
    auto rx = tx->subscribe();
    auto copy = std::make_unique<zinth::broadcast::Sender<int>>(*tx);
    tx->send(1);
    // One sender is gone, but copy keeps the channel open.
    tx.reset();
    EXPECT_EQ(**rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);  // a sender remains

    std::expected<zinth::broadcast::Message<int>, zinth::broadcast::RecvError> got;
    zinth::test::WaitingThread first([&] { got = rx.recv(); });
    // The send happens only once the receiving thread is blocked, so the wake-up itself is what is
    // tested.
    EXPECT_TRUE(first.wait_until_blocked());
    copy->send(2);
    first.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 2);  // blocking receive woken by the send

    zinth::test::WaitingThread second([&] { got = rx.recv(); });
    EXPECT_TRUE(second.wait_until_blocked());
    copy.reset();
    second.join();
    EXPECT_EQ(got.error().kind, RecvErrorKind::Closed);  // and by the last sender leaving
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Closed);
    EXPECT_EQ(rx.recv_for(1s).error().kind, RecvErrorKind::Closed);
}

TEST(Broadcast, ReceiveWithDeadlineTimesOut) {
    zinth::broadcast::Sender<int> tx;
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.recv_for(20ms).error().kind, RecvErrorKind::Timeout);
    tx.send(3);
    EXPECT_EQ(**rx.recv_for(20ms), 3);
}

TEST(Broadcast, WakerFiresOnceOnSendOrCloseOrAtOnceWhenReady) {
    auto tx = std::make_unique<zinth::broadcast::Sender<int>>(2);
    auto rx = tx->subscribe();
    std::atomic<int> first = 0, second = 0;
    std::thread::id woken_on;

    rx.set_waker([&] { ++first; });
    rx.set_waker([&] { ++second; woken_on = std::this_thread::get_id(); });  // replaces the first
    std::thread sender([&] { tx->send(1); });
    // Taken before join, so it can be compared with the thread the waker ran on.
    std::thread::id sender_id = sender.get_id();
    sender.join();
    tx->send(2);  // one-shot: not called again
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The waker ran on the sending thread, not on the receiver's.
    EXPECT_EQ(woken_on, sender_id);

    rx.set_waker([&] { ++first; });  // messages are waiting: runs at once
    EXPECT_EQ(first, 1);
    EXPECT_EQ(drain(rx), (std::vector{1, 2}));

    rx.set_waker([&] { ++first; });
    // Clearing removes the pending waker, so the next send calls nothing.
    rx.clear_waker();
    tx->send(3);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(drain(rx), (std::vector{3}));

    rx.set_waker([&] { ++second; });
    tx.reset();  // the last sender leaving wakes too
    EXPECT_EQ(second, 2);
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Closed);
}

}  // namespace
