#include "report_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "call_context.h"
#include "call_reporter.h"
#include "clock.h"
#include "engine_commands.h"
#include "engine_test_support.h"
#include "log_capture.h"
#include "report_standin.h"
#include "rtc_context.h"

using namespace orvex::rtc;
using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;

namespace {

constexpr char kAddress[] = "127.0.0.2";

class ReportServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs, which is why it must
        // cope with a null context.
        ASSERT_GT(standIn_.port(), 0) << "the report stand-in did not start";
        const std::string servers = std::string(kAddress) + ":" + std::to_string(standIn_.port());
        ::setenv(kReportServersVariable, servers.c_str(), 1);
        ::setenv(kReportHostVariable, "", 1);
        // The environment has to be in place before the context is built, and it stays until the
        // context is gone.
        makeContext("app");
    }
    void TearDown() override {
        context_.reset();
        ::unsetenv(kReportServersVariable);
        ::unsetenv(kReportHostVariable);
    }

    void makeContext(const char* appId) {
        // The old context ends before the new one is constructed, so two never exist together.
        // References taken from service() or loop() earlier are dead after this call.
        context_.reset();
        RtcEngineContextEx record;
        record.appId = appId;
        context_ = std::make_unique<RtcContext>(nullptr, record, enginetest::silentWatcher());
    }

    // Looks the service up afresh on each call, so it follows makeContext. It must not be called
    // once context_ has been reset.
    ReportService& service() { return *context_->getReportService(); }
    orvex::commons::event_engine* loop() { return context_->eventEngine(); }
    bool pumpUntil(const std::function<bool()>& done) { return enginetest::pumpUntil(*loop(), done); }
    int send(const std::string& payload, int retries) {
        return service().report(payload.data(), unsigned(payload.size()), retries);
    }
    bool nextDatagram(Json::Value& record) { return standIn_.nextDatagram(record, loop()); }
    bool control(const std::string& line) { return standIn_.control(line, loop()); }

    manual_clock clock_;
    scoped_clock_source installed_{clock_};
    enginetest::NetworkScope network_;
    ReportStandIn standIn_{REPORT_SERVER, THRIFT_PY_DIR, kAddress};
    std::unique_ptr<RtcContext> context_;
};

TEST_F(ReportServiceTest, FirstTrackedReportHasIdOneAndIsAcknowledged) {
    EXPECT_EQ(send("abc", 5), 0);
    Json::Value datagram;
    ASSERT_TRUE(nextDatagram(datagram));
    const uint32_t seconds = uint32_t(clock_.wall_ms() / 1000);
    char time[9];
    std::snprintf(time, sizeof(time), "%02x%02x%02x%02x", seconds & 0xFF, (seconds >> 8) & 0xFF,
                  (seconds >> 16) & 0xFF, seconds >> 24);
    // The datagram's own bytes, as the stand-in read them.
    EXPECT_EQ(datagram["length"].asInt(), 15);
    EXPECT_EQ(datagram["size"].asInt(), 15);
    // A first sending has kind 2; the sweep tests below see kind 0 on a resend.
    EXPECT_EQ(datagram["kind"].asInt(), 2);
    EXPECT_EQ(datagram["ack"].asInt(), 1);
    EXPECT_EQ(datagram["id"].asInt(), 1);
    EXPECT_EQ(datagram["time"].asUInt(), seconds);
    EXPECT_EQ(datagram["payload"].asString(), "616263");
    std::string bytes;
    ReportPacket packet;
    packet.ack = 1;
    packet.id = 1;
    packet.timeS = seconds;
    packet.payload = "abc";
    // The length, 0F 00, and the id, 01 00 00 00, are little-endian, with kind 2 and ack 1 between
    // them. The explicit 8 keeps the zero bytes. The time is copied in host order, which matches
    // on a little-endian machine.
    EXPECT_EQ(packet.pack(), std::string("\x0f\x00\x02\x01\x01\x00\x00\x00", 8) +
                                 std::string(reinterpret_cast<const char*>(&seconds), 4) + "abc");

    // The count adds 28 to the length of each datagram, so this one costs 43.
    EXPECT_EQ(service().sentBytes(), 15u + 28u);
    EXPECT_TRUE(service().sweepTimerRunning());
    ASSERT_TRUE(pumpUntil([&] { return service().pendingCount() == 0; }));
    EXPECT_EQ(service().unknownAcks(), 0u);
}

