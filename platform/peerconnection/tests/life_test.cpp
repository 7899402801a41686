// A real connection's life when the far side never comes: what it holds and
// when it gives up.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tandema_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the runtime's; GCC ships no header
#endif

using namespace tandematest;

namespace {

// The heap in use; under AddressSanitizer without the freed blocks it holds back.
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Connections that never negotiate (no description at all, our offer never
// answered, a far description refused) while the source feeds them: the heap
// stays flat, and each fails at the library's connect deadline, 30 s after it
// was made, with event 19. The wait is that real deadline.
TEST(PeerLife, AConnectionThatNeverNegotiatesStaysSmallAndFailsAtItsDeadline) {
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    struct Case {
        int peer;
        const char* what;
    };
    const Case cases[] = {{3, "no description"}, {4, "our offer unanswered"}, {5, "a refused far description"}};
    const auto made = std::chrono::steady_clock::now();
    for (const Case& c : cases) ASSERT_EQ(InitPeerConnection(c.peer, nullptr, nullptr, 2), 0) << c.what;
    EXPECT_EQ(CreateOffer(4), 0);
    // An answer to an offer never made.
    const TandemaPeerSignal answer = signal(5, "answer",
                                            "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
                                            "a=rtpmap:111 OPUS/48000/2\r\na=mid:0\r\n");
    EXPECT_EQ(SetRemoteSdp(&answer), -1);

    // Measured from a settled start: a first allocation of every part is not growth.
    std::this_thread::sleep_until(made + std::chrono::seconds(8));
    const size_t settled = liveHeapBytes();
    auto failed = [](int peer) {
        return [peer](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.event == TANDEMA_EVENT_VIDEO_CHANGED && e.record.peer_id == peer) return true;
            }
            return false;
        };
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(log.waitFor(failed(c.peer))) << c.what << ": no event 19";
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
        EXPECT_GE(after, 29.0) << c.what;
        EXPECT_LE(after, 40.0) << c.what;
        Json state = debugState();
        EXPECT_EQ(textAt(findPeer(state.get(), c.peer), "failure"), "not connected in time") << c.what;
    }
    const size_t grown = liveHeapBytes() > settled ? liveHeapBytes() - settled : 0;
    std::fprintf(stderr, "heap grew %.1f MB over the wait\n", grown / 1e6);
    EXPECT_LT(grown, 8u << 20) << "the heap grew while nothing was sent";
}

}  // namespace
