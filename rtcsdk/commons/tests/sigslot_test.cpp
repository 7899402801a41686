/*
 * Checks the signal and slot library: call order, bookkeeping on both ends of a connection, and
 * what happens when either end goes away, even in the middle of an emission. Receivers append to a
 * shared log, so one comparison shows both who was called and in which order. sender_count() looks
 * at a connection from the receiver's side and connection_count() from the signal's, and the tests
 * expect both to follow every disconnect or destruction.
 */
#include "sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Deriving from has_slots is what lets a signal learn that the receiver has died. The log is
// borrowed and must outlive the receiver.
struct Receiver : sigslot::has_slots<> {
    Receiver(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void on_value(int v) { log->push_back(name + std::to_string(v)); }
    void on_event() { log->push_back(name); }
    std::string name;
    std::vector<std::string>* log;
};

}  // namespace

TEST(CommonsSigslotTest, EmitsInConnectionOrderAndTwiceForDoubleConnect) {
    std::vector<std::string> log;
    Receiver a("A", &log), b("B", &log), c("C", &log);
    sigslot::signal<int> sig;
    sig.connect(&a, &Receiver::on_value);
    sig.connect(&b, &Receiver::on_value);
    sig.connect(&c, [&c](int v) { c.on_value(v * 10); });
    sig.connect(&a, &Receiver::on_value);
    sig.emit(1);
    EXPECT_EQ(log, (std::vector<std::string>{"A1", "B1", "C10", "A1"}));
    // Two connections to the same signal count as one sender.
    EXPECT_EQ(a.sender_count(), 1u);
}

TEST(CommonsSigslotTest, ReferenceArgumentsAreSharedBySlots) {
    struct Totals : sigslot::has_slots<> {};
    Totals x, y;
    sigslot::signal<int&> sig;
    sig.connect(&x, [](int& sum) { sum += 2; });
    sig.connect(&y, [](int& sum) { sum *= 10; });
    int sum = 1;
    // The slots work on the caller's variable in connection order: (1 + 2) * 10 = 30. The reverse
    // order would give 12, and copies would leave 1.
    sig(sum);
    EXPECT_EQ(sum, 30);
}

TEST(CommonsSigslotTest, DestroyingReceiverLeavesOtherConnections) {
    std::vector<std::string> log;
    Receiver a("A", &log);
    sigslot::signal<> first, second;
    {
        Receiver b("B", &log);
        first.connect(&a, &Receiver::on_event);
        first.connect(&b, &Receiver::on_event);
        second.connect(&b, &Receiver::on_event);
    }
    // Receiver b died at the end of the block, which removed it from both signals, so only a is
    // heard.
    first.emit();
    second.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"A"}));
    EXPECT_EQ(first.connection_count(), 1u);
    EXPECT_EQ(second.connection_count(), 0u);
}

TEST(CommonsSigslotTest, DestroyingSignalForgetsItInReceivers) {
    std::vector<std::string> log;
    auto b = std::make_unique<Receiver>("B", &log);
    {
        sigslot::signal<int> sig;
        sig.connect(b.get(), &Receiver::on_value);
        EXPECT_EQ(b->sender_count(), 1u);
    }
    EXPECT_EQ(b->sender_count(), 0u);
    b.reset();  // must not touch the destroyed signal (ASan)
}

TEST(CommonsSigslotTest, DisconnectOnlyTouchesThatReceiver) {
    std::vector<std::string> log;
    Receiver a("A", &log), b("B", &log), stranger("S", &log);
    sigslot::signal<> sig, other;
    other.connect(&stranger, &Receiver::on_event);
    sig.connect(&a, &Receiver::on_event);
    sig.connect(&b, &Receiver::on_event);
    sig.connect(&a, &Receiver::on_event);

    // The stranger is connected to another signal, so nothing is removed here and its own
    // connection stays.
    EXPECT_FALSE(sig.disconnect(&stranger));
    EXPECT_EQ(stranger.sender_count(), 1u);
    // One call removes both of a's connections, not just the first.
    EXPECT_TRUE(sig.disconnect(&a));
    EXPECT_EQ(a.sender_count(), 0u);
    sig.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"B"}));

    b.disconnect_all();
    sig.emit();
    EXPECT_EQ(log.size(), 1u);
}

TEST(CommonsSigslotTest, SlotMayDisconnectOrDestroyReceiversDuringEmission) {
    std::vector<std::string> log;
    Receiver a("A", &log), c("C", &log);
    auto b = std::make_unique<Receiver>("B", &log);
    sigslot::signal<> sig;
    sig.connect(&a, [&] {
        log.push_back("A");
        b.reset();             // a later receiver is destroyed
        sig.disconnect(&c);    // and another one disconnected
    });
    sig.connect(b.get(), &Receiver::on_event);
    sig.connect(&c, &Receiver::on_event);
    Receiver* self_destroying = new Receiver("D", &log);
    // The receiver deletes itself while its own slot is running, so the signal must not touch it
    // after the call returns.
    sig.connect(self_destroying, [&, self_destroying] {
        log.push_back("D");
        delete self_destroying;
    });
    sig.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"A", "D"}));
    // Only a is left. Its slot runs again, where resetting the empty pointer and disconnecting c a
    // second time do no harm.
    sig.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"A", "D", "A"}));
    EXPECT_EQ(sig.connection_count(), 1u);
}

TEST(CommonsSigslotTest, SlotMayDestroyTheEmittingSignal) {
    std::vector<std::string> log;
    Receiver a("A", &log), b("B", &log);
    auto sig = std::make_unique<sigslot::signal<>>();
    sig->connect(&a, [&] {
        log.push_back("A");
        // The signal is destroyed inside its own emit(), which must then stop without reaching b
        // or reading its own members.
        sig.reset();
    });
    sig->connect(&b, &Receiver::on_event);
    sig->emit();
    EXPECT_EQ(log, (std::vector<std::string>{"A"}));
    EXPECT_EQ(a.sender_count(), 0u);
    EXPECT_EQ(b.sender_count(), 0u);
}

TEST(CommonsSigslotTest, NestedEmissionAndConnectDuringEmission) {
    std::vector<std::string> log;
    Receiver a("A", &log), late("L", &log);
    sigslot::signal<int> sig;
    sig.connect(&a, [&](int depth) {
        log.push_back("A" + std::to_string(depth));
        if (depth == 0) {
            sig.connect(&late, &Receiver::on_value);  // heard from the next emission on
            sig.emit(1);
        }
    });
    sig.emit(0);
    // The nested emit(1) reaches the new connection and logs L1, but the outer emission does not
    // pick it up, so there is no L0.
    EXPECT_EQ(log, (std::vector<std::string>{"A0", "A1", "L1"}));
}

TEST(CommonsSigslotTest, CopiedReceiverIsConnectedLikeTheOriginal) {
    std::vector<std::string> log;
    Receiver a("A", &log);
    sigslot::signal<> sig;
    sig.connect(&a, &Receiver::on_event);
    {
        // Copying a receiver also connects the copy to the signal, so one emission logs twice.
        // Once the copy is destroyed, the next emission adds a single entry, three in total.
        Receiver copy(a);
        EXPECT_EQ(copy.sender_count(), 1u);
        sig.emit();
        EXPECT_EQ(log.size(), 2u);
    }
    sig.emit();
    EXPECT_EQ(log.size(), 3u);
}