// The pending reports against a map of the same entries: acknowledgements in
// and out of order, unknown and repeated ids, gaps left by a sweep, the ring
// filling up and compacting, and ids that wrap past 2^32.
TEST(PendingReports, HoldWhatAMapWouldInIdOrder) {
    // The second start lies 256 ids before the wrap, so the 257th entry added gets id 0.
    for (const uint32_t firstId : {1u, 0xFFFFFF00u}) {
        SCOPED_TRACE(firstId);
        PendingReports pending(kMaxPendingReports);
        using Entries = std::vector<std::pair<uint32_t, std::string>>;
        // Keyed by distance because raw ids would sort wrongly after the wrap: id 0 is newer than
        // 0xFFFFFFFF, and with the second start its distance is 256 against 255.
        std::map<uint32_t, std::string> model;  // by distance from firstId
        // The fixed seed makes a failing run repeatable.
        std::mt19937 random(7);
        uint32_t next = firstId;
        const auto check = [&] {
            ASSERT_EQ(pending.size(), model.size());
            Entries seen;
            // Returning true keeps an entry, so this sweep only reads. It also shows the order in
            // which the ring visits its entries.
            pending.sweep([&](uint32_t id, PendingReport& entry) {
                seen.emplace_back(id - firstId, entry.payload);
                return true;
            });
            ASSERT_EQ(seen, Entries(model.begin(), model.end()));
        };
        for (int step = 0; step < 5000; ++step) {
            const unsigned roll = random() % 10;
            // When the ring is full, a roll below 5 falls through to the erase branch. When it is
            // empty, rolls 5 to 7 end up in the sweep, which then has nothing to visit.
            if (roll < 5 && model.size() < kMaxPendingReports) {
                const std::string payload(random() % 40, char('a' + step % 26));
                pending.add(next).payload = payload;
                model[next - firstId] = payload;
                ++next;
            } else if (roll < 8 && !model.empty()) {
                // Mostly the oldest, as acknowledgements come; else any, or one not held.
                auto it = model.begin();
                if (roll == 7) std::advance(it, random() % model.size());
                EXPECT_TRUE(pending.erase(it->first + firstId));
                // Erasing the same id twice in a row must fail the second time, as for a repeated
                // acknowledgement.
                EXPECT_FALSE(pending.erase(it->first + firstId));
                model.erase(it);
            } else if (roll == 8) {
                // The first id has not been handed out yet, and the second lies at least 200
                // behind the newest. Neither may disturb the entries that are held.
                EXPECT_FALSE(pending.erase(next));
                EXPECT_FALSE(pending.erase(next - 1 - uint32_t(model.size()) - 200));
            } else {
                // A sweep drops every third entry, leaving gaps.
                int n = 0;
                pending.sweep([&](uint32_t id, PendingReport&) {
                    // False drops the entry. Of seven entries the first, fourth and seventh go, so
                    // the oldest is among those dropped in each sweep.
                    if (n++ % 3 != 0) return true;
                    model.erase(id - firstId);
                    return false;
                });
            }
            if (step % 97 == 0) check();
        }
        check();
        // Full, then gaps everywhere but the oldest: the ring runs out of
        // slots at its end and moves the entries together.
        for (int round = 0; round < 3; ++round) {
            while (model.size() < kMaxPendingReports) {
                pending.add(next).payload = std::to_string(next);
                model[next - firstId] = std::to_string(next);
                ++next;
            }
            int n = 0;
            pending.sweep([&](uint32_t id, PendingReport&) {
                // Here the oldest stays, along with every fourth entry after it: of 100 entries 25
                // remain, spread over the whole span, and the next round has to add 75 more.
                if (n++ % 4 == 0) return true;
                model.erase(id - firstId);
                return false;
            });
            check();
        }
    }
}

std::vector<std::string> payloadsOf(ReportStandIn& standIn, size_t count, orvex::commons::event_engine* loop) {
    std::vector<std::string> payloads;
    Json::Value datagram;
    while (payloads.size() < count && standIn.nextDatagram(datagram, loop)) payloads.push_back(datagram["payload"].asString());
    return payloads;
}

