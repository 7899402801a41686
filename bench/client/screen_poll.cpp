// Waits until the X screen shows at least `count` pixels of one colour and
// prints the milliseconds since `start_ms` (CLOCK_REALTIME); reads the screen
// through shared memory every 20 ms, so the wait costs next to nothing.
// Usage: client_bench_poll R,G,B COUNT START_MS [LIMIT_S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "screen_sampler.h"

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    int r = 0, g = 0, b = 0;
    if (argc < 4 || sscanf(argv[1], "%d,%d,%d", &r, &g, &b) != 3) {
        fprintf(stderr, "usage: %s R,G,B COUNT START_MS [LIMIT_S]\n", argv[0]);
        return 2;
    }
    const long count = atol(argv[2]);
    const long long start = atoll(argv[3]);
    const long long limit = (argc > 4 ? atoll(argv[4]) : 120) * 1000;
    ScreenSampler screen;
    if (!screen.open()) {
        fprintf(stderr, "no display with shared memory\n");
        return 2;
    }
    const uint32_t want = (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
    while (NowMs() - start < limit) {
        screen.sample();
        if (screen.count(want) >= count) {
            printf("%lld\n", NowMs() - start);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 1;
}
