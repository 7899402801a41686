// A host of the wrapper library for the log test: four threads, each closing
// the (never opened) wrapper a hundred times, one log entry per call.
#include <thread>
#include <vector>

#include "lm_orvex_sdk.h"

int main() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) Orvex_Uninit();
        });
    for (std::thread& thread : threads) thread.join();
    return 0;
}