TEST_F(ReportServiceTest, QueuedReportsLeaveInOrderWhenTheTaskEndsOrBeforeAnything) {
    // "one" and "two" wait for the end of the task; "three", sent at once,
    // goes after them; "four" waits again.
    EXPECT_EQ(service().queueReport("one", 3, 0), 0);
    EXPECT_EQ(service().queueReport("two", 3, 5), 0);
    EXPECT_EQ(service().queuedCount(), 2u);
    // Only "two" asks for retries, so only it is tracked, already while it waits in the queue.
    EXPECT_EQ(service().pendingCount(), 1u);
    // Bytes are counted when a report is queued, not when it leaves: both are in the sum although
    // nothing has been sent.
    EXPECT_EQ(service().sentBytes(), 2 * (15u + 28u));
    EXPECT_EQ(send("three", 0), 0);
    EXPECT_EQ(service().queuedCount(), 0u);
    EXPECT_EQ(service().queueReport("four", 4, 0), 0);
    EXPECT_EQ(payloadsOf(standIn_, 4, loop()),
              (std::vector<std::string>{"6f6e65", "74776f", "7468726565", "666f7572"}));
    EXPECT_EQ(service().queuedCount(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return service().pendingCount() == 0; }));

    // A family change sends what waits on the old socket first.
    EXPECT_EQ(service().queueReport("five", 4, 0), 0);
    context_->networkMonitor()->networkChanged(true, 1, 1);
    // The socket is already closed here, yet "five" arrives below, so it must have gone out before
    // the close.
    EXPECT_FALSE(service().socketOpen());
    EXPECT_EQ(payloadsOf(standIn_, 1, loop()), std::vector<std::string>{"66697665"});

    // The service's end sends what waits.
    EXPECT_EQ(service().queueReport("six", 3, 0), 0);
    context_.reset();
    EXPECT_EQ(payloadsOf(standIn_, 1, nullptr), std::vector<std::string>{"736978"});
}

TEST_F(ReportServiceTest, AFullBatchLeavesWithoutWaitingForTheTaskToEnd) {
    // All but one of a batch wait for the end of the task; the last sends
    // the whole batch at once, in order, and the next one waits again.
    std::vector<std::string> hex;
    const size_t count = kReportFlushAt + 1;
    for (size_t i = 0; i < count; ++i) {
        const char c = char('A' + i);
        EXPECT_EQ(service().queueReport(&c, 1, 0), 0);
        char text[3];
        std::snprintf(text, sizeof text, "%02x", c);
        hex.push_back(text);
        // The count climbs to one below the limit, drops to 0 when the batch leaves, and is 1
        // again for the extra report.
        EXPECT_EQ(service().queuedCount(), (i + 1) % kReportFlushAt) << i;
    }
    EXPECT_EQ(service().failedSends(), 0u);
    EXPECT_EQ(payloadsOf(standIn_, count, loop()), hex);
}

// Injected: the socket refuses the datagram whose payload starts with 'x',
// as the kernel does: what stands before it in the call leaves.
int refusingSendmmsg(int fd, mmsghdr* headers, unsigned count, int flags) {
    for (unsigned i = 0; i < count; ++i) {
        const iovec& bytes = headers[i].msg_hdr.msg_iov[0];
        // The length check comes first, so that a datagram without a payload is not read past its
        // end. The payload must follow the header in the same buffer, as only the first one is
        // looked at.
        if (bytes.iov_len <= kReportHeaderBytes || static_cast<const char*>(bytes.iov_base)[kReportHeaderBytes] != 'x') {
            continue;
        }
        if (i > 0) return ::sendmmsg(fd, headers, i, flags);
        errno = ENOBUFS;
        return -1;
    }
    return ::sendmmsg(fd, headers, count, flags);
}

TEST_F(ReportServiceTest, AQueuedReportTheSocketRefusesIsCountedAndStaysPending) {
    // Without acknowledgements the pending count below can change only through the service itself.
    ASSERT_TRUE(control("silence"));
    const orvex::commons::udp_system_calls saved = orvex::commons::udp_calls();
    // The table of calls is shared, so the real function has to be put back. Only non-fatal checks
    // stand between here and the restoring line, so a failed one cannot skip it.
    orvex::commons::udp_calls().sendmmsg = &refusingSendmmsg;
    LogCapture log;
    EXPECT_EQ(service().queueReport("abc", 3, 3), 0);
    EXPECT_EQ(service().queueReport("xyz", 3, 3), 0);
    EXPECT_EQ(service().queueReport("def", 3, 3), 0);
    EXPECT_EQ(payloadsOf(standIn_, 2, loop()), (std::vector<std::string>{"616263", "646566"}));
    orvex::commons::udp_calls() = saved;
    EXPECT_EQ(service().failedSends(), 1u);
    EXPECT_TRUE(log.contains(2, "[rs] 1 of 3 reports failed to send"));
    // Tracked as if it had left: the sweep sends it again.
    EXPECT_EQ(service().pendingCount(), 3u);
    clock_.advance(kReportResendAgeMs + 1);
    // The real call is back by now, so "xyz", refused before, can leave with the two others of the
    // same age.
    service().sweep();
    const std::vector<std::string> resent = payloadsOf(standIn_, 3, loop());
    EXPECT_EQ(std::count(resent.begin(), resent.end(), "78797a"), 1);
}

TEST_F(ReportServiceTest, RefusedPayloadsSendNothing) {
    EXPECT_EQ(service().report(nullptr, 3, 3), -2);
    EXPECT_EQ(service().report("abc", 0, 3), -2);
    // Past what the 16-bit datagram length can describe.
    const std::string oversized(kMaxReportPayloadBytes + 1, 'x');
    EXPECT_EQ(send(oversized, 3), -2);
    EXPECT_EQ(service().sentBytes(), 0u);
    EXPECT_EQ(service().pendingCount(), 0u);
    // A refusal comes before any side effect: no socket is opened, no bytes are counted and no
    // timer is started.
    EXPECT_FALSE(service().socketOpen());
    EXPECT_FALSE(service().sweepTimerRunning());
    ReportPacket packet;
    packet.payload = oversized;
    // Packing has its own limit and answers with an empty string, not with a length cut to 16
    // bits.
    EXPECT_EQ(packet.pack(), "");
}

TEST_F(ReportServiceTest, OnSecondGenerationMobileReportsAreNotTracked) {
    auto info = enginetest::lan();
    info.type = 3;
    network_.apply(*context_, info);
    EXPECT_EQ(send("x", 5), 0);
    Json::Value datagram;
    ASSERT_TRUE(nextDatagram(datagram));
    // The retries asked for are ignored on this network type: the datagram requests no
    // acknowledgement and carries id 0, so nothing has to be kept.
    EXPECT_EQ(datagram["ack"].asInt(), 0);
    EXPECT_EQ(datagram["id"].asInt(), 0);
    EXPECT_EQ(service().pendingCount(), 0u);
    EXPECT_FALSE(service().sweepTimerRunning());
}

TEST_F(ReportServiceTest, TheHundredAndFirstPendingReportGoesUntracked) {
    ASSERT_TRUE(control("silence"));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(send("r", 2), 0);
    EXPECT_EQ(service().pendingCount(), 100u);
    LogCapture log;
    // The send still succeeds when the list is full; what the report loses is its tracking, and
    // with it any resend.
    EXPECT_EQ(send("last", 2), 0);
    EXPECT_TRUE(log.contains(2, "[rs] too many report items: 100"));
    EXPECT_EQ(service().pendingCount(), 100u);
    Json::Value last;
    // Skips the hundred earlier datagrams and stops at the one whose payload is "last" in hex.
    ASSERT_TRUE(standIn_.waitFor([](const Json::Value& r) { return r["payload"] == "6c617374"; }, last, loop()));
    EXPECT_EQ(last["id"].asInt(), 0);
    EXPECT_EQ(last["ack"].asInt(), 0);
    // The counter did not move: the next tracked report after an ack is 101.
    ASSERT_TRUE(control("send-ack 1"));
    ASSERT_TRUE(pumpUntil([&] { return service().pendingCount() == 99; }));
    EXPECT_EQ(send("next", 2), 0);
    Json::Value next;
    ASSERT_TRUE(standIn_.waitFor([](const Json::Value& r) { return r["payload"] == "6e657874"; }, next, loop()));
    EXPECT_EQ(next["id"].asInt(), 101);
}

TEST_F(ReportServiceTest, AnAcknowledgementRemovesItsIdOnce) {
    ASSERT_TRUE(control("silence"));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(send("r", 3), 0);
    Json::Value datagram;
    // Reading all eight first makes sure that id 7 has arrived before it is acknowledged.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(nextDatagram(datagram));
    ASSERT_TRUE(control("send-ack 7"));
    ASSERT_TRUE(pumpUntil([&] { return service().pendingCount() == 7; }));
    EXPECT_EQ(service().unknownAcks(), 0u);
    ASSERT_TRUE(control("send-ack 7"));
    // The repeated acknowledgement finds nothing to remove, so it raises this counter and leaves
    // the other seven reports alone.
    ASSERT_TRUE(pumpUntil([&] { return service().unknownAcks() == 1; }));
    EXPECT_EQ(service().pendingCount(), 7u);
}

TEST_F(ReportServiceTest, ShortDatagramsAreDroppedAndCounted) {
    // Sending opens the socket, which gives it the local port that the short datagram is aimed at.
    ASSERT_EQ(send("r", 0), 0);
    ASSERT_TRUE(service().socketOpen());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    const socklen_t length = orvex::commons::ip::to_system(
        orvex::commons::ip::to_address("127.0.0.1", service().socket().local_address().host_port()), to);
    // Its own length says 7: too short to carry an id.
    const char shortAck[] = {7, 0, 0, 0, 1, 0, 0};
    // In the layout that pack() writes, the id fills bytes 4 to 7, so eight bytes is the least
    // that could hold it.
    ASSERT_EQ(::sendto(fd, shortAck, sizeof(shortAck), 0, reinterpret_cast<sockaddr*>(&to), length),
              ssize_t(sizeof(shortAck)));
    ::close(fd);
    ASSERT_TRUE(pumpUntil([&] { return service().droppedDatagrams() == 1; }));
}

TEST_F(ReportServiceTest, SweepResendsAfterFourSecondsAndDropsAfterAnHour) {
    ASSERT_TRUE(control("silence"));
    ASSERT_EQ(send("abc", 3), 0);
    Json::Value datagram;
    ASSERT_TRUE(nextDatagram(datagram));
    const uint32_t sent = service().sentBytes();

    clock_.advance(4000);
    service().sweep();
    // At exactly 4000 ms the report is not yet due; one millisecond more makes it so.
    EXPECT_EQ(service().sentBytes(), sent);

    clock_.advance(1);
    service().sweep();
    EXPECT_EQ(service().sentBytes(), sent + 15 + 28);
    ASSERT_TRUE(nextDatagram(datagram));
    EXPECT_EQ(datagram["kind"].asInt(), 0);
    EXPECT_EQ(datagram["ack"].asInt(), 1);
    EXPECT_EQ(datagram["id"].asInt(), 1);
    // The resend keeps its id but carries the current time, not that of the first sending.
    EXPECT_EQ(datagram["time"].asUInt(), uint32_t(clock_.wall_ms() / 1000));
    EXPECT_EQ(datagram["payload"].asString(), "616263");
    EXPECT_EQ(service().pendingCount(), 1u);

    // An hour after the first sending it goes without another resend.
    ASSERT_EQ(send("def", -1), 0);
    clock_.set_wall_ms(clock_.wall_ms() + 3'599'999);
    // "abc" is now 3,604,000 ms old and goes although it has retries left. "def" is one
    // millisecond short of the hour, so the next sweep sends it once more.
    const uint32_t before = service().sentBytes();
    service().sweep();
    EXPECT_EQ(service().pendingCount(), 1u);  // "def", 3,599,999 ms old, resent
    clock_.set_wall_ms(clock_.wall_ms() + 1);
    service().sweep();
    // The hour is inclusive and runs from the first sending: "def" goes at 3,600,000 ms although
    // it was resent a millisecond ago.
    EXPECT_EQ(service().pendingCount(), 0u);
    EXPECT_EQ(service().sentBytes(), before + 15 + 28);
}

TEST_F(ReportServiceTest, TheSweepTimerStopsWhenNothingIsPendingAndStartsAgain) {
    ASSERT_TRUE(control("silence"));
    ASSERT_EQ(send("abc", 1), 0);
    EXPECT_TRUE(service().sweepTimerRunning());
    // The timer's sweep resends once (5000 ms old), spends the retry and stops.
    clock_.advance(kReportSweepPeriodMs);
    // Pumps the loop without calling sweep(), so the timer itself has to fire.
    ASSERT_TRUE(pumpUntil([&] { return !service().sweepTimerRunning(); }));
    EXPECT_EQ(service().pendingCount(), 0u);
    Json::Value datagram;
    ASSERT_TRUE(nextDatagram(datagram));
    // The first datagram read is the original and the second is the resend, whose kind is checked
    // next.
    ASSERT_TRUE(nextDatagram(datagram));
    EXPECT_EQ(datagram["kind"].asInt(), 0);

    ASSERT_EQ(send("again", 1), 0);
    EXPECT_TRUE(service().sweepTimerRunning());
}

TEST_F(ReportServiceTest, AnAddressFamilyChangeClosesTheSocket) {
    ASSERT_EQ(send("one", 0), 0);
    EXPECT_TRUE(service().socketOpen());
    // A change whose first argument is false leaves the socket alone; only true closes it, and the
    // next send opens a new one.
    context_->networkMonitor()->networkChanged(false, 1, 2);
    EXPECT_TRUE(service().socketOpen());
    context_->networkMonitor()->networkChanged(true, 1, 1);
    EXPECT_FALSE(service().socketOpen());
    ASSERT_EQ(send("two", 0), 0);
    EXPECT_TRUE(service().socketOpen());
    Json::Value datagram;
    ASSERT_TRUE(standIn_.waitFor([](const Json::Value& r) { return r["payload"] == "74776f"; }, datagram, loop()));
}

TEST_F(ReportServiceTest, RatingsNeedAnApplicationAndACall) {
    protocol::CmdCallRate rate;
    rate.callId = "call-1";
    rate.rating = 4;
    makeContext("");
    EXPECT_EQ(CallReporter::reportRating(*context_, rate), -101);
    makeContext("app");
    rate.callId.clear();
    EXPECT_EQ(CallReporter::reportRating(*context_, rate), -2);
    // This reads the second context's service, so it covers the refusal for the empty call id, not
    // the one before it.
    EXPECT_EQ(service().sentBytes(), 0u);

    rate.callId = "call-1";
    EXPECT_EQ(CallReporter::reportRating(*context_, rate), 0);
    Json::Value datagram;
    ASSERT_TRUE(nextDatagram(datagram));
    EXPECT_EQ(datagram["ack"].asInt(), 1);
    const Json::Value& item = datagram["item"];
    EXPECT_EQ(item["uri"].asInt(), 1009);
    const Json::Value& rating = item["zebdkRating"];
    EXPECT_EQ(rating["header"].getMemberNames(), std::vector<std::string>{"sid"});
    EXPECT_EQ(rating["header"]["sid"].asString(), "call-1");
    EXPECT_EQ(rating["vk"].asString(), "app");
    EXPECT_EQ(rating["rating"].asInt(), 4);
    // JsonCpp turns a missing member into an empty string too, so this holds whether the field was
    // left out or sent empty.
    EXPECT_EQ(rating["description"].asString(), "");
}

TEST_F(ReportServiceTest, CallReporterCountersHeaderAndWebAgentFigures) {
    CallContext call(context_.get(), *context_->parameterRegistry());
    call.callId = "SID";
    call.uid = 9;
    CallReporter reporter(call);
    ASSERT_EQ(reporter.counters().size(), kReportCounterSlots);
    ASSERT_EQ(reporter.reportedCounters().size(), kReportCounterSlots);
    // Slot 15 starts at -1, so a counter that was never touched there can be told from one that is
    // zero.
    for (size_t i = 0; i < kReportCounterSlots; ++i) EXPECT_EQ(reporter.counters()[i], i == 15 ? -1 : 0) << i;
    EXPECT_FALSE(reporter.peerReported());
    // The result is a status, not the new count; the count shows in errorCounts(), which reaches 2
    // after the second call.
    EXPECT_EQ(reporter.increaseCounter(104), 0);
    EXPECT_EQ(reporter.increaseCounter(104), 0);
    EXPECT_EQ(reporter.errorCounts().at(104), 2);

    io::orvex::ossar::ZebdkHeader full, shortHeader;
    CallReporter::fillHeader(full, call, true);
    CallReporter::fillHeader(shortHeader, call, false);
    EXPECT_EQ(full.sid, "SID");
    EXPECT_EQ(full.lts, int64_t(clock_.wall_ms()));
    EXPECT_FALSE(full.__isset.cname);  // empty channel name
    EXPECT_FALSE(full.__isset.cid);    // channel id 0
    EXPECT_TRUE(full.__isset.uid);
    EXPECT_EQ(full.uid, 9);
    EXPECT_TRUE(shortHeader.__isset.sid && shortHeader.__isset.lts);
    // Without the full flag the header stops at sid and lts, even though the call has a uid.
    EXPECT_FALSE(shortHeader.__isset.uid);

    protocol::CmdWebAgentVideoStats stats;
    stats.stats = {4000000000u, 11, 22, 33, 44};
    EXPECT_EQ(reporter.reportWebAgentVideoStats(stats), 0);
    Json::Value datagram;
    ASSERT_TRUE(nextDatagram(datagram));
    const Json::Value& counter = datagram["item"]["zebdkCounter"];
    EXPECT_EQ(datagram["item"]["uri"].asInt(), 1000);
    // 4000000000 does not fit a signed 32-bit integer, so it is read as 64 bits; a narrowing on
    // the way would show as a negative number.
    EXPECT_EQ(counter["header"]["peer"].asInt64(), 4000000000);
    EXPECT_EQ(counter["header"]["sid"].asString(), "SID");
    // The figures do not leave in the order they came: 33, third after the uid, goes out second
    // under 123, and 125 stands before 124.
    const std::pair<int, int> expected[] = {{122, 11}, {123, 33}, {125, 22}, {124, 44}};
    ASSERT_EQ(counter["items"].size(), 4u);
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        EXPECT_EQ(counter["items"][i]["id"].asInt(), expected[i].first);
        EXPECT_EQ(counter["items"][i]["value"].asInt(), expected[i].second);
    }
}

}  // namespace

namespace {

TEST_F(ReportServiceTest, ObserverItemsCarryTextAndBytes) {
    CallContext call(context_.get(), *context_->parameterRegistry());
    call.callId = "SID";
    CallReporter reporter(call);
    // reportNetOb2 takes its text by non-const reference, so it needs a named string, while the
    // other two accept a literal.
    std::string empty;
    EXPECT_EQ(reporter.reportNetOb2(empty), -2);
    EXPECT_EQ(reporter.reportNetOb3(""), -2);
    EXPECT_EQ(reporter.reportNetOb4(""), -2);

    using Report = int (*)(CallReporter&, std::string&);
    struct Case {
        Report report;
        int uri;
        const char* member;
        std::string bytes;
    };
    const Case cases[] = {
        {[](CallReporter& r, std::string& s) { return r.reportNetOb2(s); }, 1021, "zebdkNetOb2",
         "open audio dual stream"},
        {[](CallReporter& r, std::string& s) { return r.reportNetOb3(s); }, 1022, "zebdkNetOb3", "ab"},
        {[](CallReporter& r, std::string& s) { return r.reportNetOb3(s); }, 1022, "zebdkNetOb3",
         std::string("\x34\x00\x63\x00\x04\xff", 6)},
        {[](CallReporter& r, std::string& s) { return r.reportNetOb4(s); }, 1023, "zebdkNetOb4",
         std::string("\x3c\x00\x63\x00\x05\x80", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Works on a copy, since the call may change the string while it runs and the original is
        // needed for the comparison.
        std::string bytes = c.bytes;
        EXPECT_EQ(c.report(reporter, bytes), 0);
        EXPECT_EQ(bytes, c.bytes);  // the text is lent to the record and given back
        Json::Value datagram;
        ASSERT_TRUE(nextDatagram(datagram));
        EXPECT_EQ(datagram["item"]["uri"].asInt(), c.uri);
        const Json::Value& record = datagram["item"][c.member];
        EXPECT_EQ(record["header"]["sid"].asString(), "SID");
        if (c.uri == 1021) {
            EXPECT_EQ(record["payload"].asString(), "6f70656e20617564696f206475616c2073747265616d");  // the text's bytes
        } else {
            ASSERT_EQ(record["payload"].size(), c.bytes.size());  // a list of signed bytes
            for (Json::ArrayIndex i = 0; i < c.bytes.size(); ++i) {
                // The bytes travel signed, so 0xFF comes back as -1 and 0x80 as -128.
                EXPECT_EQ(record["payload"][i].asInt(), int(int8_t(c.bytes[i]))) << i;
            }
        }
    }

    // A refused send hands the text back as well.
    const std::string oversized(kMaxReportPayloadBytes + 1, 'x');
    std::string text = oversized;
    // One byte over the limit even before the record's own fields are added, so the service
    // refuses it and its -2 reaches the caller.
    EXPECT_EQ(reporter.reportNetOb2(text), -2);
    EXPECT_EQ(text, oversized);
}

}  // namespace
